#!/bin/bash
# Benchmark of the ISO plugin against the ISO tools, in the same run:
#   bench/isovane/run.sh [build folder]     (default: build)
# Listing a Rock Ridge image of 50,000 files (every folder, plugin start to
# end) against `isoinfo -R -l`, and copying a 2 GiB file out of an image in
# the engine's 16 MiB windows against `xorriso -osirrox on -extract`.
# Whole process against whole process; each time is the quietest (fastest) of
# RUNS runs (default 5), the range of the runs beside it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
files=${FILES:-50000}
big_mib=${BIG_MIB:-2048}

cmake --build "$build" --target isovane vane_bench_driver >/dev/null
plugin=$(find "$build" -path '*app-dir/plugins/isovane' -type f | head -1)
driver=$(find "$build" -name vane_bench_driver -type f | head -1)
[ -x "$plugin" ] && [ -x "$driver" ] || { echo "isovane or the driver was not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/iso-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making $files files in $work ..."
python3 - "$work/src" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "folder%03d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file_with_a_long_name_%06d.txt" % i), "w") as f:
        f.write("x" * (i % 97))
PY
xorriso -as mkisofs -quiet -R -J -o "$work/many.iso" "$work/src"
mkdir -p "$work/bigsrc"
head -c "$((big_mib * 1024 * 1024))" /dev/zero | tr '\0' 'z' > "$work/bigsrc/big.bin"
xorriso -as mkisofs -quiet -R -iso-level 3 -o "$work/big.iso" "$work/bigsrc"
rm -f "$work/bigsrc/big.bin"

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
best() { sort -n | head -1; }
spread() { sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null 2>&1; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

cat "$work/many.iso" "$work/big.iso" > /dev/null
peer_list=() ours_list=()
for _ in $(seq "$runs"); do
    peer_list+=("$(time_cmd isoinfo -R -l -i "$work/many.iso")")
    ours_list+=("$(time_cmd "$driver" "$plugin" "$work/many.iso" walk)")
done
n=$("$driver" "$plugin" "$work/many.iso" walk | sed -n 's/.*entries=\([0-9]*\).*/\1/p')
[ "$n" -ge "$files" ] || { echo "the walk is short: $n entries" >&2; exit 1; }

peer_copy=() ours_copy=()
for _ in $(seq "$runs"); do
    rm -rf "$work/out"; mkdir "$work/out"
    peer_copy+=("$(time_cmd xorriso -osirrox on -indev "$work/big.iso" -extract /big.bin "$work/out/big.bin")")
    rm -f "$work/out/big.bin"
    ours_copy+=("$(time_cmd "$driver" "$plugin" "$work/big.iso" copy /big.bin "$work/out/big.bin")")
    [ "$(stat -c %s "$work/out/big.bin")" = "$((big_mib * 1024 * 1024))" ] || { echo "the copy is short" >&2; exit 1; }
done
pl=$(printf '%s\n' "${peer_list[@]}" | best); ol=$(printf '%s\n' "${ours_list[@]}" | best)
pc=$(printf '%s\n' "${peer_copy[@]}" | best); oc=$(printf '%s\n' "${ours_copy[@]}" | best)
plr=$(printf '%s\n' "${peer_list[@]}" | spread); olr=$(printf '%s\n' "${ours_list[@]}" | spread)
pcr=$(printf '%s\n' "${peer_copy[@]}" | spread); ocr=$(printf '%s\n' "${ours_copy[@]}" | spread)
echo "list $files files: isovane ${ol} ms (${olr}), isoinfo -R -l ${pl} ms (${plr}), ratio $(ratio "$ol" "$pl") (goal <= 1.00)"
echo "copy ${big_mib} MiB:   isovane ${oc} ms (${ocr}), xorriso -extract ${pc} ms (${pcr}), ratio $(ratio "$oc" "$pc") (goal <= 1.10)"
