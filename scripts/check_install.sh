#!/usr/bin/env bash
# Installs a build into a scratch prefix and packages it, and checks what a desktop sees:
#   scripts/check_install.sh <build-dir>
# The file list is exactly the three programs, the link on the PATH, the menu entry, the
# AppStream data, the icons and the man pages; the menu entry and the AppStream data validate;
# every installed program answers --help and --version; the .deb holds the same files and
# declares its Debian dependencies.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brisel-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
fail() { echo "check_install: $*" >&2; exit 1; }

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
expected+=("./share/man/man1/brisel-client-runtime.1" "./share/man/man1/brisel.1" "./share/man/man1/brisel_renderer.1"
           "./share/metainfo/app.brisel.client.metainfo.xml")
printf '%s\n' "${expected[@]}" | LC_ALL=C sort >"$scratch/expected"
echo "installed files:"; sed 's/^/  /' "$scratch/files"
diff -u "$scratch/expected" "$scratch/files" || fail "the installed files differ from the expected list"
[ "$(readlink "$prefix/bin/brisel")" = "../lib/brisel/Brisel Launcher" ] || fail "bin/brisel does not lead to the launcher"

desktop-file-validate "$prefix/share/applications/app.brisel.client.desktop"
grep -qx 'StartupWMClass=app.brisel.client' "$prefix/share/applications/app.brisel.client.desktop" ||
  fail "the menu entry names another window class"
appstreamcli validate --no-net "$prefix/share/metainfo/app.brisel.client.metainfo.xml" >/dev/null
for page in "$prefix"/share/man/man1/*.1; do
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
grep -q '^ Depends: .*xdg-utils' "$scratch/info" || fail "the package does not declare xdg-utils"
dpkg-deb -c "$deb" | sed 's/.* \.\//.\//; s/ -> .*//' | grep -v '/$' | LC_ALL=C sort >"$scratch/deb-files"
sed 's|^\./|./usr/|' "$scratch/expected" | LC_ALL=C sort >"$scratch/deb-expected"
diff -u "$scratch/deb-expected" "$scratch/deb-files" || fail "the package's files differ from the expected list"
echo "check_install: ok"
