#!/bin/sh
# Builds and runs the viewer benchmark in the given build folder (configured
# with -DZORVIK_BUILD_BENCH=ON); extra arguments go to the program
# (--dir for the folder of the large files, --big-gib and --find-gib sizes).
set -e
build=${1:?usage: run.sh BUILD_DIR [--dir folder] [--big-gib n] [--find-gib n]}
shift
cmake --build "$build" --target bench_viewer
QT_QPA_PLATFORM=offscreen exec "$build/bench/viewer/bench_viewer" "$@"
