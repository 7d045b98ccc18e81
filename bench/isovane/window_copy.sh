#!/usr/bin/env bash
# F5 of a whole folder out of an archive in the real window, against the
# archive tool extracting the same folder, alternating, RUNS runs (default 3):
#   bench/isovane/window_copy.sh <build folder> <shots folder>
# The window runs under the X display DISPLAY (default :97, which must be
# running: e.g. `Xvfb :97 -screen 0 1400x900x24`) with a home of its own. The
# left panel shows the archive's folder; End, Enter opens the archive, End
# picks its last entry, F5 and Enter copy it into the right panel's folder.
# Timed from the Enter that starts the copy until every file is there; each
# copy is compared with the tool's by `diff -r`. Screenshots of the copy
# dialog and of the finished job go to the shots folder. Parts:
#   - ISO: `include` (/usr/include) out of `xorriso -as mkisofs -R -J`, against
#     `xorriso -osirrox on -extract`
#   - RAR: `top` (10,000 stored entries from rar_bench_maker), against `bsdtar -xf`
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shots=$(mkdir -p "${2:?shots folder}" && cd "$2" && pwd)
runs=${RUNS:-3}
export DISPLAY=${DISPLAY:-:97}
app="$build/app-dir/AppRun"
maker=$(find "$build" -name rar_bench_maker -type f | head -1)
for tool in xdotool import xorriso bsdtar; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }; done
[ -x "$app" ] && [ -x "$maker" ] || { echo "build the program and rar_bench_maker in $build" >&2; exit 2; }
xdotool getdisplaygeometry >/dev/null || { echo "no X display at $DISPLAY" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/window-copy.XXXXXX")
# The window of a copy that failed half-way is ended here.
cleanup() { [ -s "$work/app.pid" ] && kill "$(cat "$work/app.pid")" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
time_cmd() { local t0; t0=$(now_ms); "$@" >/dev/null 2>&1; echo $(( $(now_ms) - t0 )); }

# window_copy <archive> <files wanted> <label> <run>: prints the copy's milliseconds.
window_copy() {
    local archive=$1 want=$2 label=$3 run=$4 t="$work/window"
    rm -rf "$t"
    mkdir -p "$t/home/.config/zorvik" "$t/run" "$t/src" "$t/out"
    chmod 700 "$t/run"
    ln "$archive" "$t/src/$(basename "$archive")"
    printf 'auto_check_updates = false\nleft_tabs = ["%s"]\nright_tabs = ["%s"]\n' "$t/src" "$t/out" \
        > "$t/home/.config/zorvik/config.toml"
    HOME="$t/home" XDG_RUNTIME_DIR="$t/run" XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_STATE_HOME= \
        "$app" > "$t/app.log" 2>&1 &
    local pid=$!
    echo "$pid" > "$work/app.pid"
    local wid
    wid=$(xdotool search --sync --onlyvisible --pid "$pid" --name Zorvik | head -1)
    xdotool windowfocus --sync "$wid" 2>/dev/null || true
    sleep 1.5
    xdotool key End; sleep 0.3; xdotool key Return; sleep 1.5
    xdotool key End; sleep 0.5; xdotool key F5; sleep 1
    [ "$run" = 1 ] && import -window root "$shots/$label-dialog.png"
    local t0 n=0
    t0=$(now_ms)
    xdotool key Return
    while [ "$n" -lt "$want" ] && [ $(( $(now_ms) - t0 )) -lt 300000 ]; do
        n=$(find "$t/out" -type f | wc -l)
        sleep 0.01
    done
    local took=$(( $(now_ms) - t0 ))
    [ "$n" -ge "$want" ] || { echo "$label: only $n of $want files after 300 s" >&2; exit 1; }
    sleep 1
    [ "$run" = 1 ] && import -window root "$shots/$label-done.png"
    kill "$pid"; wait "$pid" 2>/dev/null || true
    : > "$work/app.pid"
    echo "$took"
}

report() {
    local label=$1 peer_name=$2; shift 2
    local p o
    p=$(printf '%s\n' "${peer[@]}" | median); o=$(printf '%s\n' "${ours[@]}" | median)
    echo "$label: window F5 ${o} ms (${ours[*]}), $peer_name ${p} ms (${peer[*]}), ratio" \
         "$(awk -v a="$o" -v b="$p" 'BEGIN {printf "%.2f", a / b}') (goal <= 1.20)"
}

# ISO: /usr/include.
xorriso -as mkisofs -quiet -R -J -graft-points -o "$work/x.iso" include=/usr/include 2>/dev/null
files=$(find /usr/include -type f | wc -l)
peer=() ours=()
for run in $(seq "$runs"); do
    rm -rf "$work/peer"
    peer+=("$(time_cmd xorriso -osirrox on -indev "$work/x.iso" -extract /include "$work/peer")")
    ours+=("$(window_copy "$work/x.iso" "$files" iso "$run")")
    diff -r --no-dereference "$work/window/out/include" "$work/peer" || { echo "the ISO copy differs" >&2; exit 1; }
done
report "ISO include ($files files)" "xorriso -extract"
rm -rf "$work/x.iso" "$work/peer"

# RAR: 10,000 stored entries in `top`.
archive=$("$maker" "$work/t" 10000 5 top)
peer=() ours=()
for run in $(seq "$runs"); do
    rm -rf "$work/peer"; mkdir "$work/peer"
    peer+=("$(time_cmd bsdtar -xf "$archive" -C "$work/peer")")
    ours+=("$(window_copy "$archive" 10000 rar "$run")")
    diff -r "$work/window/out/top" "$work/peer/top" || { echo "the RAR copy differs" >&2; exit 1; }
done
report "RAR top (10000 files)" "bsdtar -xf"
