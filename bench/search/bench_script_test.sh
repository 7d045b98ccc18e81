#!/usr/bin/env bash
# scripts/bench against a made-up bench folder: every script runs by its own
# interpreter line, with or without its executable bit, the others still run
# after one fails, and the exit status tells that one failed.
set -euo pipefail
source_root="${1:?usage: bench_script_test.sh SOURCE_ROOT}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bench/py" "$work/bench/pyplain" "$work/bench/broken" "$work/bench/sh"
cp "$source_root/scripts/bench" "$work/scripts/bench"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/bootstrap"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/build"
chmod +x "$work/scripts/"*
printf '#!/usr/bin/env python3\nimport sys\nprint("python", len(sys.argv) - 1)\n' >"$work/bench/py/run"
chmod +x "$work/bench/py/run"
printf '#!/usr/bin/env python3\nprint("plain python")\n' >"$work/bench/pyplain/run"
printf '#!/usr/bin/env python3\nimport sys\nsys.exit(4)\n' >"$work/bench/broken/run"
chmod +x "$work/bench/broken/run"
printf 'echo shell\n' >"$work/bench/sh/run.sh"

fail() { echo "FAIL: $*"; echo "$out"; exit 1; }

status=0
out="$("$work/scripts/bench" 2>&1)" || status=$?
[[ $status -ne 0 ]] || fail "a failed benchmark must fail the run"
grep -q '^python 1$' <<<"$out" || fail "python script with its build folder"
grep -q '^plain python$' <<<"$out" || fail "script without executable bit"
grep -q '^shell$' <<<"$out" || fail "shell script after a failed one"
grep -q '^benchmarks failed: broken$' <<<"$out" || fail "failure summary"

status=0
out="$("$work/scripts/bench" py sh 2>&1)" || status=$?
[[ $status -eq 0 ]] || fail "passing benchmarks must pass"

status=0
out="$("$work/scripts/bench" nosuch 2>&1)" || status=$?
[[ $status -ne 0 ]] || fail "an unknown benchmark name must fail"
echo ok
