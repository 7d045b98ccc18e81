#!/bin/bash
# Benchmark of the tar plugin against GNU tar on the same archives, in the
# same run: a tar.gz and a tar.zst of 50,000 entries.
#   bench/tar/run.sh [build folder]     (default: build)
# Prints, for each archive: open and list (plugin start to Hello, then List
# of the folder holding the 50,000 files) against `tar -tf`; streaming the
# last entry out of an open plugin against `tar -xOf <entry>`; and streaming
# ten entries spread over the archive, in archive order, against one entry
# (one pass costs about the same as ten) and against `tar -xOf` of the ten.
# Each time is the median of RUNS runs (default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
entries=${ENTRIES:-50000}

cmake --build "$build" --target tarvane tarvane_bench_driver >/dev/null
plugin=$(find "$build" -path '*app-dir/plugins/tarvane' -type f | head -1)
driver=$(find "$build" -name tarvane_bench_driver -type f | head -1)
[ -x "$plugin" ] && [ -x "$driver" ] || { echo "tarvane or the driver was not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tar-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making $entries files in $work ..."
python3 - "$work/src/files" "$entries" <<'PY'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
for i in range(count):
    size = rnd.randint(0, 6000)
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + b" "
    with open(os.path.join(folder, "f%06d.txt" % i), "wb") as f:
        f.write(out[:size])
PY
(cd "$work/src" && tar --sort=name -cf "$work/a.tar" files)
gzip -6 -c "$work/a.tar" > "$work/a.tar.gz"
zstd -q -3 -c "$work/a.tar" > "$work/a.tar.zst"
last=$(printf 'files/f%06d.txt' $((entries - 1)))
several=()
for k in 1 2 3 4 5 6 7 8 9 10; do several+=("$(printf 'files/f%06d.txt' $((entries * k / 10 - 1)))"); done

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
# time_cmd <command...>: wall time of a command in ms
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

for kind in gz zst; do
    archive="$work/a.tar.$kind"
    if [ "$kind" = gz ]; then flag=-z; else flag=--zstd; fi
    cat "$archive" > /dev/null  # warm the page cache
    tar_list=() ours_list=() tar_last=() ours_last=() tar_ten=() ours_ten=() ours_one=()
    for _ in $(seq "$runs"); do
        tar_list+=("$(time_cmd tar $flag -tf "$archive")")
        out=$("$driver" "$plugin" "$archive" list /files)
        ours_list+=("$(awk -v a="$(echo "$out" | field open_ms)" -v b="$(echo "$out" | field work_ms)" 'BEGIN {print a + b}')")
        [ "$(echo "$out" | field entries)" = "$entries" ] || { echo "listing is short: $out" >&2; exit 1; }
        tar_last+=("$(time_cmd tar $flag -xOf "$archive" "$last")")
        ours_last+=("$("$driver" "$plugin" "$archive" stream "/$last" | field work_ms)")
        tar_ten+=("$(time_cmd tar $flag -xOf "$archive" "${several[@]}")")
        out=$("$driver" "$plugin" "$archive" stream "${several[@]/#//}")
        ours_ten+=("$(echo "$out" | field work_ms)")
        passes=$(echo "$out" | field passes)
        ours_one+=("$("$driver" "$plugin" "$archive" stream "/${several[9]}" | field work_ms)")
    done
    tl=$(printf '%s\n' "${tar_list[@]}" | median); ol=$(printf '%s\n' "${ours_list[@]}" | median)
    tx=$(printf '%s\n' "${tar_last[@]}" | median); ox=$(printf '%s\n' "${ours_last[@]}" | median)
    tt=$(printf '%s\n' "${tar_ten[@]}" | median); ot=$(printf '%s\n' "${ours_ten[@]}" | median)
    oo=$(printf '%s\n' "${ours_one[@]}" | median)
    echo "tar.$kind, $entries entries:"
    echo "  open+list:        tarvane ${ol} ms, tar ${tl} ms, ratio $(ratio "$ol" "$tl") (goal <= 1.10)"
    echo "  last entry:       tarvane ${ox} ms, tar ${tx} ms, ratio $(ratio "$ox" "$tx") (goal <= 1.10)"
    echo "  ten in order:     tarvane ${ot} ms, tar ${tt} ms, ratio $(ratio "$ot" "$tt")"
    echo "  ten vs one entry: tarvane ${ot} ms vs ${oo} ms, ratio $(ratio "$ot" "$oo"); passes over the archive for the ten: $passes (goal: 1)"
done
