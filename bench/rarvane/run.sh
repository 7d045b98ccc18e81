#!/bin/bash
# Benchmark of the RAR plugin against bsdtar, in the same run:
#   bench/rarvane/run.sh [build folder]     (default: build)
# Listing a stored RAR 5 and a RAR 4 archive of 20,000 entries (plugin start,
# index, List of every folder, end) against `bsdtar -tf`. Whole process
# against whole process; each time is the median of RUNS runs (default 5).
# Then copying the whole archive out as the copy engine does (one
# DownloadBatch per 512 files, each file made by the plugin) against
# `bsdtar -xf`, alternating, for 1,000, 10,000 and 30,000 entries (CURVE); the
# time per file shows the curve is flat, and the old way, a Stat and a
# DownloadLocal per file, is timed beside it. No Debian tool writes RAR: the
# archives are stored (uncompressed) ones from rar_bench_maker. PARTS picks
# the parts (default "list folder").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
entries=${ENTRIES:-20000}
parts=${PARTS:-list folder}
curve=${CURVE:-1000 10000 30000}

cmake --build "$build" --target rarvane vane_bench_driver rar_bench_maker >/dev/null
plugin=$(find "$build" -path '*app-dir/plugins/rarvane' -type f | head -1)
driver=$(find "$build" -name vane_bench_driver -type f | head -1)
maker=$(find "$build" -name rar_bench_maker -type f | head -1)
[ -x "$plugin" ] && [ -x "$driver" ] && [ -x "$maker" ] || { echo "rarvane or the bench programs were not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/rar-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null 2>&1; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
has() { [[ " $parts " == *" $1 "* ]]; }

if has list; then
for version in 5 4; do
    archive=$("$maker" "$work/a$version" "$entries" "$version")
    [ "$(bsdtar -tf "$archive" | wc -l)" = "$entries" ] || { echo "bsdtar does not list $entries entries" >&2; exit 1; }
    n=$("$driver" "$plugin" "$archive" walk | sed -n 's/.*entries=\([0-9]*\).*/\1/p')
    [ "$n" -ge "$entries" ] || { echo "the walk is short: $n entries" >&2; exit 1; }
    peer=() ours=()
    for _ in $(seq "$runs"); do
        peer+=("$(time_cmd bsdtar -tf "$archive")")
        ours+=("$(time_cmd "$driver" "$plugin" "$archive" walk)")
    done
    p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
    echo "RAR $version, $entries stored entries: rarvane ${o} ms, bsdtar -tf ${p} ms, ratio $(ratio "$o" "$p") (goal <= 1.10)"
done
fi

if has folder; then
for version in 5 4; do
    for n in $curve; do
        archive=$("$maker" "$work/c$version-$n" "$n" "$version")
        cat "$archive" > /dev/null
        peer=() ours=() each=()
        for _ in $(seq "$runs"); do
            rm -rf "$work/peer" "$work/out"; mkdir "$work/peer"
            peer+=("$(time_cmd bsdtar -xf "$archive" -C "$work/peer")")
            ours+=("$(time_cmd "$driver" "$plugin" "$archive" extract / "$work/out")")
            diff -r "$work/out" "$work/peer" > /dev/null || { echo "the copy of $archive differs from bsdtar's" >&2; exit 1; }
            rm -rf "$work/out"
            each+=("$(time_cmd "$driver" "$plugin" "$archive" extract-each / "$work/out")")
        done
        rm -rf "$work/peer" "$work/out" "$archive"
        p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median); e=$(printf '%s\n' "${each[@]}" | median)
        echo "RAR $version folder copy, $n entries: rarvane ${o} ms" \
             "($(awk -v t="$o" -v n="$n" 'BEGIN {printf "%.1f", t * 1000 / n}') us/file), bsdtar -xf ${p} ms," \
             "ratio $(ratio "$o" "$p") (goal <= 1.20); a request per file ${e} ms, ratio $(ratio "$e" "$p")"
    done
done
fi
