#!/bin/sh
# Builds and runs the multi-rename plan benchmark in the given build folder.
set -e
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target bench_multi_rename
exec "$build/bench/multi_rename/bench_multi_rename"
