#!/usr/bin/env bash
# A 100 MiB update downloaded and verified (SHA-256 and Ed25519) from a
# loopback HTTPS server, against `curl -s -o` of the same address plus
# `sha256sum`, whole processes in the same run. Usage: run.sh <build folder>
set -euo pipefail
build="${1:?build folder}"
driver="$build/bench/update/update_bench_driver"
[[ -x "$driver" ]] || { echo "build with -DZORVIK_BUILD_BENCH=ON first"; exit 2; }
tmp="$(mktemp -d)"
cleanup() { [[ -n "${server:-}" ]] && kill "$server" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
cd "$tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=BenchCA \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout srv.key -out srv.csr 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" >ext.cnf
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out srv.pem 2>/dev/null
mkdir www
head -c $((100 * 1024 * 1024)) /dev/urandom >www/Zorvik.AppImage
sha256sum www/Zorvik.AppImage | cut -d' ' -f1 >digest.hex
xxd -r -p digest.hex >digest.bin
openssl genpkey -algorithm ed25519 -out sign.key 2>/dev/null
openssl pkeyutl -sign -inkey sign.key -rawin -in digest.bin -out sig.bin
signature="$(base64 -w0 sig.bin)"
pubhex="$(openssl pkey -in sign.key -pubout -outform DER | tail -c 32 | xxd -p -c 64)"
cat >serve.py <<'PY'
import http.server, ssl, sys, os
os.chdir(sys.argv[1] + "/www")
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1] + "/srv.pem", sys.argv[1] + "/srv.key")
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
exec 3< <(python3 serve.py "$tmp")
server=$!
read -r port <&3
url="https://127.0.0.1:$port/Zorvik.AppImage"
touch app.AppImage
export APPIMAGE="$tmp/app.AppImage"
now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=(); peer=()
for i in 1 2 3 4 5; do
  t0=$(now); "$driver" ca.pem "$url" "$(cat digest.hex)" "$signature" "$pubhex" $((100 * 1024 * 1024)); t1=$(now)
  ours+=($(( (t1 - t0) / 1000000 )))
  t0=$(now); curl -s --cacert ca.pem -o peer.bin "$url" && sha256sum peer.bin >/dev/null; t1=$(now)
  peer+=($(( (t1 - t0) / 1000000 )))
done
o=$(printf '%s\n' "${ours[@]}" | median); p=$(printf '%s\n' "${peer[@]}" | median)
echo "update download + SHA-256 + Ed25519 (whole process): ${o} ms (median of 5)"
echo "curl -s -o + sha256sum (whole processes):          ${p} ms (median of 5)"
awk -v o="$o" -v p="$p" 'BEGIN { printf "update / curl+sha256sum = %.3f (goal <= 1.2)\n", o / p }'
