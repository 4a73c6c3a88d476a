#!/usr/bin/env bash
# The control panel in the real window: Tab opens it beside the tank and
# closes it, the tank's pixels staying as they were; 'h' hides the overlay
# text and shows it again; a click on a switch's box does what the
# switch's key does, picture for picture; and a drag that starts on the
# panel never pushes the liquid, even where it goes on over the tank. The
# window starts paused and is stepped by key, so nothing depends on the
# machine's speed.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/overlay.sh"
. "$here/../lib/view.sh"
has_panel "$build" || { echo "this build has no control panel"; exit 77; }

XVFB_SCREEN=1280x700
start_window_program "$build/brisel" --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"
shoot_still_frame "$win" "$WORK_DIR/start.png"
tank="500x500+0+0"
crop() { convert "$1" -crop "$tank" +repage "$2"; }

# Tab: the window widens by the panel, the tank's pixels are the same; Tab
# again: the window is as it was. (The same, that is, but for colours one
# level off: picture_difference.)
show_panel "$win" 500 500 "$WORK_DIR/panel.png"
shoot_still_frame "$win" "$WORK_DIR/panel.png"
crop "$WORK_DIR/panel.png" "$WORK_DIR/panel-tank.png"
[ "$(picture_difference "$WORK_DIR/start.png" "$WORK_DIR/panel-tank.png")" = "0" ] ||
    fail "opening the panel changed the tank's pixels"
xdotool key --window "$win" Tab 2>/dev/null
size=""
for _ in $(seq 1 300); do
    shoot "$win" "$WORK_DIR/closed.png"
    size="$(identify -format '%wx%h' "$WORK_DIR/closed.png")"
    [ "$size" != "500x500" ] || break
    sleep 0.1
done
[ "$size" = "500x500" ] || fail "Tab did not close the panel (the window is $size)"
shoot_still_frame "$win" "$WORK_DIR/closed.png"
[ "$(picture_difference "$WORK_DIR/start.png" "$WORK_DIR/closed.png")" = "0" ] ||
    fail "closing the panel changed the tank's pixels"

# 'h': no text pixels over the tank (pure white, a colour the scene never
# draws); 'h' again: the rows are back, as they were.
white_pixels() { count_pixels "$1" "$tank" "$OVERLAY_FX"; }
[ "$(white_pixels "$WORK_DIR/start.png")" -ge 1000 ] || fail "no overlay text at the start"
key_until_changed "$win" h "$WORK_DIR/start.png" "$WORK_DIR/hidden.png"
shoot_still_frame "$win" "$WORK_DIR/hidden.png"
hidden="$(white_pixels "$WORK_DIR/hidden.png")"
[ "$hidden" -eq 0 ] || fail "'h' left $hidden text pixels over the tank"
[ "$(scene_difference "$WORK_DIR/start.png" "$WORK_DIR/hidden.png" 1)" -eq 0 ] || fail "'h' changed the picture"
key_until_changed "$win" h "$WORK_DIR/hidden.png" "$WORK_DIR/shown.png"
shoot_until_like "$win" "$WORK_DIR/start.png" "$WORK_DIR/shown.png" ||
    fail "'h' again did not bring the overlay back as it was"

# A click on a switch's box: its overlay row changes, and the whole window
# (overlay, box, picture) is then exactly what the key gives. The key
# switches it back and forth: back, the window is as before the click;
# forth, as after it. Boxes at their pixels in the panel (x from 500).
show_panel "$win" 500 500 "$WORK_DIR/panel.png"
boxes=("s 1 518 68" "c 0 660 68" "j 2 518 90" "p 3 660 90")
for entry in "${boxes[@]}"; do
    read -r key row bx by <<<"$entry"
    shoot_still_frame "$win" "$WORK_DIR/before-$key.png"
    xdotool mousemove --window "$win" "$bx" "$by" click 1 2>/dev/null
    for _ in $(seq 1 300); do
        shoot "$win" "$WORK_DIR/click-$key.png"
        [ "$(row_difference "$WORK_DIR/before-$key.png" "$WORK_DIR/click-$key.png" "$row")" -lt 20 ] || break
        sleep 0.1
    done
    [ "$(row_difference "$WORK_DIR/before-$key.png" "$WORK_DIR/click-$key.png" "$row")" -ge 20 ] ||
        fail "a click on the box of '$key' did not change overlay row $row"
    # Away from the box, so that its hover colour does not differ.
    xdotool mousemove --window "$win" 700 480 2>/dev/null
    shoot_still_frame "$win" "$WORK_DIR/click-$key.png"
    key_until_changed "$win" "$key" "$WORK_DIR/click-$key.png" "$WORK_DIR/back-$key.png"
    shoot_until_like "$win" "$WORK_DIR/before-$key.png" "$WORK_DIR/back-$key.png" ||
        fail "'$key' after the click does not give the window as before the click"
    key_until_changed "$win" "$key" "$WORK_DIR/back-$key.png" "$WORK_DIR/key-$key.png"
    shoot_until_like "$win" "$WORK_DIR/click-$key.png" "$WORK_DIR/key-$key.png" ||
        fail "the click on the box of '$key' and the key '$key' give different windows"
done
# Every switch as at the start again (each was switched an odd number of times).
for key in s c j p; do xdotool key --window "$win" "$key" 2>/dev/null; done

# A drag that starts over the panel's plots and goes on over the liquid
# block pushes nothing: the steps after it are those of a run without it.
xdotool mousemove --window "$win" 700 300 mousedown 1 2>/dev/null
for point in "640 320" "560 340" "480 360" "380 380" "280 400" "180 420" "100 440" "60 380" "60 320"; do
    read -r px py <<<"$point"
    xdotool mousemove --window "$win" "$px" "$py" 2>/dev/null
    sleep 0.02
done
xdotool mouseup 1 2>/dev/null
for _ in 1 2 3 4 5 6 7 8; do xdotool key --window "$win" n 2>/dev/null; done
read -r step dragged < <(wait_for_step "$win" 8)
[ "$step" -eq 8 ] || fail "eight presses of n took the program to step $step"
crop "$dragged" "$WORK_DIR/dragged-tank.png"
if "$build/brisel-headless" --help | grep "no picture support" >/dev/null; then
    # Without headless pictures: at least the block has not been thrown up.
    air="$(domain_share "$WORK_DIR/dragged-tank.png" "0.05 0.5 0.25 0.75" "$LIQUID_FX")"
    [ "$air" -le 2 ] || fail "the drag on the panel threw liquid up ($air%)"
else
    mkdir "$WORK_DIR/frames"
    OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --steps 9 --frames "$WORK_DIR/frames" --frame-format bmp \
        --frame-every 1 >/dev/null
    # Colours one level apart are Mesa's rounding (a window against an
    # off-screen picture), not liquid in another place.
    same="$(scene_difference "$WORK_DIR/dragged-tank.png" "$WORK_DIR/frames/frame_000008.bmp" 1)"
    before="$(scene_difference "$WORK_DIR/dragged-tank.png" "$WORK_DIR/frames/frame_000007.bmp" 1)"
    echo "after the drag on the panel and 8 steps the tank differs from the headless steps 7, 8 in $before, $same pixels"
    [ "$same" -ge 0 ] && [ "$same" -le 1250 ] && [ "$before" -ge $(( 4 * same + 20 )) ] ||
        fail "the drag on the panel changed the liquid"
fi
echo "window panel: ok"
