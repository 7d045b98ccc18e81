#!/bin/bash
# Benchmark of the FTP plugin against curl on the same loopback pyftpdlib
# server, in the same run. Whole processes on both sides:
#   listing a folder of 10,000 files: the plugin's list against
#     `curl --list-only` plus curl's full listing;
#   a 1 GiB download and a 1 GiB upload against `curl -o` and `curl -T`;
#   MANY small files (default 2,000) up and down, with the requests the copy
#     engine sends for each, against a plain python ftplib loop, and a
#     quarter of them to show the cost grows with the count, not faster.
# Each time is the median of RUNS runs (default 3); SIZE_MB sets the file.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-3}
size_mb=${SIZE_MB:-1024}
many=${MANY:-2000}

cmake --build "$build" --target ftpvane_bench_driver >/dev/null
driver=$(find "$build" -name ftpvane_bench_driver -type f | head -1)
[ -x "$driver" ] || { echo "the FTP driver was not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ftp-bench.XXXXXX")
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root/many" "$work/local"
python3 -c "
import os
for i in range(10000):
    open(os.path.join('$work/root/many', 'file%05d.txt' % i), 'w').write('x')
"
python3 -c "
import os
for n in ($many, $many // 4):
    d = '$work/local/many%d' % n
    os.makedirs(d)
    for i in range(n):
        open(os.path.join(d, 'f%05d.txt' % i), 'w').write('small file %d\\n' % i)
"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/root/big.bin"
cp "$work/root/big.bin" "$work/local/up.bin"

export ZORVIK_BENCH_FTP_PASSWORD=bench
/usr/bin/python3 "$root/plugins/ftpvane/tests/ftp_server.py" "$work/root" bench bench "$work/log" "$work/port" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
url="ftp://bench:bench@127.0.0.1:$port"

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
curl_list() { curl -s --list-only "$url/many/" >/dev/null && curl -s "$url/many/"; }

ours=() peer=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd curl_list)")
    ours+=("$(time_cmd "$driver" list "$port" bench - /many)")
done
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "list 10,000 files: ftpvane ${o} ms, curl --list-only + LIST ${p} ms, ratio $(ratio "$o" "$p")"

ours=() peer=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd curl -s -o "$work/local/curl.bin" "$url/big.bin")")
    ours+=("$(time_cmd "$driver" get "$port" bench "$work/local/ours.bin" /big.bin)")
done
cmp -s "$work/local/ours.bin" "$work/root/big.bin" || { echo "download differs" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "download ${size_mb} MiB: ftpvane ${o} ms, curl -o ${p} ms, ratio $(ratio "$o" "$p")"

ours=() peer=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd curl -s -T "$work/local/up.bin" "$url/up-curl.bin")")
    ours+=("$(time_cmd "$driver" put "$port" bench "$work/local/up.bin" /up-ours.bin)")
done
cmp -s "$work/root/up-ours.bin" "$work/local/up.bin" || { echo "upload differs" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "upload ${size_mb} MiB: ftpvane ${o} ms, curl -T ${p} ms, ratio $(ratio "$o" "$p")"

ftplib_many() {  # up|down COUNT RUN
    python3 - "$port" "$@" "$work" <<'PY'
import ftplib, os, sys
port, way, count, run, work = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
f = ftplib.FTP()
f.connect("127.0.0.1", port)
f.login("bench", "bench")
local = "%s/local/many%d" % (work, count)
remote = "/peer-%s-%d" % (run, count)
if way == "up":
    f.mkd(remote)
    for name in sorted(os.listdir(local)):
        with open(os.path.join(local, name), "rb") as src:
            f.storbinary("STOR %s/%s" % (remote, name), src)
else:
    out = "%s/local/peer-back-%s-%d" % (work, run, count)
    os.makedirs(out)
    for name in f.nlst("/up-%s-%d" % (run, count)):
        name = os.path.basename(name)
        with open(os.path.join(out, name), "wb") as dst:
            f.retrbinary("RETR /up-%s-%d/%s" % (run, count, name), dst.write)
f.quit()
PY
}

for count in "$many" $((many / 4)); do
    for way in up down; do
        ours=() peer=()
        for r in $(seq "$runs"); do
            if [ "$way" = up ]; then
                ours+=("$(time_cmd "$driver" up-many "$port" bench "$work/local/many$count" "/up-$r-$count")")
                peer+=("$(time_cmd ftplib_many up "$count" "$r")")
            else
                mkdir -p "$work/local/back-$r-$count"
                ours+=("$(time_cmd "$driver" down-many "$port" bench "$work/local/back-$r-$count" "/up-$r-$count")")
                peer+=("$(time_cmd ftplib_many down "$count" "$r")")
                diff -rq "$work/local/many$count" "$work/local/back-$r-$count" >/dev/null ||
                    { echo "small files differ after the download" >&2; exit 1; }
            fi
        done
        p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
        echo "$way $count small files: ftpvane ${o} ms, ftplib loop ${p} ms, ratio $(ratio "$o" "$p")," \
            "ftpvane $(awk -v a="$o" -v n="$count" 'BEGIN {printf "%.2f", a / n}') ms per file"
    done
done
