#!/bin/sh
# Builds and runs the LocalVfs listing benchmark in the given build folder
# (configured with -DZORVIK_BUILD_BENCH=ON); extra arguments go to the program.
set -e
build=${1:?usage: run.sh BUILD_DIR [--sizes a,b,c] [--runs n] [--dir parent]}
shift
cmake --build "$build" --target bench_local_vfs
exec "$build/bench/local_vfs/bench_local_vfs" "$@"
