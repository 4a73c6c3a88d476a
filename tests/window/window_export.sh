#!/usr/bin/env bash
# Keys x and v in the real window: x exports the step on screen into the
# folder the program runs in, the very files brisel-headless exports for
# that step of the same run (both on one thread), with the collection
# listing it; v starts a video there and v again ends it, an MP4 of the
# window's size whose frames are the steps nearest to each thirtieth of a
# simulated second since it started, as many as the program says it wrote.
# Exits 77 (skipped) when ffmpeg is missing.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
if ! command -v ffmpeg >/dev/null || ! command -v ffprobe >/dev/null; then
    echo "ffmpeg or ffprobe is missing (Debian: apt-get install ffmpeg); skipped"
    exit 77
fi

start_window_program "$build/brisel" --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"

# Waits (up to 30 s) for line $1 of the program's output that matches the
# pattern $2 (from the start of the line) and prints it.
wait_line() {
    for _ in $(seq 1 300); do
        local line
        line="$(grep "^$2" "$APP_OUT" | sed -n "$1p")"
        if [ -n "$line" ]; then echo "$line"; return 0; fi
        sleep 0.1
    done
    cat "$WORK_DIR/stderr.txt" >&2
    fail "no line '$2 ...' within 30 s"
}

# A few steps, then x: the step exported is the one the program names.
for _ in 1 2 3 4 5 6 7; do xdotool key --window "$win" n 2>/dev/null; done
read -r step _ < <(save_picture "$win")
[ "$step" -ge 1 ] || fail "seven presses of n left the window at step $step"
xdotool key --window "$win" x 2>/dev/null
line="$(wait_line 1 exported)"
exported="$(echo "$line" | sed -n 's/.*(step \([0-9]*\))$/\1/p')"
[ -n "$exported" ] && [ "$exported" -ge "$step" ] || fail "export line: $line (step $step on screen)"
names="particles_$(printf %06d "$exported").vtp grid_$(printf %06d "$exported").vti surface_$(printf %06d "$exported").vtp"
[ "$line" = "exported $names (step $exported)" ] || fail "export line: $line"

mkdir "$WORK_DIR/headless"
OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --steps "$exported" --every "$exported" \
    --export "$WORK_DIR/headless" --export-every "$exported" >/dev/null
for name in $names; do
    cmp -s "$WORK_DIR/$name" "$WORK_DIR/headless/$name" ||
        fail "$name of the window differs from brisel-headless's of step $exported"
done
grep -q "file=\"particles_$(printf %06d "$exported").vtp\"" "$WORK_DIR/brisel.pvd" ||
    fail "the window's brisel.pvd does not list step $exported: $(cat "$WORK_DIR/brisel.pvd")"

# v, a dozen steps, v: the video.
xdotool key --window "$win" v 2>/dev/null
started="$(wait_line 1 recording)"
for _ in $(seq 1 12); do xdotool key --window "$win" n 2>/dev/null; done
save_picture "$win" >/dev/null
xdotool key --window "$win" v 2>/dev/null
saved="$(wait_line 1 'saved [^ ]*\.mp4 ')"
echo "$started; $saved"
file="$(echo "$saved" | sed -n 's/^saved \([^ ]*\) .*/\1/p')"
frames="$(echo "$saved" | sed -n 's/.*(\([0-9]*\) frames, \([0-9]*\) steps from step \([0-9]*\), 500 x 500)$/\1 \2 \3/p')"
read -r count steps first <<<"$frames" || fail "saved line: $saved"
[ "$file" = "brisel_$(printf %06d "$first").mp4" ] || fail "the video is named $file, started at step $first"
[ "$first" -eq "$exported" ] || fail "the video started at step $first, the window was at $exported"
# Frame k shows the step nearest to k/30 s at 6 ms a step: 0, 6, 11, 17, ...
expected=0
while [ $(( (1000 * expected + 90) / 180 )) -le "$steps" ]; do expected=$((expected + 1)); done
[ "$steps" -ge 6 ] && [ "$count" -eq "$expected" ] ||
    fail "$count frames for $steps steps, expected $expected (and at least 6 steps)"
probe="$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames,r_frame_rate -of csv=p=0 "$WORK_DIR/$file")"
[ "$probe" = "h264,500,500,30/1,$count" ] || fail "ffprobe says $probe of $file"
echo "window export and video: ok (step $exported exported; $count frames of $steps steps)"
