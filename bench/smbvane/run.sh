#!/bin/bash
# Benchmark of the SMB plugin against smbclient on the same private loopback
# Samba server, in the same run. Whole processes on both sides:
#   listing a share of 10,000 files: the plugin's list against `smbclient -c ls`;
#   a 1 GiB download and a 1 GiB upload against `smbclient -c get/put`;
#   the peak memory of every transfer process;
#   MANY small files (default 2,000) up and down, with the requests the copy
#     engine sends for each, against smbclient `mput`/`mget` with prompt off.
# A large download or upload goes as ranges over up to four connections,
# each in a child process (libsmbclient keeps one read or write in flight per
# connection, where smbclient pipelines several); the run also times one
# connection (ZORVIK_BENCH_SMB_SESSIONS=1) for comparison. Where the disk is
# short, TMPDIR=/dev/shm and SIZE_MB=300.
# Each time is the median of RUNS runs (default 3); SIZE_MB sets the file.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-3}
size_mb=${SIZE_MB:-1024}
many=${MANY:-2000}

[ -x /usr/sbin/smbd ] || { echo "smbd is not installed (package samba)" >&2; exit 1; }
cmake --build "$build" --target smbvane_bench_driver >/dev/null
driver=$(find "$build" -name smbvane_bench_driver -type f | head -1)
[ -x "$driver" ] || { echo "the SMB driver was not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/smb-bench.XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work"/state/{lock,private,cache,pid,state,ncalrpc,bind-dns} "$work/share/many" "$work/local"
python3 -c "
import os
for i in range(10000):
    open(os.path.join('$work/share/many', 'file%05d.txt' % i), 'w').write('x')
"
python3 -c "
import os
d = '$work/local/many'
os.makedirs(d)
for i in range($many):
    open(os.path.join(d, 'f%05d.txt' % i), 'w').write('small file %d\\n' % i)
"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/share/big.bin"
ln "$work/share/big.bin" "$work/local/up.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=$(id -un)
password=bench-pass
st=$work/state
cat > "$work/smb.conf" <<CONF
[global]
  server role = standalone server
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  lock directory = $st/lock
  state directory = $st/state
  cache directory = $st/cache
  private dir = $st/private
  pid directory = $st/pid
  ncalrpc dir = $st/ncalrpc
  binddns dir = $st/bind-dns
  passdb backend = tdbsam:$st/private/passdb.tdb
  log file = $st/log.%m
  log level = 0
  username map = $work/usermap
  map to guest = never
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
[bench]
  path = $work/share
  read only = no
CONF
echo "$user = bench" > "$work/usermap"
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$work/smb.conf" -a -s "$user" >/dev/null
printf 'username = bench\npassword = %s\n' "$password" > "$work/auth"
printf '[global]\n  client min protocol = SMB2_02\n  client signing = required\n' > "$work/client.conf"

setsid /usr/libexec/samba/samba-dcerpcd --libexec-rpcds -F --no-process-group -s "$work/smb.conf" </dev/null >/dev/null 2>&1 &
pids+=($!)
setsid /usr/sbin/smbd -F --no-process-group -s "$work/smb.conf" </dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do smbclient -p "$port" -A "$work/auth" -s "$work/client.conf" //127.0.0.1/bench -c ls >/dev/null 2>&1 && break; sleep 0.05; done

smbc_cmd=(smbclient -p "$port" -A "$work/auth" -s "$work/client.conf" //127.0.0.1/bench)
smbc() { "${smbc_cmd[@]}" "$@"; }
export ZORVIK_BENCH_SMB_PASSWORD=$password

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null 2>&1; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
peak_mb() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.1f", $1 / 1024}'; }

ours=() peer=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd smbc -c 'ls many\*')")
    ours+=("$(time_cmd "$driver" list "$port" bench - /bench/many)")
done
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "list 10,000 files: smbvane ${o} ms, smbclient -c ls ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.2)"

ours=() peer=() single=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd smbc -c "get big.bin $work/local/peer.bin")")
    rm -f "$work/local/peer.bin"
    ours+=("$(time_cmd "$driver" get "$port" bench "$work/local/ours.bin" /bench/big.bin)")
    single+=("$(ZORVIK_BENCH_SMB_SESSIONS=1 time_cmd "$driver" get "$port" bench "$work/local/one.bin" /bench/big.bin)")
done
cmp -s "$work/local/ours.bin" "$work/share/big.bin" || { echo "download differs" >&2; exit 1; }
cmp -s "$work/local/one.bin" "$work/share/big.bin" || { echo "download over one connection differs" >&2; exit 1; }
rm -f "$work/local/one.bin"
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median); s1=$(printf '%s\n' "${single[@]}" | median)
echo "download ${size_mb} MiB: smbvane ${o} ms, smbclient get ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.1)"
echo "  over one connection: smbvane ${s1} ms, ratio $(ratio "$s1" "$p")"
mo=$(peak_mb "$driver" get "$port" bench "$work/local/ours.bin" /bench/big.bin)
mp=$(peak_mb "${smbc_cmd[@]}" -c "get big.bin $work/local/peer.bin")
rm -f "$work/local/peer.bin" "$work/local/ours.bin"
echo "download peak memory: smbvane ${mo} MB, smbclient ${mp} MB (target < 64 MB)"

ours=() peer=() single=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd smbc -c "put $work/local/up.bin up-peer.bin")")
    rm -f "$work/share/up-peer.bin"
    ours+=("$(time_cmd "$driver" put "$port" bench "$work/local/up.bin" /bench/up-ours.bin)")
    single+=("$(ZORVIK_BENCH_SMB_SESSIONS=1 time_cmd "$driver" put "$port" bench "$work/local/up.bin" /bench/up-one.bin)")
done
cmp -s "$work/share/up-ours.bin" "$work/local/up.bin" || { echo "upload differs" >&2; exit 1; }
cmp -s "$work/share/up-one.bin" "$work/local/up.bin" || { echo "upload over one connection differs" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median); s1=$(printf '%s\n' "${single[@]}" | median)
echo "upload ${size_mb} MiB: smbvane ${o} ms, smbclient put ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.1)"
echo "  over one connection: smbvane ${s1} ms, ratio $(ratio "$s1" "$p")"
mo=$(peak_mb "$driver" put "$port" bench "$work/local/up.bin" /bench/up-ours.bin)
mp=$(peak_mb "${smbc_cmd[@]}" -c "put $work/local/up.bin up-peer.bin")
rm -f "$work/share/up-peer.bin" "$work/share/up-ours.bin" "$work/share/up-one.bin" "$work/local/up.bin"
echo "upload peak memory: smbvane ${mo} MB, smbclient ${mp} MB (target < 64 MB)"

ours=() peer=()
for r in $(seq "$runs"); do
    mkdir -p "$work/share/peer-$r"
    peer+=("$(cd "$work/local/many" && time_cmd smbc -c "prompt off; cd peer-$r; mput *")")
    ours+=("$(time_cmd "$driver" up-many "$port" bench "$work/local/many" "/bench/ours-$r")")
done
diff -rq "$work/local/many" "$work/share/ours-1" >/dev/null || { echo "small files differ after the upload" >&2; exit 1; }
diff -rq "$work/local/many" "$work/share/peer-1" >/dev/null || { echo "smbclient's mput did not upload the files" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "up $many small files: smbvane ${o} ms, smbclient mput ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.2)"

ours=() peer=()
for r in $(seq "$runs"); do
    mkdir -p "$work/local/peer-back-$r" "$work/local/ours-back-$r"
    peer+=("$(cd "$work/local/peer-back-$r" && time_cmd smbc -c "prompt off; cd ours-1; mget *")")
    ours+=("$(time_cmd "$driver" down-many "$port" bench "$work/local/ours-back-$r" /bench/ours-1)")
done
diff -rq "$work/local/many" "$work/local/ours-back-1" >/dev/null || { echo "small files differ after the download" >&2; exit 1; }
diff -rq "$work/local/many" "$work/local/peer-back-1" >/dev/null || { echo "smbclient's mget did not download the files" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "down $many small files: smbvane ${o} ms, smbclient mget ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.2)"
