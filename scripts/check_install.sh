#!/usr/bin/env bash
# Installs a build into a scratch prefix and packages it, and checks what a desktop sees:
#   scripts/check_install.sh <build-dir>
# (the test build's in the test run, and the release build's, the package users get, where one
# has been made).
# The file list is exactly the three programs, the link on the PATH, the menu entry, the
# AppStream data, the icons and the man pages; the menu entry and the AppStream data validate;
# every installed program answers --help and --version; the .deb holds the same files and
# declares its Debian dependencies.
set -euo pipefail
fail() { echo "check_install: $*" >&2; exit 1; }

# A link opened on the installed layout, run by this script under xvfb-run and dbus-run-session
# (below): the launcher, started as a user starts it, writes no link entry of its own and names
# only the package's entry as the default; xdg-open (its generic path, which splits Exec on
# spaces) then runs the package's `brisel %u`, which hands the link to the running launcher.
if [ "${1-}" = "--open-link" ]; then
  prefix=$2 home=$3
  user_env=(env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$home" XDG_CONFIG_HOME="$home/.config"
            XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache"
            XDG_RUNTIME_DIR="$home/run" XDG_DATA_DIRS="$prefix/share:/usr/share" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY-}"
            DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
            ASAN_OPTIONS=detect_leaks=0)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  "${user_env[@]}" "$prefix/bin/brisel" >"$home/launcher.out" 2>&1 &
  launcher=$!
  trap 'kill "$launcher" 2>/dev/null || true' EXIT
  # The start-at-login entry is written once the launcher runs, after its link registration.
  for _ in $(seq 1 1200); do
    [ -e "$home/.config/autostart/app.brisel.launcher.desktop" ] && break
    kill -0 "$launcher" 2>/dev/null || { cat "$home/launcher.out" >&2; fail "the installed launcher ended at its start"; }
    sleep 0.1
  done
  [ -e "$home/.config/autostart/app.brisel.launcher.desktop" ] || fail "the installed launcher wrote no autostart entry"
  grep -qx "TryExec=$prefix/lib/brisel/Brisel Launcher" "$home/.config/autostart/app.brisel.launcher.desktop" ||
    fail "the autostart entry has no TryExec"
  if [ -d "$home/.local/share/applications" ]; then
    own=$(find "$home/.local/share/applications" -name '*.desktop')
    [ -z "$own" ] || fail "with the package's entry installed, the launcher wrote $own"
  fi
  default=$("${user_env[@]}" xdg-mime query default x-scheme-handler/brisel)
  [ "$default" = app.brisel.client.desktop ] || fail "brisel:// links open with '$default', not the package's entry"
  status=0
  "${user_env[@]}" timeout 60 xdg-open brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQR >"$home/xdg-open.out" 2>&1 || status=$?
  [ "$status" = 0 ] || { cat "$home/xdg-open.out" >&2; fail "xdg-open of a brisel:// link ended with status $status"; }
  kill -0 "$launcher" 2>/dev/null || fail "the running launcher ended when the link reached it"
  exit 0
fi

build=$(cd "$1" && pwd)
# In /tmp, whatever TMPDIR says: the web view's sandbox cannot bind a home under /var/tmp.
scratch=$(mktemp -d /tmp/brisel-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -mindepth 1 \( -type f -o -type l \) | LC_ALL=C sort) >"$scratch/files"
expected=(
  "./bin/brisel"
  "./lib/brisel/Brisel Launcher"
  "./lib/brisel/brisel-client-runtime"
  "./lib/brisel/brisel-keeper"
  "./lib/brisel/brisel_renderer"
  "./share/applications/app.brisel.client.desktop"
)
for size in 128 16 24 256 32 48 512 64; do expected+=("./share/icons/hicolor/${size}x${size}/apps/app.brisel.client.png"); done
expected+=("./share/doc/brisel/changelog.gz" "./share/doc/brisel/copyright"
           "./share/man/man1/brisel-client-runtime.1.gz" "./share/man/man1/brisel.1.gz"
           "./share/man/man1/brisel_renderer.1.gz" "./share/metainfo/app.brisel.client.metainfo.xml")
printf '%s\n' "${expected[@]}" | LC_ALL=C sort >"$scratch/expected"
echo "installed files:"; sed 's/^/  /' "$scratch/files"
diff -u "$scratch/expected" "$scratch/files" || fail "the installed files differ from the expected list"
[ "$(readlink "$prefix/bin/brisel")" = "../lib/brisel/Brisel Launcher" ] || fail "bin/brisel does not lead to the launcher"

desktop-file-validate "$prefix/share/applications/app.brisel.client.desktop"
grep -qx 'StartupWMClass=app.brisel.client' "$prefix/share/applications/app.brisel.client.desktop" ||
  fail "the menu entry names another window class"
appstreamcli validate --no-net "$prefix/share/metainfo/app.brisel.client.metainfo.xml" >/dev/null
for page in "$prefix"/share/man/man1/*.1.gz; do
  MANWIDTH=80 man -l "$page" >/dev/null 2>"$scratch/man.err" || fail "man cannot show $page"
  [ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "man warns about $page"; }
done

# Each program answers the standard switches with status 0, with no display and a scratch home.
for program in "$prefix/bin/brisel" "$prefix/lib/brisel/brisel-client-runtime" "$prefix/lib/brisel/brisel_renderer" \
               "$prefix/lib/brisel/brisel-keeper"; do
  for switch in --help --version; do
    out=$(env -i PATH=/usr/bin:/bin HOME="$scratch/home" XDG_STATE_HOME="$scratch/state" ASAN_OPTIONS=detect_leaks=0 \
          "$program" "$switch") || fail "$program $switch ended with status $?"
    [ -n "$out" ] || fail "$program $switch printed nothing"
  done
done
[ ! -e "$scratch/state" ] || fail "answering --help or --version wrote to the state folder"
usage=$(ASAN_OPTIONS=detect_leaks=0 "$prefix/bin/brisel" --help)
[[ "$usage" == "Usage: brisel "* ]] || fail "the launcher's usage does not name brisel"

xvfb-run -a dbus-run-session -- "$0" --open-link "$prefix" "$scratch/desktop-home"

# The package: the same files under /usr, and its dependencies declared. Left uncompressed here,
# where only its contents are read.
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" \
   -D CPACK_DEBIAN_COMPRESSION_TYPE=none >/dev/null)
deb=$(find "$scratch/deb" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb -I "$deb" >"$scratch/info"
echo "package:"; sed 's/^/  /' "$scratch/info"
grep -q '^ Package: brisel$' "$scratch/info" || fail "the package is not named brisel"
grep -q '^ Depends: .*libwebkit2gtk-4.1-0' "$scratch/info" || fail "the package does not declare the web view's library"
# What Debian's own checks ask of a package: a description of lines under 80 columns, a
# copyright file and a changelog, and programs without their symbols.
awk '/^ Description:/ { d = 1 } d && length($0) > 81 { exit 1 }' "$scratch/info" ||
  fail "a line of the package's description is wider than 80 columns"
gzip -t "$prefix/share/doc/brisel/changelog.gz" || fail "the changelog is not gzipped"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$prefix/share/doc/brisel/copyright" || fail "the copyright file is not in Debian's format"
dpkg-deb -x "$deb" "$scratch/unpacked"
for program in "$scratch/unpacked/usr/lib/brisel/"*; do
  if readelf -S "$program" | grep -q ' \.symtab '; then fail "the package's $(basename "$program") keeps its symbols"; fi
done
# The package users get (a build without the sanitizers): no sanitizer library among its
# dependencies, and Debian's hardening of the link (relocations read-only, bound at start).
if ! grep -q '^BRISEL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  if grep -q '^ Depends: .*lib\(a\|ub\)san' "$scratch/info"; then fail "the package depends on a sanitizer library"; fi
  for program in "$scratch/unpacked/usr/lib/brisel/"*; do
    readelf -d "$program" | grep -q 'BIND_NOW' || fail "$(basename "$program") is not linked with -z now"
    readelf -l "$program" | grep -q 'GNU_RELRO' || fail "$(basename "$program") is not linked with -z relro"
  done
  # A client run from the build looks for its Engine beside itself: no stand-in may be there.
  for stand_in in brisel-engine brisel_fl_studio brisel_stream_producer brisel-production-service; do
    [ ! -e "$build/bin/$stand_in" ] || fail "the stand-in $stand_in lies beside the programs in $build/bin"
  done
fi
dpkg-deb -c "$deb" | sed 's/.* \.\//.\//; s/ -> .*//' | grep -v '/$' | LC_ALL=C sort >"$scratch/deb-files"
sed 's|^\./|./usr/|' "$scratch/expected" | LC_ALL=C sort >"$scratch/deb-expected"
diff -u "$scratch/deb-expected" "$scratch/deb-files" || fail "the package's files differ from the expected list"
echo "check_install: ok"
