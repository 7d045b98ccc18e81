#!/bin/sh
# Builds and runs the main window's benchmarks in the given build folder
# (configured with -DZORVIK_BUILD_BENCH=ON); extra arguments go to the program.
set -e
build=${1:?usage: run.sh BUILD_DIR [--entries n] [--runs n] [--dir parent]}
shift
cmake --build "$build" --target bench_ui
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} exec "$build/bench/ui/bench_ui" "$@"
