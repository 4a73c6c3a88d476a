#!/usr/bin/env bash
# Keys that change what a paused window shows do so at once, without a
# step: 'm' draws the liquid at its true size and its row (in the overlay,
# or in the panel of a build that has one) says so; 'r' after a run draws
# the new block with its own liquid region, not the region of the pool the
# run left behind.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/overlay.sh"
. "$here/../lib/view.sh"

XVFB_SCREEN=1280x700
start_window_program "$build/brisel" --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"
if has_panel "$build"; then show_panel "$win" 500 500 "$WORK_DIR/start.png"; fi
# A step first: its picture is then the one kept on screen while paused.
xdotool key --window "$win" n 2>/dev/null
wait_for_step "$win" 1 >/dev/null
shoot_still_frame "$win" "$WORK_DIR/start.png"

# 'm': the picture changes, and with it the row of the surface drawn.
key_until_changed "$win" m "$WORK_DIR/start.png" "$WORK_DIR/mass.png"
shoot_still_frame "$win" "$WORK_DIR/mass.png"
convert "$WORK_DIR/start.png" -crop 500x500+0+0 +repage "$WORK_DIR/start-tank.png"
convert "$WORK_DIR/mass.png" -crop 500x500+0+0 +repage "$WORK_DIR/mass-tank.png"
[ "$(scene_difference "$WORK_DIR/start-tank.png" "$WORK_DIR/mass-tank.png" 1)" -gt 100 ] ||
    fail "'m' did not change the picture"
if has_panel "$build"; then
    changed="$(panel_controls_difference "$WORK_DIR/start.png" "$WORK_DIR/mass.png" 500)"
else
    changed="$(row_difference "$WORK_DIR/start.png" "$WORK_DIR/mass.png" 16)"
fi
[ "$changed" -ge 20 ] || fail "'m' while paused changed the picture but not its row ($changed pixels)"
xdotool key --window "$win" m 2>/dev/null

# Run until the block has spread along the floor, pause, and reset.
xdotool key --window "$win" space 2>/dev/null
read -r step file < <(wait_for_step "$win" 250)
xdotool key --window "$win" space 2>/dev/null
read -r step spread < <(save_picture "$win")
convert "$spread" -crop 500x500+0+0 +repage "$WORK_DIR/spread.png"
xdotool key --window "$win" r 2>/dev/null
read -r step reset < <(save_until "$win" 'step == 0')
[ "$step" -eq 0 ] || fail "'r' did not set the scene up again (step $step)"
convert "$reset" -crop 500x500+0+0 +repage "$WORK_DIR/reset.png"
# The region colour, dark blue between the particles' dots.
REGION_FX="r < 0.15 && g > 0.15 && g < 0.25 && b > 0.25 && b < 0.35"
floor="0.4 0.03 0.62 0.08"
block="0.04 0.04 0.26 0.36"
spread_floor="$(domain_share "$WORK_DIR/spread.png" "$floor" "$REGION_FX")"
reset_floor="$(domain_share "$WORK_DIR/reset.png" "$floor" "$REGION_FX")"
reset_block="$(domain_share "$WORK_DIR/reset.png" "$block" "$REGION_FX")"
echo "liquid region on the floor's right: $spread_floor% at step 250+, $reset_floor% after r; in the block after r: $reset_block%"
[ "$spread_floor" -ge 50 ] || fail "the run did not spread the liquid over the floor ($spread_floor%)"
[ "$reset_floor" -le 1 ] || fail "after 'r' the old pool's surface is still drawn ($reset_floor%)"
[ "$reset_block" -ge 50 ] || fail "after 'r' the new block has no liquid region ($reset_block%)"
echo "window paused keys: ok"
