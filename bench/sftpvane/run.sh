#!/bin/bash
# Benchmark of the SFTP plugin against OpenSSH's sftp on the same loopback
# sshd, in the same run. Whole processes on both sides:
#   listing a folder of 10,000 files: the plugin's list against `sftp -b`
#     with `ls -l`;
#   a 1 GiB download against `sftp -b` with `get`, and a 1 GiB upload
#     against `sftp -b` with `put`;
#   MANY small files (default 2,000) up and down, with the requests the copy
#     engine sends for each, against `sftp -b` with `put` and `get` of the
#     whole folder;
# and the plugin's peak memory (maximum resident set) in each.
# Each time is the median of RUNS runs (default 3); SIZE_MB sets the file.
# Needs root: the server logs a throw-away account in with a password.
#
# What limits one connection: not the pipelining (reads of 512 KiB and of
# 4 MiB per call take the same time) but the one thread of the plugin doing
# all the cryptography. libssh2 1.10 offers only aes-ctr with a separate
# HMAC (no AES-GCM, no chacha20-poly1305, no encrypt-then-MAC), deciphers a
# packet one cipher block per call, and copies each packet several times;
# its process is CPU-bound (user time ~ wall time), where OpenSSH splits the
# work between sftp and ssh and spends about a third of the CPU time even
# on the same aes128-ctr + hmac-sha2-256 suite. So the plugin splits a large
# download or upload into ranges over up to four connections, one thread
# each; the run also times one connection (ZORVIK_BENCH_SFTP_SESSIONS=1) for
# comparison. Where the disk is short, TMPDIR=/dev/shm and SIZE_MB=300.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-3}
size_mb=${SIZE_MB:-1024}
many=${MANY:-2000}
user=zvsftpbench
password="zorvik sftp bench pw"

[ "$(id -u)" = 0 ] || { echo "run as root (a test account is made for the server)" >&2; exit 1; }
cmake --build "$build" --target sftpvane_bench_driver >/dev/null
driver=$(find "$build" -name sftpvane_bench_driver -type f | head -1)
[ -x "$driver" ] || { echo "the SFTP driver was not built in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sftp-bench.XXXXXX")
chmod 755 "$work"
sshd_pid=
cleanup() { [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

id -u "$user" >/dev/null 2>&1 || useradd -M -d /nonexistent -s /usr/sbin/nologin "$user"
echo "$user:$password" | chpasswd
mkdir -p /run/sshd "$work/root/many" "$work/local" "$work/home/.ssh"
python3 -c "
import os
for i in range(10000):
    open(os.path.join('$work/root/many', 'file%05d.txt' % i), 'w').write('x')
"
python3 -c "
import os
d = '$work/local/many'
os.makedirs(d)
for i in range($many):
    open(os.path.join(d, 'f%05d.txt' % i), 'w').write('small file %d\\n' % i)
"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/root/big.bin"
chown -R "$user:$user" "$work/root"

ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"; chmod 644 "$work/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
AuthorizedKeysFile $work/authorized_keys
StrictModes no
AllowUsers $user
Subsystem sftp internal-sftp
UseDNS no
CFG
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" > "$work/home/.ssh/known_hosts"

export HOME=$work/home ZORVIK_BENCH_SFTP_PASSWORD=$password
sftp_b() {
    printf '%s\n' "$1" > "$work/batch"
    sftp -q -b "$work/batch" -P "$port" -i "$work/client_key" -o IdentitiesOnly=yes -o BatchMode=yes \
        -o UserKnownHostsFile="$work/home/.ssh/known_hosts" -o StrictHostKeyChecking=yes "$user@127.0.0.1"
}
now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
time_cmd() { local t0 t1; t0=$(now_ms); "$@" >/dev/null; t1=$(now_ms); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

[ "$("$driver" list "$port" "$user" - "$work/root/many")" = 10000 ] || { echo "the plugin did not list 10,000 files" >&2; exit 1; }
ours=() peer=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd sftp_b "ls -l $work/root/many")")
    ours+=("$(time_cmd "$driver" list "$port" "$user" - "$work/root/many")")
done
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "list 10,000 files: sftpvane ${o} ms, sftp -b ls -l ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.2)"
echo "  peak memory of the plugin while listing: $(peak_kb "$driver" list "$port" "$user" - "$work/root/many") KiB"

ours=() peer=() single=()
for _ in $(seq "$runs"); do
    peer+=("$(time_cmd sftp_b "get $work/root/big.bin $work/local/peer.bin")")
    rm -f "$work/local/peer.bin"
    ours+=("$(time_cmd "$driver" get "$port" "$user" "$work/local/ours.bin" "$work/root/big.bin")")
    single+=("$(ZORVIK_BENCH_SFTP_SESSIONS=1 time_cmd "$driver" get "$port" "$user" "$work/local/one.bin" "$work/root/big.bin")")
done
cmp -s "$work/local/ours.bin" "$work/root/big.bin" || { echo "download differs" >&2; exit 1; }
cmp -s "$work/local/one.bin" "$work/root/big.bin" || { echo "download over one connection differs" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median); s1=$(printf '%s\n' "${single[@]}" | median)
echo "download ${size_mb} MiB: sftpvane ${o} ms, sftp get ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.3)"
echo "  over one connection: sftpvane ${s1} ms, ratio $(ratio "$s1" "$p")"
echo "  peak memory of the plugin while downloading: $(peak_kb "$driver" get "$port" "$user" "$work/local/ours.bin" "$work/root/big.bin") KiB (target < 65536)"

# Only the files a step compares stay on the disk.
rm -f "$work/local/one.bin" "$work/local/ours.bin"
ln "$work/root/big.bin" "$work/local/up.bin"
ours=() peer=() single=()
for r in $(seq "$runs"); do
    peer+=("$(time_cmd sftp_b "put $work/local/up.bin $work/root/up-peer.bin")")
    rm -f "$work/root/up-peer.bin"
    ours+=("$(time_cmd "$driver" put "$port" "$user" "$work/local/up.bin" "$work/root/up-ours.bin")")
    single+=("$(ZORVIK_BENCH_SFTP_SESSIONS=1 time_cmd "$driver" put "$port" "$user" "$work/local/up.bin" "$work/root/up-one.bin")")
done
cmp -s "$work/root/up-ours.bin" "$work/local/up.bin" || { echo "upload differs" >&2; exit 1; }
cmp -s "$work/root/up-one.bin" "$work/local/up.bin" || { echo "upload over one connection differs" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median); s1=$(printf '%s\n' "${single[@]}" | median)
echo "upload ${size_mb} MiB: sftpvane ${o} ms, sftp put ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.1)"
echo "  over one connection: sftpvane ${s1} ms, ratio $(ratio "$s1" "$p")"
echo "  peak memory of the plugin while uploading: $(peak_kb "$driver" put "$port" "$user" "$work/local/up.bin" "$work/root/up-ours.bin") KiB (target < 65536)"
rm -f "$work/local/up.bin" "$work/root/up-ours.bin" "$work/root/up-one.bin"

chmod -R a+rX "$work/local"
ours=() peer=()
for r in $(seq "$runs"); do
    mkdir -p "$work/root/peer-$r"; chown "$user:$user" "$work/root/peer-$r"
    peer+=("$(time_cmd sftp_b "put $work/local/many/* $work/root/peer-$r/")")
    ours+=("$(time_cmd "$driver" up-many "$port" "$user" "$work/local/many" "$work/root/ours-$r")")
done
diff -rq "$work/local/many" "$work/root/ours-1" >/dev/null || { echo "small files differ after the upload" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "up $many small files: sftpvane ${o} ms, sftp put ${p} ms, ratio $(ratio "$o" "$p") (target <= 1.2)"

ours=() peer=()
for r in $(seq "$runs"); do
    mkdir -p "$work/local/peer-back-$r" "$work/local/ours-back-$r"
    peer+=("$(time_cmd sftp_b "get $work/root/ours-1/* $work/local/peer-back-$r/")")
    ours+=("$(time_cmd "$driver" down-many "$port" "$user" "$work/local/ours-back-$r" "$work/root/ours-1")")
done
diff -rq "$work/local/many" "$work/local/ours-back-1" >/dev/null || { echo "small files differ after the download" >&2; exit 1; }
p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
echo "down $many small files: sftpvane ${o} ms, sftp get ${p} ms, ratio $(ratio "$o" "$p")"
