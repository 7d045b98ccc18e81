#!/bin/sh
# Screenshots of the main window under Xvfb at 1280x800, light and dark:
#   screenshots.sh <ui_screenshot program> <output folder>
# Writes window-light.png and window-dark.png and fails when one is blank.
# Exits 77 (skipped) when Xvfb is not installed.
set -eu
prog=${1:?usage: screenshots.sh PROGRAM OUT_DIR}
out=${2:?usage: screenshots.sh PROGRAM OUT_DIR}
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: skipping the screenshots"
  exit 77
fi
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for theme in light dark; do
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" "$prog" "$theme" "$out/window-$theme.png"
done
echo "screenshots in $out"
