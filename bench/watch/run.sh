#!/bin/sh
# Runs the watcher benchmark of the window (offscreen) in the given build.
#   bench/watch/run.sh [BUILD_DIR]
set -eu
build=${1:-${ZORVIK_BUILD_DIR:-build}}
bench=$(find "$build" -name watch_bench -type f -perm -u+x | head -n 1)
[ -x "$bench" ] || { echo "watch_bench not built in $build" >&2; exit 1; }
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
exec "$bench"
