#!/bin/sh
# Builds and runs the main window's benchmarks in the given build folder
# (configured with -DZORVIK_BUILD_BENCH=ON); extra arguments go to the program.
set -e
build=${1:?usage: run.sh BUILD_DIR [--entries n] [--runs n] [--dir parent]}
shift
cmake --build "$build" --target bench_ui bench_ui_bulk bench_first_paint bench_listing_memory
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
"$build/bench/ui/bench_ui" "$@"
# A 200 000-entry folder to the window's first paint, whole process, against find.
"$build/bench/ui/bench_first_paint"
# The memory per entry of that folder open in the window, against ls -l and find.
"$build/bench/ui/bench_listing_memory"
# Copy, delete and trash of 20 000 files through the window against cp, rm and mv.
exec "$build/bench/ui/bench_ui_bulk"
