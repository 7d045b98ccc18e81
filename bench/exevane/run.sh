#!/usr/bin/env bash
# Executable renderer benchmark: the whole report of a ~100 MB ELF shared
# library of many C++ functions (made here by clang-14 and lld) against
# llvm-readobj-14 --file-headers --sections --symbols on the same file,
# every figure a whole process writing to /dev/null (goal <= 1.5).
# Prints the best and the range of RUNS runs (default 5) of both sides, their
# page faults, and the ratio of the best runs.
# Usage: bench/exevane/run.sh [build dir]   (default: build)
# LIBRARY=<file> measures that file instead of making one; KEEP=1 keeps the
# made library.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${ZORVIK_BUILD_DIR:-$here/../../build}}
runs=${RUNS:-5}
units=${UNITS:-108}
cmake --build "$build" --target exevane_bench_driver >/dev/null
driver=$(find "$build" -name exevane_bench_driver -type f -perm -u+x | head -n1)
for tool in clang-14 ld.lld-14 llvm-readobj-14 python3; do
  command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/exevane-bench.XXXXXX")
library=${LIBRARY:-$work/libbig.so}
[[ -n "${KEEP:-}" ]] || trap 'rm -rf "$work"' EXIT
if [[ -z "${LIBRARY:-}" ]]; then
echo "making the shared library in $work ($units units of 1,000 functions) ..."
python3 - "$work" "$units" <<'PY'
import sys
work, units = sys.argv[1], int(sys.argv[2])
for u in range(units):
    with open(f"{work}/u{u}.cpp", "w") as f:
        f.write(f"namespace bench{u} {{\nstruct Item {{ int a; long b; double c; }};\n")
        for i in range(1000):
            f.write(f"""template <class T> struct Box{i} {{ T v; }};
long work{i}(const Item& it, Box{i}<int> box, int n) {{
  long s = it.b + box.v;
  for (int k = 0; k < n; ++k) {{
    switch ((k + {i}) & 7) {{
      case 0: s += it.a * {i} + k; break;
      case 1: s ^= (s << 3) + {i}; break;
      case 2: s -= static_cast<long>(it.c * k); break;
      case 3: s += s / ({i} + 1); break;
      case 4: s *= 3; break;
      case 5: s += k * k - {i}; break;
      default: s = (s >> 1) + it.a; break;
    }}
  }}
  return s;
}}
""")
        f.write("}\n")
PY
(cd "$work" && ls u*.cpp | xargs -P "${JOBS:-4}" -I{} clang-14 -g -O0 -fPIC -c {} -o {}.o)
clang-14 -shared -fuse-ld=lld -o "$work/libbig.so" "$work"/u*.o
rm -f "$work"/u*.cpp "$work"/u*.o
fi
ls -l "$library" | awk '{printf "library: %.1f MB\n", $5 / 1e6}'

# The library goes into a shared-memory segment once, as the viewer puts it
# there; each timed run is the plugin's part of the exchange.
segment=exevane-bench-$$
"$driver" put "$library" "$segment-in" "$segment-out"
trap '"$driver" drop "$segment-in" "$segment-out"; [[ -n "${KEEP:-}" ]] || rm -rf "$work"' EXIT

python3 - "$runs" "$driver" "$library" "$segment" <<'PY'
import os, resource, subprocess, sys, time
runs, driver, lib, segment = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def measure(cmd):
    times, faults = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
        faults.append(resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before)
    return times, faults

def show(name, times, faults):
    print(f"{name}: best {min(times) * 1000:.0f} ms, range {min(times) * 1000:.0f}-{max(times) * 1000:.0f} ms, "
          f"page faults {min(faults)}-{max(faults)}")

load = os.getloadavg()[0]
ours, our_faults = measure([driver, "render", f"{segment}-in", f"{segment}-out"])
peer, peer_faults = measure(["llvm-readobj-14", "--file-headers", "--sections", "--symbols", lib])
show("ours", ours, our_faults)
show("llvm-readobj-14", peer, peer_faults)
ratio = min(ours) / min(peer)
print(f"ELF report vs llvm-readobj-14: ratio of the best {ratio:.2f}, of the worst {max(ours) / max(peer):.2f} "
      f"(goal <= 1.5; load {load:.1f} before, {os.getloadavg()[0]:.1f} after) " + ("ok" if ratio <= 1.5 else "MISSED"))
sys.exit(0 if ratio <= 1.5 else 1)
PY
