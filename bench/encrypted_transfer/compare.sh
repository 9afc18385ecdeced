#!/usr/bin/env bash
# Races the release brisel-transfer-cli against the Debian programs on files made here:
#   encrypt/decrypt of 1 GiB vs age -e/-d and vs `openssl speed -evp chacha20-poly1305 -bytes
#   65536`, OpenSSL's one-core rate (goal: at least 0.75 of it, run on tmpfs: TMPDIR=/dev/shm);
#   the write ceiling of the same folder, a new file of the same size written by dd from
#   /dev/zero, which no program that writes its output with write(2) can pass;
#   peak RSS at 16 MiB and 1 GiB (goal: within 4 MiB of each other);
#   extract of a 10,000-entry package vs unzip -q (goal: no slower).
# Usage: bench/encrypted_transfer/compare.sh [build/release] [MiB] [entries]   (scratch in $TMPDIR)
# MiB (default 1024) and entries (default 10,000) shrink the large file and the package; the
# small file is 16 MiB, or a quarter of the large one when that is less.
set -euo pipefail
build=${1:-build/release}
big_mib=${2:-1024}
entries=${3:-10000}
small_mib=$(( big_mib / 4 < 16 ? big_mib / 4 : 16 ))
(( small_mib > 0 )) || small_mib=1
cli=$(realpath "$build/bin/brisel-transfer-cli")
work=$(mktemp -d "${TMPDIR:-/tmp}/brisel-transfer-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The best of three runs (the machine may be shared): "<seconds> <peak RSS KiB>". Output
# files named with -o, dd's of= or as extract's destination are removed before each run.
measure() {
  local best="" rss="" start end t i
  for i in 1 2 3; do
    clear_outputs "$@"
    start=$(date +%s.%N)
    /usr/bin/env time -f '%M' -o rss.txt "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; rss=$(cat rss.txt); fi
  done
  echo "$best $rss"
}
clear_outputs() {
  local prev=""
  for a in "$@"; do
    [ "$prev" = "-o" ] && rm -f "$a"
    case "$a" in of=*) rm -f "${a#of=}" ;; esac
    prev=$a
  done
  case "$2" in extract) rm -rf "$4" ;; esac
  case "$1" in unzip) rm -rf "${@: -1}" ;; esac
}
rate() { echo "scale=1; $1 / $2 / 1048576" | bc -l; }

"$cli" keygen > keys.txt
head -1 keys.txt > ours.key
recipient=$(tail -1 keys.txt)
head -c $((big_mib << 20)) /dev/urandom > big
head -c $((small_mib << 20)) /dev/urandom > small
size=$((big_mib << 20))

read -r t_ours_e rss_big_e < <(measure "$cli" encrypt -r "$recipient" -o big.ours big)
read -r t_age_e _ < <(measure age -r "$recipient" -o big.age big)
read -r t_ours_d rss_big_d < <(measure "$cli" decrypt -i ours.key -o big.back big.age)
rm -f big.back
read -r t_age_d _ < <(measure age -d -i ours.key -o big.back big.ours)
cmp -s big big.back || { echo "round trip through age failed" >&2; exit 1; }
rm -f big.back big.age
read -r _ rss_small_e < <(measure "$cli" encrypt -r "$recipient" -o small.ours small)
read -r _ rss_small_d < <(measure "$cli" decrypt -i ours.key -o small.back small.ours)

rm -f ceiling
read -r t_ceiling _ < <(measure dd if=/dev/zero of=ceiling bs=1M count="$big_mib" status=none)
rm -f ceiling

openssl_rate=$(openssl speed -evp chacha20-poly1305 -bytes 65536 -seconds 3 2>/dev/null |
  awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ {v=$NF; sub("k","",v); print v * 1000 / 1048576}')

[ -n "$openssl_rate" ] || { echo "openssl speed gave no chacha20-poly1305 figure" >&2; exit 1; }

echo "encrypt ${big_mib} MiB: ours $(rate $size "$t_ours_e") MiB/s, age $(rate $size "$t_age_e") MiB/s, ratio $(echo "scale=2; $t_age_e / $t_ours_e" | bc -l)"
echo "decrypt ${big_mib} MiB: ours $(rate $size "$t_ours_d") MiB/s, age $(rate $size "$t_age_d") MiB/s, ratio $(echo "scale=2; $t_age_d / $t_ours_d" | bc -l)"
echo "openssl chacha20-poly1305 (64 KiB blocks): ${openssl_rate} MiB/s"
echo "of openssl's one-core rate: encrypt $(echo "scale=2; $(rate $size "$t_ours_e") / $openssl_rate" | bc -l), decrypt $(echo "scale=2; $(rate $size "$t_ours_d") / $openssl_rate" | bc -l)"
echo "write ceiling (dd to a new file): $(rate $size "$t_ceiling") MiB/s; of it: encrypt $(echo "scale=2; $t_ceiling / $t_ours_e" | bc -l), decrypt $(echo "scale=2; $t_ceiling / $t_ours_d" | bc -l)"
echo "peak RSS encrypt: ${small_mib} MiB ${rss_small_e} KiB, ${big_mib} MiB ${rss_big_e} KiB; decrypt: ${small_mib} MiB ${rss_small_d} KiB, ${big_mib} MiB ${rss_big_d} KiB"

# A package of `entries` small entries, written by the Debian zip tools' counterpart: our
# extract against unzip -q on the same file.
mkdir -p tree
python3 - "$entries" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile("package.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(int(sys.argv[1])):
        z.writestr(f"Song/Samples/{i // 100:03d}/sample-{i:05d}.wav", os.urandom(512) + b"\0" * 3584)
PY
read -r t_extract _ < <(measure "$cli" extract package.zip out-ours)
read -r t_unzip _ < <(measure unzip -q package.zip -d out-unzip)
cmp -s <(cd out-ours && find . -type f | sort | xargs sha256sum) <(cd out-unzip && find . -type f | sort | xargs sha256sum) ||
  { echo "extract and unzip -q wrote different trees" >&2; exit 1; }
echo "extract ${entries} entries: ours ${t_extract} s, unzip -q ${t_unzip} s"
