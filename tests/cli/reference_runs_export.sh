#!/usr/bin/env bash
# Exports and videos leave the simulation as it is: the reference runs give
# their committed figures with every tenth step exported (VTK, the format
# that reads the most of the state) and, where the build draws pictures and
# ffmpeg is there, with a video of the run as well.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
options=(--export "$work/%n" --export-every 10)
if ! "$build/brisel-headless" --help | grep -q "no picture support" && command -v ffmpeg >/dev/null; then
    options+=(--video "$work/%n.mp4")
else
    echo "no picture support or no ffmpeg: the runs are checked without a video"
fi
bash "$here/reference_runs.sh" "$build" check "${options[@]}"
# The exports and videos were made: one step in ten of every run.
for folder in "$work"/*/; do
    name="$(basename "$folder")"
    last="$(grep "^$name|" "$here/../reference/runs.txt" | sed -n 's/.*--steps \([0-9]*\).*/\1/p')"
    count="$(ls "$folder" | grep -c '^particles_.*\.vtp$')"
    [ "$count" -eq $(( last / 10 )) ] || { echo "FAIL: $name exported $count steps of $last" >&2; exit 1; }
    if [[ " ${options[*]} " == *" --video "* ]]; then
        [ -s "$work/$name.mp4" ] || { echo "FAIL: no video of $name" >&2; exit 1; }
    fi
done
echo "reference runs with exports$([[ " ${options[*]} " == *" --video "* ]] && echo " and videos"): all equal"
