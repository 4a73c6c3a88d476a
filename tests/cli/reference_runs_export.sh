#!/usr/bin/env bash
# Exports and videos leave the simulation as it is: the reference runs give
# their committed figures with every tenth step exported (VTK, the format
# that reads the most of the state) and, where the build draws pictures and
# ffmpeg is there, with a video of the run as well.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
options=(--export "$work/%n" --export-every 10)
video=no
if ! "$build/brisel-headless" --help | grep "no picture support" >/dev/null && command -v ffmpeg >/dev/null; then
    options+=(--video "$work/%n.mp4")
    video=yes
else
    echo "no picture support or no ffmpeg: the runs are checked without a video"
fi
bash "$here/reference_runs.sh" "$build" check "${options[@]}" || fail "the reference runs with exports differ"
# The exports and videos were made: one step in ten of every run.
while IFS='|' read -r name run; do
    case "$name" in ''|'#'*) continue ;; esac
    last="$(echo "$run" | sed -n 's/.*--steps \([0-9]*\).*/\1/p')"
    count="$(find "$work/$name" -name 'particles_*.vtp' | wc -l)"
    [ "$count" -eq $(( last / 10 )) ] || fail "$name exported $count steps of $last"
    if [ "$video" = yes ] && [ ! -s "$work/$name.mp4" ]; then fail "no video of $name"; fi
done <"$here/../reference/runs.txt"
finish "reference runs with exports (video: $video): all equal"
