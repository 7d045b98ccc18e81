#!/bin/bash
# Benchmark of the ISO plugin against the ISO tools, in the same run:
#   bench/isovane/run.sh [build folder]     (default: build)
# Listing a Rock Ridge image of 50,000 files (every folder, plugin start to
# end) against `isoinfo -R -l`, and copying a 2 GiB file out of an image in
# the engine's 16 MiB windows against `xorriso -osirrox on -extract`.
# Then copying a whole folder out of an image as the copy engine does (one
# DownloadBatch per 512 files, each file made by the plugin) against
# `xorriso -osirrox on -extract` of the same folder: trees of 1,000, 10,000
# and 30,000 files (CURVE), and /usr/include; the time per file shows the
# curve is flat. The old way, a Stat and a DownloadLocal per file, is timed
# beside it. PARTS picks the parts (default "list copy folder").
# Whole process against whole process; each time is the quietest (fastest) of
# RUNS runs (default 5), the range of the runs beside it; the two sides of a
# ratio run alternately.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
files=${FILES:-50000}
big_mib=${BIG_MIB:-2048}
parts=${PARTS:-list copy folder}
curve=${CURVE:-1000 10000 30000}

cmake --build "$build" --target isovane vane_bench_driver >/dev/null
plugin=$(find "$build" -path '*app-dir/plugins/isovane' -type f | head -1)
driver=$(find "$build" -name vane_bench_driver -type f | head -1)
[ -x "$plugin" ] && [ -x "$driver" ] || { echo "isovane or the driver was not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/iso-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
best() { sort -n | head -1; }
spread() { sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null 2>&1; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
has() { [[ " $parts " == *" $1 "* ]]; }

if has list; then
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
xorriso -as mkisofs -quiet -R -J -o "$work/many.iso" "$work/src" 2>/dev/null
rm -rf "$work/src"
cat "$work/many.iso" > /dev/null
peer_list=() ours_list=()
for _ in $(seq "$runs"); do
    peer_list+=("$(time_cmd isoinfo -R -l -i "$work/many.iso")")
    ours_list+=("$(time_cmd "$driver" "$plugin" "$work/many.iso" walk)")
done
n=$("$driver" "$plugin" "$work/many.iso" walk | sed -n 's/.*entries=\([0-9]*\).*/\1/p')
[ "$n" -ge "$files" ] || { echo "the walk is short: $n entries" >&2; exit 1; }

pl=$(printf '%s\n' "${peer_list[@]}" | best); ol=$(printf '%s\n' "${ours_list[@]}" | best)
plr=$(printf '%s\n' "${peer_list[@]}" | spread); olr=$(printf '%s\n' "${ours_list[@]}" | spread)
echo "list $files files: isovane ${ol} ms (${olr}), isoinfo -R -l ${pl} ms (${plr}), ratio $(ratio "$ol" "$pl") (goal <= 1.00)"
rm -f "$work/many.iso"
fi

if has copy; then
mkdir -p "$work/bigsrc"
head -c "$((big_mib * 1024 * 1024))" /dev/zero | tr '\0' 'z' > "$work/bigsrc/big.bin"
xorriso -as mkisofs -quiet -R -iso-level 3 -o "$work/big.iso" "$work/bigsrc" 2>/dev/null
rm -f "$work/bigsrc/big.bin"
cat "$work/big.iso" > /dev/null
peer_copy=() ours_copy=()
for _ in $(seq "$runs"); do
    rm -rf "$work/out"; mkdir "$work/out"
    peer_copy+=("$(time_cmd xorriso -osirrox on -indev "$work/big.iso" -extract /big.bin "$work/out/big.bin")")
    rm -f "$work/out/big.bin"
    ours_copy+=("$(time_cmd "$driver" "$plugin" "$work/big.iso" copy /big.bin "$work/out/big.bin")")
    [ "$(stat -c %s "$work/out/big.bin")" = "$((big_mib * 1024 * 1024))" ] || { echo "the copy is short" >&2; exit 1; }
done
pc=$(printf '%s\n' "${peer_copy[@]}" | best); oc=$(printf '%s\n' "${ours_copy[@]}" | best)
pcr=$(printf '%s\n' "${peer_copy[@]}" | spread); ocr=$(printf '%s\n' "${ours_copy[@]}" | spread)
echo "copy ${big_mib} MiB:   isovane ${oc} ms (${ocr}), xorriso -extract ${pc} ms (${pcr}), ratio $(ratio "$oc" "$pc") (goal <= 1.10)"
rm -rf "$work/big.iso" "$work/out" "$work/bigsrc"
fi

# A folder copied out of `image`: /`name` into $work/out, both ways against
# xorriso's extract, alternating; the copy is checked against xorriso's.
folder_copy() {
    local image=$1 name=$2 label=$3 count=$4 peer=() ours=() each=()
    cat "$image" > /dev/null
    for _ in $(seq "$runs"); do
        rm -rf "$work/peer" "$work/out"
        peer+=("$(time_cmd xorriso -osirrox on -indev "$image" -extract "/$name" "$work/peer")")
        ours+=("$(time_cmd "$driver" "$plugin" "$image" extract "/$name" "$work/out")")
        diff -r --no-dereference "$work/out" "$work/peer" > /dev/null || { echo "the copy of $label differs from xorriso's" >&2; exit 1; }
        rm -rf "$work/out"
        each+=("$(time_cmd "$driver" "$plugin" "$image" extract-each "/$name" "$work/out")")
    done
    rm -rf "$work/peer" "$work/out"
    local p o e
    p=$(printf '%s\n' "${peer[@]}" | best); o=$(printf '%s\n' "${ours[@]}" | best); e=$(printf '%s\n' "${each[@]}" | best)
    echo "folder $label ($count files): isovane ${o} ms ($(printf '%s\n' "${ours[@]}" | spread)," \
         "$(awk -v t="$o" -v n="$count" 'BEGIN {printf "%.1f", t * 1000 / n}') us/file)," \
         "xorriso -extract ${p} ms ($(printf '%s\n' "${peer[@]}" | spread)), ratio $(ratio "$o" "$p") (goal <= 1.20);" \
         "a request per file ${e} ms, ratio $(ratio "$e" "$p")"
}

if has folder; then
for n in $curve; do
    python3 - "$work/tree/tree" "$n" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "d%02d" % (i % 10), "e%04d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "source_file_%06d.c" % i), "wb") as f:
        f.write(os.urandom(i * 7919 % 30000))
PY
    xorriso -as mkisofs -quiet -R -J -o "$work/tree.iso" "$work/tree" 2>/dev/null
    rm -rf "$work/tree"
    folder_copy "$work/tree.iso" tree "tree" "$n"
    rm -f "$work/tree.iso"
done
if [ -d /usr/include ]; then
    xorriso -as mkisofs -quiet -R -J -graft-points -o "$work/include.iso" include=/usr/include 2>/dev/null
    folder_copy "$work/include.iso" include "/usr/include" "$(find /usr/include -type f | wc -l)"
    rm -f "$work/include.iso"
fi
fi
