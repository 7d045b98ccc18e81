#!/usr/bin/env bash
# 7z plugin benchmark against 7zz, whole process against whole process, the
# same files in the same run:
#   1. open and list a 50,000-entry archive (sevenvane List of every folder vs 7zz l), and the peak memory of it
#   2. the last file of a 1 GiB solid LZMA2 block out (DownloadLocal vs 7zz e -so -mmt1)
#   3. ten files of that block in stored order and in reverse stored order against 7zz x -mmt1
#      of the whole block
#   4. packing a 500 MB tree at Normal (Pack level 2 vs 7zz a -mx5, the same thread count)
#   5. unlocking an encrypted archive with a 200 MB solid block, header encrypted and not
#      (Unlock and List of the root vs 7zz l -p)
#   6. a whole folder out of a solid and a one-block-per-file 7z of a real tree (/usr/share/doc,
#      then with /usr/share/man: about 6,000 and 28,000 files), the way the host's copy engine asks
#      (breadth first, files in DownloadBatch requests of up to 512 into temporaries, each given its
#      mode and time and renamed as it is told done), and file by file (Stat and DownloadLocal each),
#      against 7zz x -mmt1 and 7zz x with its threads
# Prints the median times and the ratios sevenvane/7zz (goals: <= 1.0, <= 1.2, <= 1.2, < 100 MB, <= 1.2,
# <= 1.2 against -mmt1 and <= 1.5 against threads).
# Usage: bench/sevenvane/run.sh [build dir]   (default: build)
# ONLY=folders runs the whole-folder copies (6) alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${RUNS:-5}
cmake --build "$build" --target sevenvane sevenvane_bench_driver >/dev/null
sevenvane=$build/app-dir/plugins/sevenvane
driver=$(find "$build" -name sevenvane_bench_driver -type f -perm -u+x | head -n1)
for tool in 7zz python3; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
threads=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/7z-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making the archives in $work ..."
only=${ONLY:-}
if [[ "$only" != folders ]]; then
python3 - "$work/many" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(50):
    os.makedirs(f"{root}/dir-{d:02d}")
    for i in range(1000):
        with open(f"{root}/dir-{d:02d}/file-{i:04d}.txt", "w") as f:
            f.write("x")
PY
(cd "$work" && 7zz a -bd -mx1 many.7z many >/dev/null)
rm -rf "$work/many"
mkdir -p "$work/solid"
# 1 GiB that compresses like text: base64 of random bytes.
for i in $(seq -w 1 10); do head -c $((80 * 1024 * 1024)) /dev/urandom | base64 -w 76 > "$work/solid/part-$i.txt"; done
# One solid block for the whole gigabyte: 7-Zip's default block limit at
# -mx1 would split it into one block per file.
(cd "$work" && 7zz a -bd -m0=LZMA2 -mx1 -ms=1000f16g -mqs=off solid.7z solid >/dev/null)
blocks=$(7zz l -slt "$work/solid.7z" | awk -F' = ' '/^Blocks = /{print $2}')
[[ "$blocks" == 1 ]] || { echo "expected one solid block, 7zz made $blocks"; exit 1; }
rm -rf "$work/solid"
stored=$(7zz l -slt "$work/solid.7z" | awk -F' = ' '/^Path = solid\//{print $2}')
last=$(echo "$stored" | tail -n1)
mkdir -p "$work/secret"
for i in $(seq 1 4); do head -c $((40 * 1024 * 1024)) /dev/urandom | base64 -w 76 > "$work/secret/part-$i.txt"; done
(cd "$work" && 7zz a -bd -mx1 -pBench9 -mhe=on secret-he.7z secret >/dev/null &&
  7zz a -bd -mx1 -pBench9 -mhe=off secret.7z secret >/dev/null)
rm -rf "$work/secret"
mkdir -p "$work/tree"
for i in $(seq 1 40); do mkdir -p "$work/tree/d$((i % 8))"; head -c $((9 * 1024 * 1024)) /dev/urandom | base64 -w 76 > "$work/tree/d$((i % 8))/f$i.txt"; done
for i in $(seq 1 2000); do head -c 4096 /dev/urandom | base64 > "$work/tree/d$((i % 8))/small$i.txt"; done
fi
for t in doc man; do [[ -d /usr/share/$t ]] || { echo "/usr/share/$t is needed"; exit 1; }; done
(cd /usr/share && 7zz a -bd "$work/doc-solid.7z" doc >/dev/null && 7zz a -bd -ms=off "$work/doc-flat.7z" doc >/dev/null &&
  7zz a -bd "$work/docman-solid.7z" doc man >/dev/null && 7zz a -bd -ms=off "$work/docman-flat.7z" doc man >/dev/null)

python3 - "$runs" "$driver" "$sevenvane" "$work" "${last:-}" "$threads" "$only" ${stored:-} <<'PY'
import os, resource, statistics, subprocess, sys, time
runs, driver, sevenvane, work, last, threads = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
only, stored = sys.argv[7], sys.argv[8:]

def median_time(cmd, shell=False, before=None):
    times = []
    for _ in range(runs):
        if before: before()
        t = time.perf_counter()
        subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return statistics.median(times)

def report(what, ours, peer, goal):
    print(f"{what}: sevenvane {ours*1000:.1f} ms, 7zz {peer*1000:.1f} ms, ratio {ours/peer:.2f} (goal <= {goal})")

out = f"{work}/out"
os.makedirs(out, exist_ok=True)
def empty_out():
    subprocess.run(["rm", "-rf", out], check=True)
    os.makedirs(out)
if only != "folders":
    report("open and list 50,000 entries",
           median_time([driver, sevenvane, "list", f"{work}/many.7z"]),
           median_time(["7zz", "l", f"{work}/many.7z"]), 1.0)
    # Peak memory of the listing (the largest of the processes started since).
    subprocess.run([driver, sevenvane, "list", f"{work}/many.7z"], check=True)
    print(f"peak memory of listing 50,000 entries: {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024:.1f} MB (goal < 100 MB; includes 7zz l if larger)")

    last_ours = median_time([driver, sevenvane, "download", f"{work}/solid.7z", out, "/" + last])
    last_peer = median_time(f"7zz e -so -mmt1 {work}/solid.7z {last} > {out}/peer.bin", shell=True)
    report("last file of a 1 GiB solid LZMA2 block", last_ours, last_peer, 1.2)
    # The ten files in stored order and in the reverse (each block part is
    # decoded once, the files it passes kept for the requests to come), against
    # 7zz x -mmt1 of the whole block.
    peer_all = median_time(f"7zz x -y -bd -mmt1 -o{out} {work}/solid.7z >/dev/null", shell=True, before=empty_out)
    report("ten files of the block in stored order",
           median_time([driver, sevenvane, "download", f"{work}/solid.7z", out] + ["/" + s for s in stored], before=empty_out),
           peer_all, 1.2)
    report("ten files of the block in reverse stored order",
           median_time([driver, sevenvane, "download", f"{work}/solid.7z", out] + ["/" + s for s in reversed(stored)],
                       before=empty_out),
           peer_all, 1.2)

    for name, label in (("secret-he.7z", "encrypted header"), ("secret.7z", "plain header")):
        report(f"unlock a 200 MB encrypted solid block ({label})",
               median_time([driver, sevenvane, "unlock", f"{work}/{name}", "Bench9"]),
               median_time(["7zz", "l", "-pBench9", f"{work}/{name}"]), 1.2)

# Whole folders out, small to large; the target is emptied before each run.
tree_runs = min(runs, 3)
for name, label in (("doc", "/usr/share/doc"), ("docman", "/usr/share/doc and man")):
    for kind in ("solid", "flat"):
        archive = f"{work}/{name}-{kind}.7z"
        def timed(cmd, shell=False):
            times = []
            for _ in range(tree_runs):
                empty_out()
                t = time.perf_counter()
                subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL)
                times.append(time.perf_counter() - t)
            return statistics.median(times)
        batches = timed([driver, sevenvane, "batch", archive, out])
        per_file = timed([driver, sevenvane, "copy", archive, out])
        one = timed(f"7zz x -y -bd -mmt1 -o{out} {archive} >/dev/null", shell=True)
        many = timed(f"7zz x -y -bd -o{out} {archive} >/dev/null", shell=True)
        what = f"whole folder out of {label} ({'solid' if kind == 'solid' else 'one block per file'})"
        report(what + " in batches vs -mmt1", batches, one, 1.2)
        report(what + " in batches vs threads", batches, many, 1.5)
        report(what + " file by file vs -mmt1", per_file, one, 1.2)
empty_out()

if only != "folders":
    def clean():
        for f in ("ours.7z", "peer.7z"):
            try: os.remove(f"{work}/{f}")
            except FileNotFoundError: pass
    report(f"pack a 500 MB tree at Normal ({threads} threads)",
           median_time([driver, sevenvane, "pack", f"{work}/ours.7z", "2", f"{work}/tree"], before=clean),
           median_time(f"cd {work} && 7zz a -bd -mx5 -mmt{threads} peer.7z tree", shell=True, before=clean), 1.2)
PY
