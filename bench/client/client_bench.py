#!/usr/bin/python3
# Start-up and memory of the release client.
#
# Build first (the script builds nothing):
#   cmake --preset release && cmake --build build/release -j4 --target brisel-client-runtime
# Run:
#   bench/client/client_bench.py [--client build/release/bin/brisel-client-runtime] [--projects 200]
#                                [--idle 10] [--runs 3] [--no-views] [--screenshot out.png] [--scroll 30]
#   (--verbose, --view-shots DIR, --env VAR=value, --wrap CMD, --log-dir DIR, --hold S and
#   --timeline-json FILE, each run's marks, help when looking into a figure)
#   --compare OTHER_CLIENT starts a second build (the one before a change) in every round as well, and
#   --taskset CPUS starts every program on those cores. The programs of a round start one after
#   another in an order that turns by one place every round; each figure is printed as
#   min / median / max over the rounds, with the machine's 1-minute load after each round: on a
#   shared machine, read a change from the same round's pair, not from figures of separate runs.
#
# The client runs under a private Xvfb and a private session bus, with a scratch HOME and XDG
# folders, and one registered folder of small .flp projects (written into the library's settings
# file before start). Figures, one per line:
#   - exec to the window's first frame on screen; exec to the library's rows on screen (the first
#     screen image whose content column holds 85% of the settled library view's rows of pixels,
#     wherever they stand: the start-up status line over the page moves them down while it shows);
#     and exec to the first frame of the settled library view (90% of the rows of pixels in place);
#     the release build has no hook for the page to report its paint, so the screen is read
#     (XGetImage) every few milliseconds, which bounds the resolution to one read and hash (~20 ms);
#   - the same three for a bare web view beside it in every run: a Gtk window of the client's size
#     holding one WebKit2 view (GObject introspection, with the settings the client makes for
#     itself on a display without a GPU) that loads a static page of as many rows, at most 200
#     (many times what the window shows: the client's list draws only the rows near it); the client's
#     rows on screen less the bare view's is the client's own work between a web view's first
#     paint and its rows;
#   - the PSS (/proc/PID/smaps_rollup) of the client and each of its WebKit processes after the
#     idle time, and their sum, each with its private (unshared) part: PSS divides a library's
#     pages among all processes mapping it, so other WebKit programs running at the same time
#     lower it, while the private figure stays;
#   - the same after each sidebar view was opened once (clicks through XTest) and the library
#     view shown again, followed by the same idle time;
#   - the start's timeline: where the time between exec and the rows goes, each step on one clock
#     (the client writes its marks to BRISEL_START_TRACE: its main function, the display, the windows,
#     the web process, each step of the setup, the window mapped, each document and asset requested
#     and served, each command the page sent, the program received and answered and the page took,
#     the page's script run, its first commit and frame, the rows' commit and frame), with the same
#     marks of the bare view beside it and the screen's own figures among them; min / median / max
#     over the rounds;
#   - with --scroll N, after the idle figures: N wheel steps down the library's list (XTest
#     button 5 with the pointer over the list), each timed from the step to the first and to the
#     last change of the list's part of the screen before it holds still (the page's smooth
#     scrolling animates a step over several frames); the median per step over all runs, and
#     how many steps moved nothing (the end of the list, or a dropped step).
# Only Debian's python3 (with python3-gi for the bare view) and the X libraries are used.

import argparse
import ctypes
import ctypes.util
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCREEN_W, SCREEN_H = 1600, 1000

# ---- X11 through ctypes ---------------------------------------------------------------------


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class X:
    def __init__(self, display):
        self.xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.xlib.XGetImage.restype = ctypes.POINTER(XImage)
        self.xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.xlib.XDestroyImage = None  # a macro; the image is freed through its own function table
        self.xlib.XFree.argtypes = [ctypes.c_void_p]
        self.xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xlib.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.xlib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.root = self.xlib.XDefaultRootWindow(self.dpy)

    def grab(self):
        """The screen as rows of 32-bit pixels."""
        img = self.xlib.XGetImage(self.dpy, self.root, 0, 0, SCREEN_W, SCREEN_H, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        im = img.contents
        data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        stride = im.bytes_per_line
        # Free the pixels and the structure (what XDestroyImage does for a plain ZPixmap image).
        self.xlib.XFree(ctypes.c_void_p(im.data))
        self.xlib.XFree(img)
        return data, stride

    def grab_area(self, x0, y0, w, h):
        """A digest of one rectangle of the screen (cheaper than the whole screen)."""
        img = self.xlib.XGetImage(self.dpy, self.root, x0, y0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        im = img.contents
        digest = hashlib.blake2b(ctypes.string_at(im.data, im.bytes_per_line * im.height), digest_size=16).digest()
        self.xlib.XFree(ctypes.c_void_p(im.data))
        self.xlib.XFree(img)
        return digest

    def wheel(self, x, y, button):
        """One wheel step at (x, y): button 4 is up, 5 down."""
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
        self.xlib.XFlush(self.dpy)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.xlib.XSync(self.dpy, 0)
        time.sleep(0.05)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.xlib.XSync(self.dpy, 0)


def row_hashes(frame):
    data, stride = frame
    return [hashlib.blake2b(data[i * stride:(i + 1) * stride], digest_size=8).digest() for i in range(SCREEN_H)]


# The content column of the window (the 1280x800 window centred on the screen, right of the sidebar,
# left of the scroll bar): where the library's rows are drawn.
CONTENT_X0, CONTENT_X1 = 420, 1420


def content_rows(frame):
    """Hashes of the content column's rows of pixels that are not of one colour."""
    data, stride = frame
    out = []
    for i in range(SCREEN_H):
        row = data[i * stride + CONTENT_X0 * 4:i * stride + CONTENT_X1 * 4]
        if row.count(row[:4]) * 4 != len(row):
            out.append(hashlib.blake2b(row, digest_size=8).digest())
    return out


def write_png(path, frame):
    data, stride = frame
    raw = bytearray()
    for y in range(SCREEN_H):
        raw.append(0)
        row = data[y * stride:y * stride + SCREEN_W * 4]
        for x in range(SCREEN_W):
            b, g, r = row[x * 4], row[x * 4 + 1], row[x * 4 + 2]
            raw += bytes((r, g, b))

    def chunk(kind, body):
        c = struct.pack(">I", len(body)) + kind + body
        return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", SCREEN_W, SCREEN_H, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
        out.write(chunk(b"IEND", b""))


# ---- processes ------------------------------------------------------------------------------


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children_of(p))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    """PSS and private (unshared) memory in KiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in ("Pss:", "Private_Clean:", "Private_Dirty:"):
                    fields[parts[0]] = int(parts[1])
    except OSError:
        return None
    if "Pss:" not in fields:
        return None
    return fields["Pss:"], fields.get("Private_Clean:", 0) + fields.get("Private_Dirty:", 0)


def measure_pss(client_pid):
    figures = []
    for pid in descendants(client_pid):
        name = comm(pid)
        if pid != client_pid and not name.startswith("WebKit"):
            continue  # bwrap and xdg-dbus-proxy helpers are not the client's own memory
        kib = pss_kib(pid)
        if kib is not None:
            figures.append((name if pid != client_pid else "client", pid, kib))
    return figures


def print_pss(label, figures):
    # PSS shares a library's pages among every process that maps it, so other programs using
    # WebKit at the same time lower it; the private figure does not depend on them.
    total = private = 0
    for name, pid, (kib, own) in figures:
        print(f"pss {label} {name} (pid {pid}): {kib / 1024:.1f} MB (private {own / 1024:.1f} MB)")
        total += kib
        private += own
    if not any(name.startswith("WebKitWebProces") for name, _, _ in figures):
        print(f"pss {label}: no web process is running (the page crashed?)")
    print(f"pss {label} total: {total / 1024:.1f} MB (private {private / 1024:.1f} MB)")
    return total


# ---- scrolling ------------------------------------------------------------------------------

# The list's part of the window (inside the content column, below the page's header) and the
# point the wheel is turned at.
SCROLL_AREA = (CONTENT_X0, 300, CONTENT_X1 - CONTENT_X0, 560)
SCROLL_POINT = (900, 650)
# A step has ended once the area held still this long; one that changes nothing in this time
# moved nothing.
SCROLL_QUIET = 0.12
SCROLL_LIMIT = 2.0

SCROLL_STEPS = []  # seconds per step over all runs; None for a step that moved nothing


def measure_scroll(x, steps):
    """Turns the wheel `steps` times down the list; the time of each step to its last change."""
    x.xtst.XTestFakeMotionEvent(x.dpy, -1, *SCROLL_POINT, 0)
    x.xlib.XSync(x.dpy, 0)
    time.sleep(0.3)
    out = []
    for _ in range(steps):
        before = x.grab_area(*SCROLL_AREA)
        t0 = time.monotonic()
        x.wheel(*SCROLL_POINT, 5)
        first_change = last_change = None
        seen = before
        while True:
            now = time.monotonic()
            current = x.grab_area(*SCROLL_AREA)
            if current != seen:
                seen, last_change = current, time.monotonic()
                first_change = first_change or last_change
            quiet_since = last_change if last_change is not None else t0
            if now - quiet_since > (SCROLL_QUIET if last_change is not None else SCROLL_LIMIT):
                break
        out.append(None if last_change is None else (first_change - t0, last_change - t0))
    return out


def print_scroll(steps_per_run):
    moved = [v for v in SCROLL_STEPS if v is not None]
    still = len(SCROLL_STEPS) - len(moved)
    if not moved:
        print(f"scroll: no wheel step moved the list ({len(SCROLL_STEPS)} steps)")
        return
    for n, label in ((1, "to its last change"), (0, "to its first change")):
        vs = sorted(v[n] for v in moved)
        pick = lambda q: vs[min(len(vs) - 1, int(q * len(vs)))]
        print(f"scroll per wheel step {label} ({steps_per_run} steps a run): median {pick(0.5) * 1000:.0f} ms, "
              f"90th percentile {pick(0.9) * 1000:.0f} ms, worst {vs[-1] * 1000:.0f} ms")
    print(f"scroll: {still} of {len(SCROLL_STEPS)} steps moved nothing")


# ---- the run --------------------------------------------------------------------------------


def make_home(root, projects):
    home = os.path.join(root, "home")
    dirs = {"HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_STATE_HOME": os.path.join(home, ".local/state")}
    for d in dirs.values():
        os.makedirs(d, mode=0o700, exist_ok=True)
    folder = os.path.join(root, "projects")
    os.makedirs(folder)
    now = time.time()
    for i in range(projects):
        path = os.path.join(folder, f"Track {i + 1:03d}.flp")
        with open(path, "wb") as f:
            f.write(b"FLhd\x06\x00\x00\x00\x00\x00\x10\x00\x60\x00FLdt\x00\x00\x00\x00")
        # One day apart, so that the list's order by date is the same in every frame.
        os.utime(path, (now - 86400 * (i + 1), now - 86400 * (i + 1)))
    settings = os.path.join(dirs["XDG_CONFIG_HOME"], "app.brisel.client")
    os.makedirs(settings, mode=0o700)
    with open(os.path.join(settings, "project-library.json"), "w") as f:
        json.dump({"version": 1, "roots": [{"id": f"root-{uuid.uuid4()}", "path": folder}]}, f)
    return dirs


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten",
                             "tcp", "-noreset", "-br"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        number += c
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def start_bus(env):
    r, w = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], pass_fds=(w,), env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    address = b""
    while not address.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        address += c
    os.close(r)
    return bus, address.decode().strip()


# The bare web view: argv[1] is the page.
BARE_VIEW = """
import os, sys
os.environ.setdefault("GDK_GL", "disable")
os.environ.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
import json, time
trace = open(os.environ["BRISEL_START_TRACE"], "a", buffering=1) if os.environ.get("BRISEL_START_TRACE") else None
def mark(name, t=None):
    if trace:
        trace.write(f"{time.monotonic() if t is None else t:.6f} {name}\\n")
mark("main")
window = Gtk.Window(title="bare")
window.set_default_size(1280, 800)
window.set_position(Gtk.WindowPosition.CENTER)
window.connect("destroy", Gtk.main_quit)
content = WebKit2.UserContentManager()
if trace:
    def on_mark(_, result):
        m = json.loads(result.get_js_value().to_json(0))
        mark("page " + m["name"], m["t"] / 1000.0 - (time.time() - time.monotonic()))
    content.connect("script-message-received::briselStartTrace", on_mark)
    content.register_script_message_handler("briselStartTrace")
    WebKit2.WebContext.get_default().connect("initialize-web-extensions", lambda *_: mark("web process starting"))
view = WebKit2.WebView.new_with_user_content_manager(content)
names = {0: "load started", 1: "load redirected", 2: "load committed", 3: "load finished"}
view.connect("load-changed", lambda _, e: mark(names.get(int(e), "load")))
window.connect("map-event", lambda *_: mark("window mapped"))
window.add(view)
with open(sys.argv[1]) as f:
    view.load_html(f.read(), "file:///")
window.show_all()
Gtk.main()
"""


BARE_ROWS = 200
# The bare view needs the system's Python with its GObject bindings, whichever python3 runs this.
BARE_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def bare_page(projects):
    rows = "".join(f"<li><b>FLP</b> <span>Track {i + 1:03d}</span> <span>{i + 1} days ago</span> <span>16 B</span></li>"
                   for i in range(min(projects, BARE_ROWS)))
    return ("<!doctype html><html><body style='margin:0;background:#15171c;color:#e8e8ea;font:14px sans-serif'>"
            "<div style='margin-left:260px;padding:28px 32px'><h1>Project Library</h1>"
            f"<ul style='list-style:none;padding:0'>{rows}</ul></div>"
            # The same marks as the client's page makes, for the timeline (only while traced).
            "<script>const h=window.webkit&&window.webkit.messageHandlers.briselStartTrace;"
            "const m=(n)=>h&&h.postMessage({name:n,t:performance.timeOrigin+performance.now()});"
            "m('rows committed');requestAnimationFrame(()=>m('rows frame'));</script></body></html>")


def run_once(args, with_views, screenshot, bare=False, client_path=None):
    root = tempfile.mkdtemp(prefix="brisel-client-bench-")
    xvfb = bus = client = None
    try:
        dirs = make_home(root, args.projects)
        xvfb, display = start_xvfb()
        base = {"PATH": "/usr/local/bin:/usr/bin:/bin", "DISPLAY": display, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
                "LANG": "C.UTF-8", **dirs}
        bus, address = start_bus(base)
        x = X(display)
        blank = row_hashes(x.grab())
        trace_path = os.path.join(root, "start-trace.txt")
        env = {**base, "DBUS_SESSION_BUS_ADDRESS": address, "BRISEL_LAUNCHER_CLIENT_HANDOFF": "1",
               "BRISEL_START_TRACE": trace_path, **dict(e.split("=", 1) for e in args.env)}
        frames = []  # (seconds since exec, frame) for each new screen image
        last = None
        t0 = time.monotonic()
        if bare:
            with open(os.path.join(root, "bare.py"), "w") as f:
                f.write(BARE_VIEW)
            with open(os.path.join(root, "bare.html"), "w") as f:
                f.write(bare_page(args.projects))
            command = [BARE_PYTHON, os.path.join(root, "bare.py"), os.path.join(root, "bare.html")]
        else:
            binary = client_path or args.client
            command = args.wrap.split() + [binary] if args.wrap else [binary]
        if args.taskset:
            command = ["taskset", "-c", args.taskset] + command
        if args.verbose:
            print(f"exec at CLOCK_MONOTONIC {t0:.6f}: {' '.join(command)}", file=sys.stderr)
        client = subprocess.Popen(command, env=env, cwd=root, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(root, "client.log"), "wb"), start_new_session=True)
        deadline = t0 + args.idle + 5
        while time.monotonic() < deadline:
            frame = x.grab()
            t = time.monotonic() - t0
            digest = hashlib.blake2b(frame[0], digest_size=16).digest()
            if digest != last:
                frames.append((t, frame))
                last = digest
            if client.poll() is not None:
                raise RuntimeError("the client ended early: see " + os.path.join(root, "client.log"))
            if t > args.idle:
                break
            time.sleep(0.005)
        remaining = args.idle - (time.monotonic() - t0)
        if remaining > 0:
            time.sleep(remaining)
        settled_frame = x.grab()
        settled = row_hashes(settled_frame)
        if screenshot:
            write_png(screenshot, settled_frame)
        mapped = painted = shown = None
        settled_content = content_rows(settled_frame)
        for t, frame in frames:
            rows = row_hashes(frame)
            if mapped is None and rows != blank:
                mapped = t
            same = sum(1 for a, b in zip(rows, settled) if a == b)
            # The library as settled, wherever it stands: a status line over it may have moved it.
            present = set(content_rows(frame))
            found = sum(1 for r in settled_content if r in present)
            if args.verbose:
                print(f"frame at {t * 1000:.0f} ms: {same} of {SCREEN_H} rows as settled, "
                      f"{found} of {len(settled_content)} content rows found", file=sys.stderr)
                if args.view_shots:
                    write_png(os.path.join(args.view_shots, f"start-{t * 1000:05.0f}.png"), frame)
            if shown is None and settled_content and found >= 0.85 * len(settled_content):
                shown = t
            if same >= 0.9 * SCREEN_H:
                painted = t
                break
        if shown is None:
            shown = painted
        record_timeline("bare" if bare else (client_path or args.client), trace_path, t0,
                        {"screen: first window frame": mapped, "screen: rows on screen": shown,
                         "screen: view settled": painted})
        if bare:
            return mapped, shown, painted, None, None
        idle = measure_pss(client.pid)
        if args.scroll:
            SCROLL_STEPS.extend(measure_scroll(x, args.scroll))
        if args.hold:
            print("holding; pids:", " ".join(str(p) for _, p, _ in idle), file=sys.stderr, flush=True)
            time.sleep(args.hold)
        after = None
        if with_views:
            for n, (vx, vy) in enumerate(VIEW_POINTS):
                x.click(vx, vy)
                time.sleep(1.5)
                if args.view_shots:
                    write_png(os.path.join(args.view_shots, f"view-{n}.png"), x.grab())
            x.click(*LIBRARY_POINT)
            time.sleep(args.idle)
            after = measure_pss(client.pid)
        return mapped, shown, painted, idle, after
    finally:
        for p in (client, bus, xvfb):
            if p is not None and p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                    p.wait(timeout=10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        if args.log_dir and os.path.exists(os.path.join(root, "client.log")):
            shutil.copy(os.path.join(root, "client.log"),
                        os.path.join(args.log_dir, f"{'bare' if bare else os.path.basename(client_path or args.client)}-{t0:.3f}.log"))
        shutil.rmtree(root, ignore_errors=True)


# ---- the start-up timeline --------------------------------------------------------------------
#
# Each program writes marks of its start to BRISEL_START_TRACE on the same clock as the bench
# (CLOCK_MONOTONIC; the page's marks are converted from its wall clock): the client from its main
# function, the framework (display, windows, the web process, each document and asset request,
# each command received and answered, the page's load) and the page (script run, each command
# sent and its answer taken, first commit and frame, the rows' commit and frame); the bare view the
# ones it has. The screen's own figures join them.

TIMELINES = {}  # program -> [ {mark: seconds since exec} per run ]


def record_timeline(program, path, t0, screen):
    marks = {"exec": 0.0}
    seen = {}
    try:
        with open(path) as f:
            for line in f:
                stamp, _, name = line.rstrip("\n").partition(" ")
                try:
                    t = float(stamp) - t0
                except ValueError:
                    continue
                # Repeated marks (a command asked twice) are numbered in their order.
                seen[name] = seen.get(name, 0) + 1
                marks[name if seen[name] == 1 else f"{name} #{seen[name]}"] = t
    except FileNotFoundError:
        pass
    for name, t in screen.items():
        if t is not None:
            marks[name] = t
    TIMELINES.setdefault(program, []).append(marks)


def print_timelines():
    for program, runs in TIMELINES.items():
        label = "bare web view" if program == "bare" else os.path.basename(program)
        names = {}
        for marks in runs:
            for name in marks:
                names.setdefault(name, []).append(marks[name])
        print(f"timeline of {label}, ms since exec, min / median / max over {len(runs)} runs "
              f"(a mark missing from some runs shows how many had it):")
        order = sorted(names, key=lambda n: sorted(names[n])[len(names[n]) // 2])
        for name in order:
            values = sorted(names[name])
            count = "" if len(values) == len(runs) else f"  [{len(values)} of {len(runs)} runs]"
            print(f"  {values[len(values) // 2] * 1000:7.1f}  ({values[0] * 1000:.1f} / {values[-1] * 1000:.1f})  "
                  f"{name}{count}")


# Points in the sidebar (the 1280x800 window centred on the 1600x1000 screen, default scale): each
# destination below the library and the account and settings entry, then the library again.
LIBRARY_POINT = (265, 214)
VIEW_POINTS = [(265, 260), (265, 306), (265, 352), (265, 398), (265, 444), (265, 864), (210, 816)]


def triple(values):
    """min / median / max of seconds, in ms."""
    if not values or any(v is None for v in values):
        return "n/a"
    s = sorted(values)
    return f"{s[0] * 1000:.0f} / {s[len(s) // 2] * 1000:.0f} / {s[-1] * 1000:.0f} ms"


def load_1min():
    return f"{os.getloadavg()[0]:.1f}"


def start_rounds(args):
    """Runs the start-up rounds: in each one the bare web view, the client and (with --compare) the
    other client, in an order that turns by one place every round so that no program always
    follows the same one; prints min / median / max of each figure and of the per-round gaps
    with the 1-minute load, and returns the memory figures of the client's last run."""
    kinds = ["bare", "client"] + (["compare"] if args.compare else [])
    figures = {k: [] for k in kinds}  # (mapped, shown, painted) per round
    loads = [load_1min()]
    idle = after = None
    for i in range(args.runs):
        order = kinds[i % len(kinds):] + kinds[:i % len(kinds)]
        for kind in order:
            last = i == args.runs - 1 and kind == "client"
            if kind == "bare":
                mapped, shown, painted, _, _ = run_once(args, with_views=False, screenshot=None, bare=True)
            else:
                mapped, shown, painted, run_idle, run_after = run_once(
                    args, with_views=last and not args.no_views, screenshot=args.screenshot if last else None,
                    client_path=args.compare if kind == "compare" else None)
                if kind == "client":
                    idle, after = run_idle, run_after
            figures[kind].append((mapped, shown, painted))
        loads.append(load_1min())
        if args.verbose:
            print(f"round {i + 1} ({' '.join(order)}), load {loads[-1]}: " + "; ".join(
                f"{k} " + "/".join("n/a" if v is None else f"{v * 1000:.0f}" for v in figures[k][-1]) for k in kinds),
                  file=sys.stderr)
    fmt = lambda v: "n/a" if v is None else f"{v * 1000:.0f}"
    col = lambda kind, n: [f[n] for f in figures[kind]]
    runs = lambda vs: ", ".join(fmt(v) for v in vs)
    print(f"{args.runs} rounds, 1-minute load by round: {', '.join(loads)}; min / median / max")
    rows_label = f"its {min(args.projects, BARE_ROWS)} rows on screen"
    print(f"bare web view exec to first window frame: {triple(col('bare', 0))} (runs: {runs(col('bare', 0))})")
    print(f"bare web view exec to {rows_label}: {triple(col('bare', 1))} (runs: {runs(col('bare', 1))})")
    names = {"client": "startup", "compare": "compared client"}
    for kind in kinds[1:]:
        name = names[kind]
        print(f"{name} exec to first window frame: {triple(col(kind, 0))} (runs: {runs(col(kind, 0))})")
        print(f"{name} exec to the library's rows on screen: {triple(col(kind, 1))} (runs: {runs(col(kind, 1))})")
        print(f"{name} exec to library view painted: {triple(col(kind, 2))} (runs: {runs(col(kind, 2))})")
    gap = lambda a, b: [None if x is None or y is None else x - y for x, y in zip(col(a, 1), col(b, 1))]
    for kind in kinds[1:]:
        g = gap(kind, "bare")
        print(f"{names[kind]}: the library's rows on screen after the bare web view's, same round: {triple(g)} "
              f"(runs: {runs(g)}; goal at most 100 ms)")
    if args.compare:
        g = gap("client", "compare")
        print(f"startup less compared client, rows on screen, same round: {triple(g)} (runs: {runs(g)})")
    return idle, after


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--client", default=os.path.join(REPO, "build/release/bin/brisel-client-runtime"))
    p.add_argument("--projects", type=int, default=200)
    p.add_argument("--idle", type=float, default=10.0)
    p.add_argument("--runs", type=int, default=3, help="start-up runs; memory is taken from the last")
    p.add_argument("--no-views", action="store_true", help="skip opening each view")
    p.add_argument("--screenshot", help="write the settled screen of the last run as PNG")
    p.add_argument("--env", action="append", default=[], help="an extra VAR=value for the client (experiments)")
    p.add_argument("--wrap", help="a command line to start the client under (experiments, e.g. strace)")
    p.add_argument("--hold", type=float, default=0, help="keep the client running this long after the idle figures")
    p.add_argument("--scroll", type=int, default=0, help="wheel steps down the list after the idle figures, each run")
    p.add_argument("--verbose", action="store_true", help="list each screen change")
    p.add_argument("--view-shots", help="a folder for a PNG of each view as it was opened")
    p.add_argument("--compare", metavar="CLIENT",
                   help="a second client build (the one before a change) started in every round as well")
    p.add_argument("--taskset", metavar="CPUS", help="start every program on these cores (taskset -c CPUS)")
    p.add_argument("--log-dir", help="keep each run's standard error (the client's log) in this folder")
    p.add_argument("--timeline-json", help="write each run's timeline (mark: seconds since exec) to this file")
    args = p.parse_args()
    if not os.access(args.client, os.X_OK):
        sys.exit(f"{args.client} is missing: build the release preset first")
    idle, after = start_rounds(args)
    print_timelines()
    if args.timeline_json:
        with open(args.timeline_json, "w") as f:
            json.dump(TIMELINES, f, indent=1)
    print_pss(f"idle {args.idle:.0f}s", idle)
    if after is not None:
        print_pss("after views", after)
    if args.scroll:
        print_scroll(args.scroll)


if __name__ == "__main__":
    main()
