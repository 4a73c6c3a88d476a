#!/usr/bin/env bash
# The panel's physics section in the real window: values typed into its
# sliders (Ctrl+click turns one into a text field) and a click on its box
# are what the simulation steps with, as if given on the command line; a
# typed value beyond a slider's range is clamped to it, and one that is not
# a number (0 times infinity) leaves the value as it was. Each field is
# compared with that of a window started with the expected values, and the
# twentieth step with the picture of a headless run given them. Every wait
# is for a picture to show something and the steps are the program's own
# count, so nothing depends on the machine's speed.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
has_panel "$build" || { echo "this build has no control panel"; exit 77; }

# What the fields must hold after the typing below, as options of the
# reference window and of the headless run.
expected=(--gravity 0,-20 --flip 1 --cfl 4 --volume-correction on --viscosity 1 --surface-tension 0)

# The fields of the physics section once it is open, in window pixels (the
# panel from x 500): "NAME X Y WIDTH", the field's middle and its width.
# The gravity row holds two fields, x at the left and y at the right.
fields=("gravity-x 558 283 104" "gravity-y 664 283 104" "flip 610 306 210" "cfl 610 329 210"
        "volume 517 352 20" "viscosity 610 375 210" "tension 610 398 210")
field() { # field NAME: prints "X Y WIDTH"
    local entry
    for entry in "${fields[@]}"; do
        [ "${entry%% *}" != "$1" ] || { echo "${entry#* }"; return 0; }
    done
    fail "no field $1"
}
# Pixels that differ between field NAME $3 of pictures $1 and $2.
field_difference() {
    local x y width
    read -r x y width < <(field "$3")
    local box="${width}x19+$(( x - width / 2 ))+$(( y - 9 ))"
    convert "$1" -crop "$box" +repage "$1.$3.png"
    convert "$2" -crop "$box" +repage "$2.$3.png"
    picture_difference "$1.$3.png" "$2.$3.png"
}
# Where the pointer rests between actions, away from every field.
rest() { xdotool mousemove --window "$1" 700 480 2>/dev/null; }

# Opens the panel and its physics section in window $1; the picture into $2.
open_physics() {
    shoot_first_frame "$1" "$2"
    show_panel "$1" 500 500 "$2"
    shoot_still_frame "$1" "$2.closed.png"
    xdotool mousemove --window "$1" 540 261 click 1 2>/dev/null
    for _ in $(seq 1 300); do
        shoot "$1" "$2"
        # The section's last field is drawn where the plots were.
        [ "$(field_difference "$2.closed.png" "$2" tension)" = "0" ] || break
        sleep 0.1
    done
    [ "$(field_difference "$2.closed.png" "$2" tension)" != "0" ] || fail "the physics section did not open"
    rest "$1"
    shoot_still_frame "$1" "$2"
}

# The reference: a window started with the expected values.
XVFB_SCREEN=1280x700
start_window_program "$build/brisel" --paused "${expected[@]}"
program="$(cd "$build" && pwd)/brisel"
open_physics "$WIN" "$WORK_DIR/reference.png"
kill "$APP_PID" 2>/dev/null || true
wait "$APP_PID" 2>/dev/null || true

# The window the values are typed into, from the scene's own.
APP_OUT="$WORK_DIR/typed.txt"
: >"$APP_OUT"
launch_in_display "$APP_OUT" env OMP_NUM_THREADS=1 "$program" --paused
win="$WIN"
open_physics "$win" "$WORK_DIR/start.png"

# Waits (up to 30 s) until field $1 of the window looks as the reference's.
wait_field() {
    for _ in $(seq 1 300); do
        shoot "$win" "$WORK_DIR/now.png"
        [ "$(field_difference "$WORK_DIR/reference.png" "$WORK_DIR/now.png" "$1")" != "0" ] || return 0
        sleep 0.1
    done
    return 1
}

# Whether field $1 of the window is a text field being typed into: its text
# starts at its left edge, where a slider's value, drawn in its middle,
# never reaches (the slider's grab is blue, not the text's white).
field_is_text() {
    local x y width
    read -r x y width < <(field "$1")
    shoot "$win" "$WORK_DIR/typing.png"
    [ "$(count_pixels "$WORK_DIR/typing.png" "20x15+$(( x - width / 2 + 2 ))+$(( y - 7 ))" \
        "r > 0.75 && g > 0.75 && b > 0.75")" -ge 10 ]
}

# type_into FIELD TEXT: Ctrl+click on the slider, waits until it has become
# a text field, types TEXT and Enter, and waits until the field shows what
# the reference's does.
type_into() {
    local x y width
    read -r x y width < <(field "$1")
    xdotool mousemove --window "$win" "$x" "$y" keydown ctrl click 1 keyup ctrl 2>/dev/null
    local opened=no
    for _ in $(seq 1 300); do
        if field_is_text "$1"; then opened=yes; break; fi
        sleep 0.1
    done
    [ "$opened" = yes ] || fail "Ctrl+click on the $1 slider did not make it a field to type into"
    xdotool type --window "$win" -- "$2" 2>/dev/null
    xdotool key --window "$win" Return 2>/dev/null
    rest "$win"
    wait_field "$1" || fail "typed '$2' into $1, the field does not show what a window given ${expected[*]} shows"
}

# The scene's gravity x is 0: times infinity, not a number, which leaves it.
type_into gravity-x '*1e999'
# In range: taken as typed.
type_into gravity-y -20
# Beyond the ends: clamped to them (FLIP share 0 to 1, CFL 0 to 4, viscosity
# 0 to 1, a typed infinity included, surface tension from 0).
type_into flip 7
type_into cfl 9
type_into viscosity 1e999
type_into tension -1
# The box, by a click.
read -r x y _ < <(field volume)
xdotool mousemove --window "$win" "$x" "$y" click 1 2>/dev/null
rest "$win"
wait_field volume || fail "a click on the volume correction box did not switch it on"
# Every field as the reference's, once more together.
shoot_still_frame "$win" "$WORK_DIR/typed.png"
for entry in "${fields[@]}"; do
    name="${entry%% *}"
    [ "$(field_difference "$WORK_DIR/reference.png" "$WORK_DIR/typed.png" "$name")" = "0" ] ||
        fail "the $name field does not show what a window given ${expected[*]} shows"
done

# The simulation steps with them: twenty steps are the headless run's given
# the expected values, and far from the run with the scene's own.
for _ in $(seq 1 20); do xdotool key --window "$win" n 2>/dev/null; done
read -r step stepped < <(wait_for_step "$win" 20)
[ "$step" -eq 20 ] || fail "twenty presses of n took the program to step $step"
convert "$stepped" -crop 500x500+0+0 +repage "$WORK_DIR/stepped-tank.png"
if "$build/brisel-headless" --help | grep "no picture support" >/dev/null; then
    echo "brisel-headless has no picture support: the steps are not compared"
else
    OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --steps 20 "${expected[@]}" --frames "$WORK_DIR/given" \
        --frame-format bmp --frame-every 20 >/dev/null
    OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --steps 20 --frames "$WORK_DIR/scene" \
        --frame-format bmp --frame-every 20 >/dev/null
    # Colours one level apart are Mesa's rounding, not the liquid elsewhere.
    same="$(scene_difference "$WORK_DIR/stepped-tank.png" "$WORK_DIR/given/frame_000020.bmp" 1)"
    apart="$(scene_difference "$WORK_DIR/stepped-tank.png" "$WORK_DIR/scene/frame_000020.bmp" 1)"
    echo "at step 20 the tank differs from the headless run given the values in $same pixels, from the scene's own in $apart"
    [ "$same" -ge 0 ] && [ "$same" -le 1250 ] && [ "$apart" -ge $(( 4 * same + 20 )) ] ||
        fail "the simulation does not step with the values the panel shows"
fi
echo "window panel physics: ok"
