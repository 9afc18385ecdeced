#!/usr/bin/env bash
# scripts/fuzz on a failing target: the printed log alone must replay the failure. A scratch tree
# holds a copy of the script, a cmake that builds nothing and a stand-in target that fails as an
# undefined-behaviour report does (its stack only when UBSan is asked for one) on an input larger
# than the ones libFuzzer prints itself.
set -euo pipefail
root=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/brisel-fuzz-report.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/bin" "$tree/build/fuzz/fuzz" "$tree/tests/fuzz/corpus/stand_in"
cp "$root/scripts/fuzz" "$tree/scripts/fuzz"
printf '#!/bin/sh\nexit 0\n' >"$tree/bin/cmake"
echo seed >"$tree/tests/fuzz/corpus/stand_in/seed"
cat >"$tree/build/fuzz/fuzz/fuzz_stand_in" <<'TARGET'
#!/usr/bin/env bash
for arg; do case $arg in -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;; esac; done
head -c 600 /dev/urandom >"${prefix}crash-1"
echo "tests/fuzz/stand_in.cpp:7:12: runtime error: signed integer overflow"
case ${UBSAN_OPTIONS:-} in *print_stacktrace=1*) echo "    #0 0x55d0 in overflow tests/fuzz/stand_in.cpp:7:12" ;; esac
echo "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior tests/fuzz/stand_in.cpp:7:12"
echo "artifact_prefix='$prefix'; Test unit written to ${prefix}crash-1"
exit 1
TARGET
chmod +x "$tree/bin/cmake" "$tree/build/fuzz/fuzz/fuzz_stand_in"
status=0
PATH=$tree/bin:$PATH BRISEL_JOBS=1 BRISEL_FUZZ_OUT=$tree/out "$tree/scripts/fuzz" 1 stand_in >"$tree/printed" 2>&1 ||
  status=$?
cat "$tree/printed"
fail() { echo "report_test: $1" >&2; exit 1; }
[ "$status" -eq 1 ] || fail "a failing target exits $status, not 1"
grep -q 'runtime error: signed integer overflow' "$tree/printed" || fail "no error line"
grep -q '#0 0x55d0 in overflow' "$tree/printed" || fail "no frame of UBSan's stack"
encoded=$(sed -n 's/.*Base64: //p' "$tree/printed" | head -1)
[ -n "$encoded" ] || fail "no Base64 line"
printf '%s' "$encoded" | base64 -d | cmp -s - "$tree/out/stand_in/artifacts/crash-1" ||
  fail "the Base64 line is not the input"
echo "report_test: the printed log carries the frame and the input"
