#!/usr/bin/env bash
# Pause and single steps in the real window: started with --paused it
# shows the scene as set up and keeps the very same picture; 'n' advances
# exactly one step, and that picture is the headless picture of the step;
# a switch key redraws the overlay over the same picture; space runs and
# pauses again; 'f' saves exactly what the window shows.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"

start_window_program "$build/brisel" --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"
shoot_still_frame "$win" "$WORK_DIR/start.png"

# Paused frames are identical over a second, and no step has been taken.
sleep 1
shoot "$win" "$WORK_DIR/start-later.png"
[ "$(compare -metric AE "$WORK_DIR/start.png" "$WORK_DIR/start-later.png" null: 2>&1 || true)" = "0" ] ||
    fail "the paused picture changed within a second"
read -r step file < <(save_picture "$win")
[ "$step" -eq 0 ] || fail "paused at start, yet the program is at step $step"
[ "$(identify -format '%wx%h' "$file")" = "500x500" ] || fail "the saved picture is not 500x500"

# 'n': one step, and the picture is that step's. The first pictures a
# fresh GL context draws may round some colours one level differently
# (Mesa's software renderer), so the picture compared with the headless one
# is that of the second step.
# The first step draws before it moves anything, so its picture may be
# the scene as paused at the start: wait for the step itself.
xdotool key --window "$win" n 2>/dev/null
wait_for_step "$win" 1 >/dev/null
shoot_still_frame "$win" "$WORK_DIR/step1.png"
sleep 1
shoot "$win" "$WORK_DIR/step1-later.png"
[ "$(compare -metric AE "$WORK_DIR/step1.png" "$WORK_DIR/step1-later.png" null: 2>&1 || true)" = "0" ] ||
    fail "the picture changed within a second after n"
read -r step file < <(save_picture "$win")
[ "$step" -eq 1 ] || fail "n took the program to step $step, not 1"
key_until_changed "$win" n "$WORK_DIR/step1.png" "$WORK_DIR/step2.png"
read -r step file < <(save_picture "$win")
[ "$step" -eq 2 ] || fail "a second n took the program to step $step, not 2"

if "$build/brisel-headless" --help | grep "no picture support" >/dev/null; then
    echo "no headless pictures in this build: the comparison with them is skipped"
else
    mkdir "$WORK_DIR/frames"
    OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --steps 3 --frames "$WORK_DIR/frames" --frame-format bmp --frame-every 1 \
        >/dev/null
    before="$(scene_difference "$WORK_DIR/step2.png" "$WORK_DIR/frames/frame_000001.bmp")"
    same="$(scene_difference "$WORK_DIR/step2.png" "$WORK_DIR/frames/frame_000002.bmp")"
    after="$(scene_difference "$WORK_DIR/step2.png" "$WORK_DIR/frames/frame_000003.bmp")"
    echo "after two n the window differs from the headless pictures of steps 1, 2, 3 in $before, $same, $after pixels"
    # At most 0.5% of the picture, and clearly closer than the steps around.
    [ "$same" -ge 0 ] && [ "$same" -le 1250 ] || fail "the window after two n is not the headless step 2"
    [ "$before" -ge $(( 4 * same + 20 )) ] && [ "$after" -ge $(( 4 * same + 20 )) ] ||
        fail "step 2 is not told apart from steps 1 and 3"
fi

# Several presses, several steps: exactly one each.
xdotool key --window "$win" n n n 2>/dev/null
read -r step file < <(wait_for_step "$win" 5)
[ "$step" -eq 5 ] || fail "three more presses of n took the program to step $step, not 5"
shoot "$win" "$WORK_DIR/step5.png"
[ "$(compare -metric AE "$file" "$WORK_DIR/step5.png" null: 2>&1 || true)" = "0" ] ||
    fail "the saved picture is not the picture on screen"

# A switch key while paused redraws its overlay row over the same picture.
shoot "$win" "$WORK_DIR/before-c.png"
key_until_changed "$win" c "$WORK_DIR/before-c.png" "$WORK_DIR/after-c.png"
moved="$(scene_difference "$WORK_DIR/before-c.png" "$WORK_DIR/after-c.png")"
[ "$moved" -eq 0 ] || fail "'c' while paused changed $moved pixels of the picture"
xdotool key --window "$win" c 2>/dev/null

# Space runs the simulation on and pauses it again; the paused picture
# then stays, and so does the step.
xdotool key --window "$win" space 2>/dev/null
read -r running file < <(save_until "$win" 'step > 30')
[ "$running" -gt 30 ] || fail "space did not resume the simulation (step $running)"
xdotool key --window "$win" space 2>/dev/null
read -r paused file < <(save_picture "$win")
shoot_still_frame "$win" "$WORK_DIR/paused.png"
sleep 1
shoot "$win" "$WORK_DIR/paused-later.png"
read -r later file < <(save_picture "$win")
[ "$later" -eq "$paused" ] || fail "paused at step $paused, yet at step $later a second later"
[ "$(compare -metric AE "$WORK_DIR/paused.png" "$WORK_DIR/paused-later.png" null: 2>&1 || true)" = "0" ] ||
    fail "the paused picture changed within a second"
[ "$(scene_difference "$file" "$WORK_DIR/paused.png")" -eq 0 ] || fail "the saved picture is not the one on screen"
echo "window pause: ok (ran to step $running, paused at $paused)"
