#!/bin/sh
# Builds and runs the search dialog benchmark in the given build folder.
# ZORVIK_BENCH_FILES sets the number of files (default 500000).
set -e
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target bench_search_dialog zorvik_search
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
exec "$build/bench/search_dialog/bench_search_dialog" "$build/app-dir"
