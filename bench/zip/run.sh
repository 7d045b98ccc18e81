#!/usr/bin/env bash
# Zip plugin benchmark against Info-ZIP unzip, measured in the same run:
#   1. open and list an archive of 100,000 entries (zipvane List vs unzip -Z1)
#   2. copy one 1 GiB deflated entry out (zipvane DownloadLocal vs unzip -p > file)
# Prints the median times and the ratio zipvane/unzip (goals: <= 1.5 and <= 1.1).
# Usage: bench/zip/run.sh [build dir]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${RUNS:-7}
cmake --build "$build" --target zipvane zipvane_bench_driver >/dev/null
zipvane=$build/app-dir/plugins/zipvane
driver=$(find "$build" -name zipvane_bench_driver -type f -perm -u+x | head -n1)
for tool in unzip zip python3; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/zip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making the archives in $work ..."
python3 - "$work/many.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(100000):
        z.writestr(f"file-{i:06d}.txt", b"x")
PY
mkdir -p "$work/src"
head -c $((768 * 1024 * 1024)) /dev/urandom | base64 -w 76 > "$work/src/big.bin"
(cd "$work/src" && zip -q -1 "$work/big.zip" big.bin)
rm -f "$work/src/big.bin"

python3 - "$runs" "$driver" "$zipvane" "$work" <<'PY'
import statistics, subprocess, sys, time
runs, driver, zipvane, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def median_time(cmd, shell=False):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return statistics.median(times)

def report(what, ours, peer, goal):
    ratio = ours / peer
    print(f"{what}: zipvane {ours*1000:.1f} ms, unzip {peer*1000:.1f} ms, ratio {ratio:.2f} (goal <= {goal})")

out = f"{work}/out.bin"
report("list 100,000 entries",
       median_time([driver, zipvane, "list", f"{work}/many.zip"]),
       median_time(f"unzip -Z1 {work}/many.zip > /dev/null", shell=True), 1.5)
report("extract 1 GiB deflated entry",
       median_time([driver, zipvane, "download", f"{work}/big.zip", "/big.bin", out]),
       median_time(f"unzip -p {work}/big.zip big.bin > {out}", shell=True), 1.1)
PY
