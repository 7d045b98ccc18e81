#!/bin/sh
# Copy speed of the file-operation engine against GNU cp on the same data in
# the same run, the pace of its progress events and how fast both cancel
# flags are honoured.
#   bench/ops/run.sh [BUILD_DIR]
# BUILD_DIR (else $ZORVIK_BUILD_DIR, else ./build) is a build configured with
# the bench folder, holding the ops_bench program.
# Data goes to $ZORVIK_BENCH_DATA, else /work/bench-data if it exists, else
# $TMPDIR or /tmp, and is removed afterwards.
set -eu
build=${1:-${ZORVIK_BUILD_DIR:-build}}
bench=$(find "$build" -name ops_bench -type f -perm -u+x | head -n 1)
[ -x "$bench" ] || { echo "ops_bench not built in $build" >&2; exit 1; }
base=${ZORVIK_BENCH_DATA:-}
[ -n "$base" ] || { [ -d /work/bench-data ] && base=/work/bench-data; } || true
[ -n "$base" ] || base=${TMPDIR:-/tmp}
data=$(mktemp -d "$base/zorvik-ops-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT INT TERM
rounds=${ROUNDS:-5}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", b - a }'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "data in $data"
echo "making 20000 small files (0-64 KiB)..."
"$bench" make-tree "$data/tree" 20000
echo "making one 2 GiB file..."
head -c 2147483648 /dev/urandom > "$data/big.bin"
sync

time_cp() { s=$(now); cp -r "$1" "$2"; e=$(now); elapsed "$s" "$e"; }
time_ops() {
    out=$("$bench" copy "$1" "$2")
    echo "$out" >> "$data/ops.log"
    echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'
}

run_pair() {  # name source
    : > "$data/cp.t"; : > "$data/ops.t"
    i=0
    while [ $i -lt "$rounds" ]; do
        time_cp "$2" "$data/out-cp" >> "$data/cp.t"; rm -rf "$data/out-cp"; sync
        time_ops "$2" "$data/out-ops" >> "$data/ops.t"; rm -rf "$data/out-ops"; sync
        i=$((i + 1))
    done
    c=$(median < "$data/cp.t"); o=$(median < "$data/ops.t")
    awk -v n="$1" -v c="$c" -v o="$o" 'BEGIN { printf "%-22s cp %8.3f s   engine %8.3f s   ratio %.3f\n", n, c, o, o / c }'
}

: > "$data/ops.log"
run_pair "tree (20000 files)" "$data/tree"
tree_log=$(tail -n 1 "$data/ops.log")
run_pair "one 2 GiB file" "$data/big.bin"
big_log=$(tail -n 1 "$data/ops.log")
echo "progress, tree:   $tree_log"
echo "progress, 2 GiB:  $big_log"
for kind in cancel vfs-cancel; do
    for mode in stop remove; do
        out=$("$bench" "$kind" "$data/big.bin" "$data/cancel-$mode" "$mode" 300) || true
        left=absent
        [ -e "$data/cancel-$mode" ] && left=present
        echo "$kind ($mode) of the 2 GiB copy: $out; partial target $left"
        rm -f "$data/cancel-$mode"
    done
done
