#!/usr/bin/env bash
# A second start handed over to the running window against a cold start of
# the window, both whole processes under Xvfb in the same run. The cold start
# is timed from exec to the window being mapped; the hand-over from exec to
# the second process's exit (status 0, after the first answered "OK").
# Usage: run.sh <build folder>
set -euo pipefail
build="${1:?build folder}"
zorvik="$build/app-dir/zorvik"
for tool in Xvfb xdotool; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 2; }; done
tmp="$(mktemp -d)"
display=":$((90 + RANDOM % 9))"
Xvfb "$display" -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
cleanup() { pkill -f "$tmp/fake.AppImage" 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; pkill -P $$ 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
sleep 1
mkdir -p "$tmp/home/.config/zorvik" "$tmp/run"
chmod 700 "$tmp/run"
printf 'single_instance = true\nauto_check_updates = false\n' >"$tmp/home/.config/zorvik/config.toml"
touch "$tmp/fake.AppImage"
export DISPLAY="$display" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" APPIMAGE="$tmp/fake.AppImage"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME ZORVIK_LOG

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

cold=()
for i in 1 2 3 4 5; do
  t0=$(now)
  "$zorvik" >/dev/null 2>&1 &
  pid=$!
  xdotool search --sync --onlyvisible --pid "$pid" --name Zorvik >/dev/null
  t1=$(now)
  cold+=($(( (t1 - t0) / 1000 )))
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -f "$tmp/run/zorvik/instance.sock"
done

"$zorvik" >/dev/null 2>&1 &
first=$!
xdotool search --sync --onlyvisible --pid "$first" --name Zorvik >/dev/null
hand=()
for i in 1 2 3 4 5; do
  t0=$(now)
  "$zorvik" >/dev/null 2>&1
  t1=$(now)
  hand+=($(( (t1 - t0) / 1000 )))
done
kill "$first"; wait "$first" 2>/dev/null || true

c=$(printf '%s\n' "${cold[@]}" | median)
h=$(printf '%s\n' "${hand[@]}" | median)
echo "cold window start (exec to mapped window): ${c} us (median of 5)"
echo "second start handed over (exec to exit 0):  ${h} us (median of 5)"
awk -v h="$h" -v c="$c" 'BEGIN { printf "hand-over / cold start = %.3f (goal <= 0.2)\n", h / c }'
