#!/usr/bin/env bash
# --compare splitting in the real window: two tanks side by side, labelled,
# the switch on at the left and off at the right; a drag in one half
# pushes both at the same place, and after the throw the left half seeds
# (orange particles) while the right half does not. The window starts
# paused and is stepped with 'n', so nothing depends on the machine's speed.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"

# Wide enough for the two 500 x 500 halves at the window's position.
XVFB_SCREEN=1280x700
start_window_program "$build/brisel" --compare splitting --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"
size="$(identify -format '%wx%h' "$WORK_DIR/start.png")"
[ "$size" = "1000x500" ] || fail "the compare window is $size, not 1000x500"

# Both halves show the tank: wall colours along the bottom ring of each
# square, and the liquid block's particles at the lower left of each.
for half in 0 500; do
    walls="$(count_pixels "$WORK_DIR/start.png" 400x6+$((half + 50))+490 "r > 0.2 && g > 0.1 && b < 0.5 && r > b")"
    [ "$walls" -ge 1200 ] || fail "no wall ring at the bottom of the half at x = $half ($walls pixels)"
    liquid="$(count_pixels "$WORK_DIR/start.png" 130x180+$((half + 18))+300 "b > 0.6 && b > r + 0.2")"
    [ "$liquid" -ge 1000 ] || fail "no liquid block in the half at x = $half ($liquid pixels)"
done
# Each half is labelled: white text near its top right corner.
for half in 0 500; do
    text="$(count_pixels "$WORK_DIR/start.png" 120x20+$((half + 350))+15 "r > 0.9 && g > 0.9 && b > 0.9")"
    [ "$text" -ge 20 ] || fail "no label over the half at x = $half"
done

# A quick flick upwards through the left block (domain (0.15, 0.08) to
# (0.15, 0.3)): the push of the last motion event acts on both worlds at
# the next step.
to_px() { python3 -c "m = 0.5 / 40; print(int(($1 + m) / (1 + 2 * m) * 500))"; }
x="$(to_px 0.15)"
y0=$((500 - $(to_px 0.08)))
y1=$((500 - $(to_px 0.3)))
xdotool mousemove --window "$win" "$x" "$y0" mousedown 1
for y in $(seq "$y0" -25 "$y1"); do xdotool mousemove --window "$win" "$x" "$y"; done
xdotool mouseup 1
for _ in $(seq 1 60); do xdotool key --window "$win" n 2>/dev/null; done
read -r step file < <(wait_for_step "$win" 60)
[ "$step" -eq 60 ] || fail "sixty presses of n took the program to step $step"
# The seeded particles' colour (light orange, alpha 0.8 over the dark
# picture): red well above blue.
orange="r > 0.6 && g > 0.4 && g < 0.75 && b > 0.25 && b < 0.55"
left="$(count_pixels "$file" 500x500+0+0 "$orange")"
right="$(count_pixels "$file" 500x500+500+0 "$orange")"
echo "after the throw: $left orange pixels at the left (splitting on), $right at the right (off)"
[ "$left" -ge 20 ] || fail "the left half did not seed after the throw ($left orange pixels)"
[ "$right" -eq 0 ] || fail "the right half, splitting off, shows $right orange pixels"
# The push reached the right half too: its liquid was thrown up out of the
# block as well (liquid colours above the block's top, y > 0.45).
thrown="$(count_pixels "$file" 450x200+520+40 "b > r && b > 0.3")"
[ "$thrown" -ge 50 ] || fail "the right half was not pushed ($thrown liquid pixels above the block)"
# 's', the compared switch's key, changes nothing: its overlay row stays.
shoot "$win" "$WORK_DIR/before-s.png"
xdotool key --window "$win" s 2>/dev/null
read -r step file2 < <(save_picture "$win")
[ "$(compare -metric AE "$WORK_DIR/before-s.png" "$file2" null: 2>&1 || true)" = "0" ] ||
    fail "the compared switch's key changed the picture"
stop_xserver
echo "window compare: ok"
