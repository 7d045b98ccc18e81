#!/bin/sh
# Builds and runs the synchronize benchmark in the given build folder; the
# two folders are generated under TMPDIR (or /tmp) and removed afterwards.
set -e
build=${1:?usage: run.sh BUILD_DIR [FILES]}
cmake --build "$build" --target bench_sync
exec "$build/bench/sync/bench_sync" ${2:-200000}
