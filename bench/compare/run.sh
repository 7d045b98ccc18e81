#!/bin/sh
# Builds and runs the folder comparison benchmark in the given build folder.
set -e
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target bench_compare
exec "$build/bench/compare/bench_compare"
