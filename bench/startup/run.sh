#!/usr/bin/env bash
# Start-up benchmark, every figure a whole process against its peer in the
# same run, the two alternating, the median of RUNS runs (default 11):
#   1. the window to its first paint (a folder of 50 files) against a Qt
#      Widgets hello world to its first paint (goal <= 1.1), offscreen and,
#      where Xvfb is installed, on an X server of the script's own (as users
#      meet it: both sides then also pay the connection and the native window),
#      once with the automatic update check due (a first start) and once
#      without it (every start within the check interval): the time from the
#      spawn to the frame on the screen (each program prints when its phases
#      end), beside it the whole process up to its exit, and the median end
#      of each phase of both sides
#   2. unlocking a small 7z with an encrypted header through the 7z plugin
#      (Unlock and List of the root) against 7zz l -p (goal <= 1.2)
#   3. one small entry out of a zip of 1,000 and of 10,000 deflated entries
#      through the zip plugin (the capability query, Stat, DownloadLocal into
#      a fresh file, as the host's temporaries are)
#      against unzip -p of it (goal <= 1.1)
# Beside each ratio: the CPU time of both sides (median; steadier than the
# wall-clock time on a busy machine), the shared libraries each side maps (ldd) and the
# dynamic loader's relocation time (LD_DEBUG=statistics) of one run.
# Usage: bench/startup/run.sh [build dir]   (configured with -DZORVIK_BUILD_BENCH=ON; default: build)
#   PLUGINS=<folder>: the plugin programs to time instead of the build's own
#   (the zipvane and sevenvane of another build, to compare two of them)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${RUNS:-11}
cmake --build "$build" --target bench_startup_hello bench_startup_window zipvane sevenvane \
  zipvane_bench_driver sevenvane_bench_driver >/dev/null
for tool in 7zz zip unzip python3 ldd; do command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }; done
find_one() { find "$build" -name "$1" -type f -perm -u+x | head -n1; }
hello=$(find_one bench_startup_hello)
window=$(find_one bench_startup_window)
zip_driver=$(find_one zipvane_bench_driver)
seven_driver=$(find_one sevenvane_bench_driver)
plugins=${PLUGINS:-$build/app-dir/plugins}

work=$(mktemp -d "${TMPDIR:-/tmp}/startup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The window keeps its configuration, logs and crash folder in this home.
mkdir -p "$work/home" "$work/left" "$work/right" "$work/out"
for i in $(seq 1 50); do echo "file $i" > "$work/left/file$i.txt"; done
mkdir -p "$work/secret"
for i in $(seq 1 20); do head -c 2000 /dev/urandom | base64 > "$work/secret/f$i.txt"; done
(cd "$work" && 7zz a -bd -mx5 -pBench9 -mhe=on secret-he.7z secret >/dev/null)
for n in 1000 10000; do
  mkdir -p "$work/z$n"
  python3 - "$work/z$n" "$n" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"e{i:05d}.txt"), "w") as f:
        f.write(f"entry {i}\n" * 40)
PY
  (cd "$work/z$n" && zip -q -r "$work/z$n.zip" .)
  rm -rf "$work/z$n"
done

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# The X server of the runs on a display: the first free number from 70 on.
display=
if command -v Xvfb >/dev/null; then
  for n in $(seq 70 89); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
fi
if [ -n "$display" ]; then
  Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
fi
python3 - "$runs" "$work" "$hello" "$window" "$zip_driver" "$seven_driver" "$plugins" "$display" <<'PY'
import os, re, resource, statistics, subprocess, sys, time
runs, work, hello, window, zip_driver, seven_driver, plugins, display = int(sys.argv[1]), *sys.argv[2:]
env = dict(os.environ, HOME=f"{work}/home", XDG_CONFIG_HOME=f"{work}/home/.config",
           XDG_DATA_HOME=f"{work}/home/.local/share", XDG_CACHE_HOME=f"{work}/home/.cache",
           XDG_STATE_HOME=f"{work}/home/.local/state")

cpu = {}

started = 0

def once(cmd):
    # "{run}" in an argument becomes the number of the run: a download gets a
    # fresh target each time, as the host's temporaries are (a file written
    # over again costs the file system a flush at its close).
    global started
    started += 1
    argv = [a.replace("{run}", str(started)) for a in cmd]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run(argv, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu.setdefault(tuple(cmd), []).append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return wall

def libraries(exe):
    out = subprocess.run(["ldd", exe], check=True, capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if "=>" in line or line.strip().startswith("/"))

def relocation_ms(cmd):
    r = subprocess.run(cmd, env=dict(env, LD_DEBUG="statistics"), capture_output=True, text=True)
    total = 0.0
    for m in re.finditer(r"time needed for relocation: (\d+) cycles", r.stderr):
        total += int(m.group(1))
    return total

def compare(what, ours_cmd, peer_cmd, goal, ours_exe, peer_exe):
    once(ours_cmd), once(peer_cmd)  # warm the page cache
    ours, peer = [], []
    for _ in range(runs):
        ours.append(once(ours_cmd))
        peer.append(once(peer_cmd))
    o, p = statistics.median(ours), statistics.median(peer)
    oc, pc = statistics.median(cpu[tuple(ours_cmd)]), statistics.median(cpu[tuple(peer_cmd)])
    print(f"{what}: zorvik {o*1000:.1f} ms (range {min(ours)*1000:.1f}-{max(ours)*1000:.1f}), "
          f"peer {p*1000:.1f} ms (range {min(peer)*1000:.1f}-{max(peer)*1000:.1f}), ratio {o/p:.2f} (goal <= {goal}); "
          f"CPU {oc*1000:.1f} vs {pc*1000:.1f} ms (ratio {oc/max(pc, 1e-9):.2f}); "
          f"libraries {libraries(ours_exe)} vs {libraries(peer_exe)}, "
          f"relocation {relocation_ms(ours_cmd)/1e6:.1f} vs {relocation_ms(peer_cmd)/1e6:.1f} Mcycles", flush=True)

def paint_once(cmd, env=env):
    # The spawn to each phase's end (CLOCK_MONOTONIC, as the programs print
    # it) and the whole process.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.clock_gettime(time.CLOCK_MONOTONIC)
    r = subprocess.run(cmd, check=True, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    whole = time.clock_gettime(time.CLOCK_MONOTONIC) - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu.setdefault(tuple(cmd), []).append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    phases = {}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "phase":
            phases[parts[1]] = float(parts[2]) / 1000 - t
    return phases, whole

def compare_paint(what, ours_cmd, peer_cmd, goal, ours_exe, peer_exe, env=env):
    paint_once(ours_cmd, env), paint_once(peer_cmd, env)  # warm the page cache
    sides = {"ours": ([], []), "peer": ([], [])}
    for _ in range(runs):
        for side, cmd in (("ours", ours_cmd), ("peer", peer_cmd)):
            phases, whole = paint_once(cmd, env)
            sides[side][0].append(phases)
            sides[side][1].append(whole)
    def paint(side): return [p["painted"] for p in sides[side][0]]
    o, p = statistics.median(paint("ours")), statistics.median(paint("peer"))
    ow, pw = statistics.median(sides["ours"][1]), statistics.median(sides["peer"][1])
    oc, pc = statistics.median(cpu[tuple(ours_cmd)]), statistics.median(cpu[tuple(peer_cmd)])
    print(f"{what}: zorvik {o*1000:.1f} ms (range {min(paint('ours'))*1000:.1f}-{max(paint('ours'))*1000:.1f}), "
          f"peer {p*1000:.1f} ms (range {min(paint('peer'))*1000:.1f}-{max(paint('peer'))*1000:.1f}), "
          f"ratio {o/p:.2f} (goal <= {goal}); whole process {ow*1000:.1f} vs {pw*1000:.1f} ms (ratio {ow/pw:.2f}); "
          f"CPU {oc*1000:.1f} vs {pc*1000:.1f} ms (ratio {oc/max(pc, 1e-9):.2f}); "
          f"libraries {libraries(ours_exe)} vs {libraries(peer_exe)}, "
          f"relocation {relocation_ms(ours_cmd)/1e6:.1f} vs {relocation_ms(peer_cmd)/1e6:.1f} Mcycles", flush=True)
    for side, name in (("ours", "zorvik"), ("peer", "peer")):
        names = list(sides[side][0][0])
        ends = [statistics.median(p[n] for p in sides[side][0]) * 1000 for n in names]
        print(f"  {name} phases ended at (ms from the spawn): " +
              ", ".join(f"{n} {e:.1f}" for n, e in zip(names, ends)), flush=True)

compare_paint("window to its first paint vs a Qt hello world (update check due)",
              [window, f"{work}/left", f"{work}/right"], [hello], 1.1, window, hello)
compare_paint("window to its first paint vs a Qt hello world (no update check)",
              [window, f"{work}/left", f"{work}/right", "no-check"], [hello], 1.1, window, hello)
if display:
    on_x = dict(env, QT_QPA_PLATFORM="xcb", DISPLAY=display)
    compare_paint(f"the same on an X server (Xvfb {display}, no update check)",
                  [window, f"{work}/left", f"{work}/right", "no-check"], [hello], 1.1, window, hello, on_x)
else:
    print("no Xvfb: the window was not timed on an X server", flush=True)
seven = f"{plugins}/sevenvane"
compare("unlock a 7z with an encrypted header vs 7zz l -p",
        [seven_driver, seven, "unlock", f"{work}/secret-he.7z", "Bench9"],
        ["7zz", "l", "-pBench9", f"{work}/secret-he.7z"], 1.2, seven, subprocess.check_output(["sh", "-c", "command -v 7zz"], text=True).strip())
zipvane = f"{plugins}/zipvane"
unzip = subprocess.check_output(["sh", "-c", "command -v unzip"], text=True).strip()
for n in (1000, 10000):
    archive = f"{work}/z{n}.zip"
    name = f"e{n // 2:05d}.txt"
    compare(f"one entry out of a {n:,}-entry zip vs unzip -p",
            [zip_driver, zipvane, "download", archive, "/" + name, f"{work}/out/{name}.{{run}}"],
            ["unzip", "-p", archive, name], 1.1, zipvane, unzip)
PY
