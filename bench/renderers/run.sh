#!/usr/bin/env bash
# Renderer benchmark against the codec libraries' own tools, same files, same
# run, every figure a whole process:
#   1. decode a 24-megapixel JPEG to RGBA against djpeg -outfile /dev/null
#      (goal <= 1.2)
#   2. decode a 24-megapixel PNG to RGBA against pngtopnm (goal <= 1.2)
#   3. render an SVG of 5,000 elements against rsvg-convert at the same size
#      (goal <= 1.2)
#   4. show the first frame of an animated GIF of 500 frames the way the
#      viewer gets it (the renderer program started, the file's beginning
#      read into its input, the render) against ImageMagick decoding its
#      first frame (goal <= 1.1), for a GIF of few colours (about 5 MB) and
#      one of noise (about 60 MB)
#   5. have the last frame of the same GIFs, every frame at its own size
#      (the first frame, then the batches over the same renderer) against
#      ImageMagick decoding every frame (`convert x.gif -coalesce rgba:-`,
#      under a policy of its own that lets it hold all frames; goal <= 1.1)
# and, for information, what keeping the GIF decoder between batches saves
# (every batch from a renderer started anew, which decodes the frames before
# it again, against the batches over one renderer), and imagevane's whole
# render step (decode, shrink to the 8-megapixel budget, container) of the
# JPEG, the PNG and every frame of the GIF in one answer.
# Prints the best of RUNS runs (default 5) of both sides, taken in turns, and
# their ratio.
# Usage: bench/renderers/run.sh [build dir]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${ZORVIK_BUILD_DIR:-$here/../../build}}
runs=${RUNS:-5}
cmake --build "$build" --target renderers_bench_driver renderers_bench_svg_driver renderers_bench_viewer_driver \
  imagevane >/dev/null
driver=$(find "$build" -name renderers_bench_driver -type f -perm -u+x | head -n1)
svg_driver=$(find "$build" -name renderers_bench_svg_driver -type f -perm -u+x | head -n1)
viewer_driver=$(find "$build" -name renderers_bench_viewer_driver -type f -perm -u+x | head -n1)
imagevane=$(find "$build" -path '*plugins*' -name imagevane -type f -perm -u+x | head -n1)
for tool in convert djpeg pngtopnm rsvg-convert python3; do
  command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/renderers-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making the pictures in $work ..."
convert -size 6000x4000 plasma:fractal -quality 90 "$work/big.jpg"
convert "$work/big.jpg" "$work/big.png"
convert -size 320x240 plasma:fractal +dither -colors 8 -duplicate 499 -delay 4 -loop 0 "$work/anim.gif"
convert -size 480x360 plasma:fractal -duplicate 499 -delay 4 -loop 0 "$work/noise.gif"
python3 - "$work/draw.svg" <<'PY'
import random, sys
random.seed(1)
with open(sys.argv[1], "w") as f:
    f.write("<svg xmlns='http://www.w3.org/2000/svg' width='2000' height='2000'>\n")
    for i in range(5000):
        x, y, r = random.uniform(0, 2000), random.uniform(0, 2000), random.uniform(2, 60)
        f.write(f"<circle cx='{x:.1f}' cy='{y:.1f}' r='{r:.1f}' fill='#{random.randrange(1 << 24):06x}' fill-opacity='0.6'/>\n")
    f.write("</svg>\n")
PY
# ImageMagick's own policy would not hold 500 frames of 480 x 360.
mkdir "$work/magick"
cat >"$work/magick/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="4GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
XML

python3 - "$runs" "$driver" "$svg_driver" "$work" "$viewer_driver" "$imagevane" <<'PY'
import subprocess, sys, time
runs, driver, svg_driver, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
viewer_driver, imagevane = sys.argv[5], sys.argv[6]

def once(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t

def best(cmd):
    return min(once(cmd) for _ in range(runs))

# The two sides take turns, so that a busy moment of the machine falls on both.
def compare(label, ours, peer, goal):
    a = b = float("inf")
    for _ in range(runs):
        a, b = min(a, once(ours)), min(b, once(peer))
    ratio = a / b
    print(f"{label}: ours {a * 1000:.0f} ms, peer {b * 1000:.0f} ms, ratio {ratio:.2f} (goal <= {goal}) "
          + ("ok" if ratio <= goal else "MISSED"))

compare("JPEG 24 MP decode vs djpeg", f"{driver} decode image {work}/big.jpg",
        f"djpeg -outfile /dev/null {work}/big.jpg", 1.2)
compare("PNG 24 MP decode vs pngtopnm", f"{driver} decode image {work}/big.png",
        f"pngtopnm {work}/big.png > /dev/null", 1.2)
compare("SVG 5,000 elements vs rsvg-convert", f"{svg_driver} render svg {work}/draw.svg",
        f"rsvg-convert -w 2000 -h 2000 {work}/draw.svg > /dev/null", 1.2)
for gif, label in (("anim.gif", "5 MB"), ("noise.gif", "60 MB")):
    compare(f"GIF of 500 frames ({label}), first frame vs convert [0]",
            f"{viewer_driver} first {imagevane} {work}/{gif}", f"convert '{work}/{gif}[0]' rgba:/dev/null", 1.1)
    compare(f"GIF of 500 frames ({label}), last frame vs convert -coalesce",
            f"{viewer_driver} last {imagevane} {work}/{gif}",
            f"MAGICK_CONFIGURE_PATH={work}/magick convert '{work}/{gif}' -coalesce rgba:/dev/null", 1.1)
    kept = best(f"{viewer_driver} last {imagevane} {work}/{gif}")
    fresh = best(f"{viewer_driver} fresh {imagevane} {work}/{gif}")
    print(f"GIF of 500 frames ({label}), every batch from a new renderer: {fresh * 1000:.0f} ms, "
          f"{fresh / kept:.2f} times the batches over one renderer ({kept * 1000:.0f} ms)")
djpeg = best(f"djpeg -outfile /dev/null {work}/big.jpg")
for name in ("big.jpg", "big.png", "anim.gif"):
    step = best(f"{driver} render image {work}/{name}")
    extra = f" ({step / djpeg:.2f} of djpeg's full decode)" if name == "big.jpg" else ""
    print(f"imagevane render step of {name}: {step * 1000:.0f} ms{extra}")
PY
