#!/usr/bin/env bash
# Zip plugin benchmark against Info-ZIP unzip and 7-Zip, measured in the same
# run, every figure a whole process (start, open, index, the requests, exit)
# against the peer's whole process unless its label says otherwise:
#   1. list every folder of a 50,000-entry zip (201 folders), one List each,
#      against unzip -Z1 of the archive (goal <= 1.2)
#   2. per-folder List cost at 10,000, 100,000 and 1,000,000 entries
#      (request phase only; goal: flat, 1M/10K <= 1.2)
#   3. peak memory of listing every folder of a 1,000,000-entry zip against
#      7zz l of it (goal <= 1.0), and the index's bytes per entry beyond the
#      names (goal <= 120)
#   4. copy 50,000 small files out (DownloadLocal each, then in DownloadBatch
#      requests of 512 files) against unzip -q,
#      and 5,000 against 50,000 to show it is linear (goal <= 1.5)
#   5. copy one 768 MiB deflated entry out against unzip -p (goal <= 1.1)
#   6. take one small entry out of a zip of 1,000, 10,000 and 73,000
#      deflated entries (the capability query, Stat and DownloadLocal, as
#      the host does) against unzip -p of it (goal <= 1.1)
#   7. copy every file out of 5,000 and 50,000 deflated entries: the
#      plugin's own CPU time (decode, checksum, write) against unzip -q's
#      (goal <= 1.1), and the whole copy beside it (one request per file);
#      once as they run, once both pinned to one processor, where the
#      request loop does not poll its socket before it sleeps
#   8. add 100, 1,000 and 5,000 files to an archive of 1,000 entries
#      (AddLocal) against zip -q -r (goal <= 1.1)
# Prints the best of RUNS runs (default 5) of both sides, the range of the
# runs beside each, their ratio, and the load average after the line's runs
# (the machine may be shared).
# Usage: bench/zip/run.sh [build dir]   (default: build)
#   PLUGINS=<folder>: the zipvane to time instead of the build's own
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${RUNS:-5}
cmake --build "$build" --target zipvane zipvane_bench_driver >/dev/null
zipvane=${PLUGINS:-$build/app-dir/plugins}/zipvane
driver=$(find "$build" -name zipvane_bench_driver -type f -perm -u+x | head -n1)
for tool in unzip zip 7zz python3 taskset; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/zip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making the archives in $work ..."
python3 - "$work" <<'PY'
import sys, zipfile
work = sys.argv[1]
def make(path, entries, per_folder):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(entries):
            z.writestr(f"d{i // per_folder:05d}/f{i:07d}.txt", b"x")
make(f"{work}/50k.zip", 50000, 250)
make(f"{work}/5k.zip", 5000, 25)
make(f"{work}/10k.zip", 10000, 250)
make(f"{work}/100k.zip", 100000, 250)
make(f"{work}/1m.zip", 1000000, 250)
with zipfile.ZipFile(f"{work}/empty.zip", "w") as z:
    z.writestr("only.txt", b"x")
def text(i, size):
    line = f"line of entry {i:07d}, some words that repeat in every entry of the archive\n".encode()
    return (line * (size // len(line) + 1))[:size]
def make_deflated(path, entries, size):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(entries):
            z.writestr(f"d{i // 250:05d}/f{i:07d}.txt", text(i, size))
for n, name in ((1000, "1k"), (10000, "10k"), (73000, "73k")):
    make_deflated(f"{work}/one-{name}.zip", n, 300)
make_deflated(f"{work}/x5k.zip", 5000, 2000)
make_deflated(f"{work}/x50k.zip", 50000, 2000)
make_deflated(f"{work}/base.zip", 1000, 2000)
import os
for n in (100, 1000, 5000):
    for i in range(n):
        d = f"{work}/src/add{n}/d{i // 100:03d}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/f{i:05d}.txt", "wb") as f:
            f.write(text(i, 4096))
PY
mkdir -p "$work/src"
head -c $((576 * 1024 * 1024)) /dev/urandom | base64 -w 76 > "$work/src/big.bin"
(cd "$work/src" && zip -q -1 "$work/big.zip" big.bin)
rm -f "$work/src/big.bin"

python3 - "$runs" "$driver" "$zipvane" "$work" <<'PY'
import os, shutil, subprocess, sys, time
runs, driver, zipvane, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def run(cmd, shell=False, before=None):
    """Wall time and peak RSS (KiB) of one whole process."""
    if before: before()
    t = time.perf_counter()
    p = subprocess.Popen(cmd, shell=shell, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - t
    if status != 0: raise SystemExit(f"failed: {cmd}")
    return elapsed, usage.ru_maxrss

spreads = {}

def best(cmd, shell=False, before=None):
    results = [run(cmd, shell, before) for _ in range(runs)]
    fastest = min(r[0] for r in results)
    spreads[fastest] = (fastest, max(r[0] for r in results))
    return fastest, max(r[1] for r in results)

def ms(t):
    lo, hi = spreads.get(t, (t, t))
    return f"{t*1000:.1f} ms ({lo*1000:.1f}-{hi*1000:.1f})"

def load():
    return "load " + " ".join(f"{x:.1f}" for x in os.getloadavg())

def report(what, ours, peer, peer_name, goal):
    print(f"{what}: zipvane {ms(ours)}, {peer_name} {ms(peer)}, ratio {ours/peer:.2f} (goal <= {goal}) [{load()}]")

def fresh(d):
    return lambda: (shutil.rmtree(d, ignore_errors=True), os.makedirs(d))

z50k = f"{work}/50k.zip"
report("list every folder of 50,000 entries (201 List requests)",
       best([driver, zipvane, "list-all", z50k])[0],
       best(f"unzip -Z1 {z50k} > /dev/null", shell=True)[0], "unzip -Z1", 1.2)

costs = {}
for name in ("10k", "100k", "1m"):
    out = subprocess.run([driver, zipvane, "folder-cost", f"{work}/{name}.zip"], capture_output=True, text=True, check=True)
    folders, ns, rss = map(int, out.stdout.split())
    costs[name] = (ns, rss)
    print(f"per-folder List at {name} entries (request phase only): {ns/1000:.1f} us over {folders} folders")
print(f"per-folder cost 1M/10K: ratio {costs['1m'][0]/costs['10k'][0]:.2f} (goal: flat, <= 1.2)")

peer_time, peer_rss = best(["7zz", "l", f"{work}/1m.zip"])
ours_rss = costs["1m"][1]
base_out = subprocess.run([driver, zipvane, "folder-cost", f"{work}/empty.zip"], capture_output=True, text=True, check=True)
base_rss = int(base_out.stdout.split()[2])
names = 4000 * 6 + 1000000 * len("f0000000.txt")
per_entry = ((ours_rss - base_rss) * 1024 - names) / 1000000
print(f"peak memory listing every folder of 1,000,000 entries: zipvane {ours_rss/1024:.1f} MiB, "
      f"7zz l {peer_rss/1024:.1f} MiB, ratio {ours_rss/peer_rss:.2f} (goal <= 1.0)")
print(f"index memory beyond the names: {per_entry:.0f} bytes per entry (goal <= 120)")

out = f"{work}/out"
copy50 = best([driver, zipvane, "copy-all", z50k, out], before=fresh(out))[0]
unzip50 = best(f"unzip -q -o {z50k} -d {out}", shell=True, before=fresh(out))[0]
report("copy 50,000 small files out", copy50, unzip50, "unzip -q", 1.5)
# Each copied file is one request round trip; on a busy machine the wake-up
# of the other side on another processor dominates, so the same pair runs
# pinned to one processor too.
pin = ["taskset", "-c", str(sorted(os.sched_getaffinity(0))[0])]
report("copy 50,000 small files out, both pinned to one processor",
       best(pin + [driver, zipvane, "copy-all", z50k, out], before=fresh(out))[0],
       best(f"{' '.join(pin)} unzip -q -o {z50k} -d {out}", shell=True, before=fresh(out))[0], "unzip -q", 1.5)
report("copy 50,000 small files out in batches of 512 (DownloadBatch)",
       best([driver, zipvane, "copy-batch", z50k, out], before=fresh(out))[0], unzip50, "unzip -q", 1.5)
copy5 = best([driver, zipvane, "copy-all", f"{work}/5k.zip", out], before=fresh(out))[0]
print(f"copy 5,000 against 50,000 small files: {copy5*1000:.1f} ms and {copy50*1000:.1f} ms, "
      f"ratio {copy50/copy5:.1f} (linear: about 10) [{load()}]")

def pair(ours_cmd, peer_cmd, shell_peer=False, before=None):
    """Both sides run alternately; the best of each, and the spreads."""
    ours, peer = [], []
    for _ in range(runs):
        ours.append(run(ours_cmd, False, before)[0])
        peer.append(run(peer_cmd, shell_peer, before)[0])
    spreads[min(ours)] = (min(ours), max(ours))
    spreads[min(peer)] = (min(peer), max(peer))
    return min(ours), min(peer)

for name, count in (("1k", "1,000"), ("10k", "10,000"), ("73k", "73,000")):
    archive = f"{work}/one-{name}.zip"
    ours, peer = pair([driver, zipvane, "download", archive, "/d00002/f0000600.txt", f"{work}/one.txt"],
                      f"unzip -p {archive} d00002/f0000600.txt > {work}/one-peer.txt", shell_peer=True)
    report(f"take one entry out of {count} entries", ours, peer, "unzip -p", 1.1)

cpu_file = f"{work}/plugin-cpu"
def plugin_cpu(archive, prefix):
    """The plugin's own CPU seconds for copying every file out."""
    fresh(out)()
    env = dict(os.environ, ZIPVANE_BENCH_CPU=cpu_file)
    t = time.perf_counter()
    subprocess.run(prefix + [driver, zipvane, "copy-all", archive, out], check=True, env=env)
    wall = time.perf_counter() - t
    with open(cpu_file) as f:
        return int(f.read()) / 1e6, wall
def unzip_cpu(archive, prefix):
    fresh(out)()
    t = time.perf_counter()
    p = subprocess.Popen(prefix + ["unzip", "-q", "-o", archive, "-d", out], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0: raise SystemExit("unzip failed")
    return usage.ru_utime + usage.ru_stime, time.perf_counter() - t
for (name, count), (how, prefix) in [(a, p) for a in (("x5k", "5,000"), ("x50k", "50,000"))
                                     for p in (("", []), (", both pinned to one processor", pin))]:
    archive = f"{work}/{name}.zip"
    ours_cpu, peer_cpu, ours_wall, peer_wall = [], [], [], []
    for _ in range(runs):
        c, w = plugin_cpu(archive, prefix); ours_cpu.append(c); ours_wall.append(w)
        c, w = unzip_cpu(archive, prefix); peer_cpu.append(c); peer_wall.append(w)
    print(f"copy {count} deflated files out{how}, the plugin's own CPU: zipvane {min(ours_cpu)*1000:.1f} ms, "
          f"unzip -q {min(peer_cpu)*1000:.1f} ms, ratio {min(ours_cpu)/min(peer_cpu):.2f} (goal <= 1.1); "
          f"whole copy {min(ours_wall)*1000:.1f} ms against {min(peer_wall)*1000:.1f} ms, "
          f"ratio {min(ours_wall)/min(peer_wall):.2f} [{load()}]")

added = f"{work}/added.zip"
def base_copy():
    shutil.copyfile(f"{work}/base.zip", added)
for n, count in ((100, "100"), (1000, "1,000"), (5000, "5,000")):
    ours, peer = pair([driver, zipvane, "add", added, f"{work}/src/add{n}", f"add{n}"],
                      f"cd {work}/src && zip -q -r {added} add{n}", shell_peer=True, before=base_copy)
    report(f"add {count} files to an archive of 1,000 entries", ours, peer, "zip -q -r", 1.1)

big = f"{work}/big.bin"
report("extract one 768 MiB deflated entry",
       best([driver, zipvane, "download", f"{work}/big.zip", "/big.bin", big])[0],
       best(f"unzip -p {work}/big.zip big.bin > {big}", shell=True)[0], "unzip -p", 1.1)
PY
