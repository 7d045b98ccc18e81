#!/bin/bash
# Benchmark of the tar plugin against GNU tar and 7-Zip on the same archives,
# in the same run. Every figure is a whole process against a whole process:
# ours is the bench driver starting the plugin as the host does, waiting for
# its Hello (open and index), making the requests and closing it; the peer is
# the tool run once to do the same job.
#   bench/tar/run.sh [build folder]     (default: build)
# Figures:
#   open+list       a tar.gz of 50,000 small files, one of 20 large ones, and
#                   the one-frame tar.zst below: start, index, List of the
#                   folder  vs  tar -tf
#   twenty by name  twenty files in name order out of a 300+ MB tar.gz,
#                   tar.zst (one frame, as zstd writes it, also with -T0),
#                   tar.xz (in 8 MiB blocks, as a multi-threaded xz writes it)
#                   and a pzstd-made tar.zst (many frames), copied out one by
#                   one as the engine does  vs  tar -x of the same names
#   restart points  memory of the restart points kept by the index pass,
#                   against the archive's size (goal below 1 %)
#   1M entries      peak resident memory of the plugin listing a folder of a
#                   plain tar of 1,000,000 entries  vs  7zz l; and the index's
#                   bytes per entry beside the names (goal 120)
#   whole folder    a folder of 10,000 small files in nested folders, and
#                   one of 30,000, copied out whole as the host's copy engine
#                   takes it (folder by folder in name order: List, each file
#                   given a temporary, the files sent in DownloadBatch requests
#                   of 512, the plugin making each temporary and renaming it
#                   into place once whole; PERFILE=1 adds the older way beside it,
#                   Stat and DownloadLocal per file, the round-trip case) out
#                   of tar.gz, tar.xz (one block; many, as xz -T8 writes),
#                   tar.zst (one frame; many, as pzstd writes), tar.bz2 (one
#                   stream; many, as pbzip2 writes)  vs  tar -xf of the archive
#                   (goal 1.20); the plain tar beside them shows what the
#                   requests of the copy cost a file without decoding; SKIP_FOLDERS=1 leaves it out, ONLY_FOLDERS=1
#                   runs only it, KINDS="tar one.tar.zst" only those archives.
#                   HOSTMADE=1 adds the way before the plugin made each file
#                   itself beside each: the host making each temporary,
#                   checking its size, giving it its mode and time and
#                   renaming it. BEFORE=<folder> runs the tarvane and
#                   tarvane_bench_driver found there (an earlier build) on
#                   the same archives, alternating with this build's
#                   runs, and prints its figure beside
# Each time is the quietest (fastest) of RUNS runs (default 5), the range of
# the runs beside it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}

cmake --build "$build" --target tarvane tarvane_bench_driver tarvane_index_stats >/dev/null
plugin=$(find "$build" -path '*app-dir/plugins/tarvane' -type f | head -1)
driver=$(find "$build" -name tarvane_bench_driver -type f | head -1)
stats=$(find "$build" -name tarvane_index_stats -type f | head -1)
[ -x "$plugin" ] && [ -x "$driver" ] && [ -x "$stats" ] || { echo "tarvane or the bench tools were not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tar-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
best() { sort -n | head -1; }
spread() { sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
# time_cmd <command...>: wall time of a whole process in ms
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

if [ "${ONLY_FOLDERS:-0}" != 1 ]; then
echo "making the archives in $work ..."
python3 "$here/make_trees.py" flat "$work"
# Directory order, not name order: the names asked for lie all over the archive.
(cd "$work/small" && tar -cf - files | gzip -6 > "$work/small.tar.gz")
(cd "$work/large" && tar -cf - files | gzip -6 > "$work/large.tar.gz")
(cd "$work/big" && tar -cf "$work/big.tar" files)
gzip -6 -c "$work/big.tar" > "$work/big.tar.gz"
zstd -q -3 -c "$work/big.tar" > "$work/big.tar.zst"
xz -T4 -3 --block-size=8MiB -c "$work/big.tar" > "$work/big.tar.xz"
pzstd -q -p 4 -3 -c "$work/big.tar" > "$work/big-pzstd.tar.zst"
rm -rf "$work/small" "$work/large" "$work/big" "$work/big.tar"
# A plain tar of 1,000,000 empty files in 1,000 folders, written directly.
python3 - "$work/million.tar" <<'PY'
import sys
def header(name, typ):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:107] = b"0000644"; h[108:115] = b"0000000"; h[116:123] = b"0000000"
    h[124:135] = b"00000000000"; h[136:147] = b"14000000000"
    h[156] = ord(typ); h[257:265] = b"ustar\x0000"
    h[148:156] = b" " * 8
    h[148:154] = b"%06o" % sum(h); h[154] = 0
    return bytes(h)
with open(sys.argv[1], "wb") as f:
    for d in range(1000):
        f.write(header(b"d%03d/" % d, "5"))
        f.write(b"".join(header(b"d%03d/file-with-a-name-%07d.txt" % (d, d * 1000 + i), "0") for i in range(1000)))
    f.write(bytes(1024))
PY

names=()
for k in $(seq 1 20); do names+=("$(printf 'files/f%06d.txt' $((k * 2999)))"); done
for a in "$work"/*.tar.gz "$work"/*.tar.zst "$work"/*.tar.xz "$work/million.tar"; do cat "$a" > /dev/null; done  # warm the page cache

echo "open+list (whole process: start, index, List of the folder):"
for name in small.tar.gz large.tar.gz big.tar.zst; do
    archive="$work/$name"
    case $name in *.zst) flag=--zstd ;; *) flag=-z ;; esac
    ours=() theirs=()
    for _ in $(seq "$runs"); do
        theirs+=("$(time_cmd tar $flag -tf "$archive")")
        ours+=("$(time_cmd "$driver" "$plugin" "$archive" list /files)")
    done
    o=$(printf '%s\n' "${ours[@]}" | best); t=$(printf '%s\n' "${theirs[@]}" | best)
    or=$(printf '%s\n' "${ours[@]}" | spread); tr=$(printf '%s\n' "${theirs[@]}" | spread)
    echo "  $name: tarvane ${o} ms (${or}), tar $flag -tf ${t} ms (${tr}), ratio $(ratio "$o" "$t") (goal <= 1.10)"
done
echo "    (big.tar.zst is one zstd frame: its index pass also keeps the decompressed stream for the copies)"

echo "twenty files by name (whole process: start, index, twenty copies out):"
for kind in gz zst xz pzstd; do
    archive="$work/big.tar.$kind"
    case $kind in gz) flag=-z ;; zst) flag=--zstd ;; xz) flag=-J ;; pzstd) flag=--zstd; archive="$work/big-pzstd.tar.zst" ;; esac
    ours=() theirs=()
    for _ in $(seq "$runs"); do
        rm -rf "$work/out" && mkdir "$work/out"
        theirs+=("$(time_cmd tar $flag -xf "$archive" -C "$work/out" "${names[@]}")")
        rm -rf "$work/out" && mkdir "$work/out"
        ours+=("$(time_cmd "$driver" "$plugin" "$archive" download "$work/out" "${names[@]/#//}")")
    done
    o=$(printf '%s\n' "${ours[@]}" | best); t=$(printf '%s\n' "${theirs[@]}" | best)
    or=$(printf '%s\n' "${ours[@]}" | spread); tr=$(printf '%s\n' "${theirs[@]}" | spread)
    s=$("$stats" "$archive")
    rb=$(echo "$s" | field restart_bytes); ab=$(echo "$s" | field archive_bytes); rp=$(echo "$s" | field restart_points)
    echo "  $(basename "$archive") ($((ab / 1048576)) MiB): tarvane ${o} ms (${or}), tar -x ${t} ms (${tr}), ratio $(ratio "$o" "$t") (goal <= 1.20)"
    echo "    restart points: $rp, $rb bytes, $(awk -v a="$rb" -v b="$ab" 'BEGIN {printf "%.2f", 100 * a / b}') % of the archive (goal < 1 %)"
    if [ "$kind" = zst ]; then
        echo "    (one zstd frame: no restart points; the index pass keeps the decompressed stream and the copies read it)"
    fi
done

echo "1,000,000 entries (peak resident memory of the whole process):"
ours=$("$driver" "$plugin" "$work/million.tar" list /d500 | field peak_kib)
theirs=$(peak_kib 7zz l "$work/million.tar")
s=$("$stats" "$work/million.tar")
echo "  million.tar: tarvane ${ours} KiB (start, index, List of one folder), 7zz l ${theirs} KiB, ratio $(ratio "$ours" "$theirs") (goal <= 1.00)"
echo "  index: $(echo "$s" | field index_bytes) bytes for $(echo "$s" | field nodes) nodes, $(awk -v a="$(echo "$s" | field index_bytes)" -v n="$(echo "$s" | field nodes)" 'BEGIN {printf "%.0f", a / n}') bytes per entry with the names (goal 120 plus the names)"

fi

[ "${SKIP_FOLDERS:-0}" = 1 ] && exit 0
echo "whole folder (whole process: start, index, the folder copied out as the copy engine does it):"
python3 "$here/make_trees.py" nested "$work"
for size in small large; do
    (cd "$work/folders/$size" && tar -cf "$work/$size-folder.tar" include)
    t="$work/$size-folder.tar"
    gzip -6 -c "$t" > "$work/$size-folder.tar.gz"
    xz -3 -T1 -c "$t" > "$work/$size-folder-one.tar.xz"
    xz -3 -T8 -c "$t" > "$work/$size-folder-blocks.tar.xz"
    zstd -q -3 -c "$t" > "$work/$size-folder-one.tar.zst"
    pzstd -q -p 8 -3 -c "$t" > "$work/$size-folder-frames.tar.zst"
    bzip2 -c "$t" > "$work/$size-folder-one.tar.bz2"
    pbzip2 -p8 -c "$t" > "$work/$size-folder-streams.tar.bz2"
done
rm -rf "$work/folders"
for size in small large; do
    # The plain tar first: what the copy costs a file without any decoding.
    for kind in .tar .tar.gz -one.tar.xz -blocks.tar.xz -one.tar.zst -frames.tar.zst -one.tar.bz2 -streams.tar.bz2; do
        if [ -n "${KINDS:-}" ] && ! [[ " $KINDS " == *" ${kind#[-.]} "* ]]; then continue; fi
        archive="$work/$size-folder$kind"
        cat "$archive" > /dev/null
        ours=() hostmade=() earlier=() theirs=()
        for _ in $(seq "$runs"); do
            rm -rf "$work/out" && mkdir "$work/out"
            theirs+=("$(time_cmd tar -xf "$archive" -C "$work/out")")
            rm -rf "$work/out" && mkdir "$work/out"
            line=$("$driver" "$plugin" "$archive" copy /include "$work/out/include")
            ours+=("$(echo "$line" | field total_ms)")
            files=$(echo "$line" | field entries); passes=$(echo "$line" | field passes)
            if [ "${HOSTMADE:-0}" = 1 ]; then
                rm -rf "$work/out" && mkdir "$work/out"
                hostmade+=("$("$driver" "$plugin" "$archive" hostmade /include "$work/out/include" | field total_ms)")
            fi
            if [ -n "${BEFORE:-}" ]; then
                rm -rf "$work/out" && mkdir "$work/out"
                earlier+=("$("$BEFORE/tarvane_bench_driver" "$BEFORE/tarvane" "$archive" copy /include "$work/out/include" | field total_ms)")
            fi
        done
        o=$(printf '%s\n' "${ours[@]}" | best); t=$(printf '%s\n' "${theirs[@]}" | best)
        or=$(printf '%s\n' "${ours[@]}" | spread); tr=$(printf '%s\n' "${theirs[@]}" | spread)
        per=$(awk -v a="$o" -v n="$files" 'BEGIN {printf "%.0f", 1000 * a / n}')
        echo "  $(basename "$archive") ($files files): tarvane ${o} ms (${or}, ${per} us a file, $passes passes), tar -xf ${t} ms (${tr}), ratio $(ratio "$o" "$t") (goal <= 1.20)"
        if [ "${HOSTMADE:-0}" = 1 ]; then
            b=$(printf '%s\n' "${hostmade[@]}" | best); br=$(printf '%s\n' "${hostmade[@]}" | spread)
            echo "    host-made temporaries: ${b} ms (${br}), ratio $(ratio "$b" "$t")"
        fi
        if [ -n "${BEFORE:-}" ]; then
            b=$(printf '%s\n' "${earlier[@]}" | best); br=$(printf '%s\n' "${earlier[@]}" | spread)
            echo "    before ($BEFORE): ${b} ms (${br}), ratio $(ratio "$b" "$t")"
        fi
        if [ "${PERFILE:-0}" = 1 ]; then
            rm -rf "$work/out" && mkdir "$work/out"
            line=$("$driver" "$plugin" "$archive" perfile /include "$work/out/include")
            echo "    one request per file: $(echo "$line" | field total_ms) ms, ratio $(ratio "$(echo "$line" | field total_ms)" "$t")"
        fi
    done
done
rm -rf "$work/out"
