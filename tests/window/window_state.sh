#!/usr/bin/env bash
# Saved states in the window: 'k' saves the simulation as brisel_NNNNNN.state
# (the step, six digits) in the folder the program runs in; that state is
# the one-thread headless run's at that step, and goes on as it does. A
# window started with --load-state opens at the saved step and steps on to
# the picture the saving window showed for the next step; 'r' sets up the
# saved scene again.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"

# The rows without the step_ms column, which no two runs share.
timeless() { cut -d, -f1-10,12- "$@"; }

# Waits (up to 30 s) for the APP_OUT line that says state $1 was saved.
wait_saved_state() {
    for _ in $(seq 1 300); do
        if grep -q -x "saved $1 (step $2)" "$APP_OUT"; then return 0; fi
        sleep 0.1
    done
    fail "no 'saved $1 (step $2)' within 30 s of pressing k: $(cat "$APP_OUT")"
}

start_window_program "$build/brisel" --paused --scene drop
win="$WIN"
program="$(cd "$build" && pwd)/brisel"
shoot_first_frame "$win" "$WORK_DIR/start.png"
xdotool key --window "$win" n n n n n 2>/dev/null
read -r step file < <(wait_for_step "$win" 5)
[ "$step" -eq 5 ] || fail "five presses of n took the program to step $step"
xdotool key --window "$win" k 2>/dev/null
wait_saved_state brisel_000005.state 5
state="$WORK_DIR/brisel_000005.state"
[ -s "$state" ] || fail "no $state"

# The window's state is the headless run's, and goes on as it does.
OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --scene drop --steps 15 --every 1 >"$WORK_DIR/whole.csv"
OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --load-state "$state" --steps 10 --every 1 >"$WORK_DIR/rest.csv" ||
    fail "the window's state does not load"
cmp -s <(timeless "$WORK_DIR/whole.csv" | tail -n 11) <(timeless "$WORK_DIR/rest.csv" | tail -n 11) ||
    fail "the window's state of step 5 goes on otherwise than the headless run: $(diff <(timeless "$WORK_DIR/whole.csv" | tail -n 11) <(timeless "$WORK_DIR/rest.csv" | tail -n 11) | head -n 4 | tr '\n' ' ')"

# The picture of the next step, in the window that saved the state.
shoot "$win" "$WORK_DIR/at5.png"
key_until_changed "$win" n "$WORK_DIR/at5.png" "$WORK_DIR/first6.png"
shoot_still_frame "$win" "$WORK_DIR/first6.png"
kill "$APP_PID" 2>/dev/null || true
wait "$APP_PID" 2>/dev/null || true

# A window of the saved state: at step 5, and its step 6 is the one above.
APP_OUT="$WORK_DIR/loaded.txt"
: >"$APP_OUT"
launch_in_display "$APP_OUT" env OMP_NUM_THREADS=1 "$program" --paused --load-state "$state"
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/loaded5.png"
shoot_still_frame "$win" "$WORK_DIR/loaded5.png"
read -r step file < <(save_picture "$win")
[ "$step" -eq 5 ] || fail "the window of the state of step 5 is at step $step"
key_until_changed "$win" n "$WORK_DIR/loaded5.png" "$WORK_DIR/loaded6.png"
shoot_still_frame "$win" "$WORK_DIR/loaded6.png"
read -r step file < <(save_picture "$win")
[ "$step" -eq 6 ] || fail "n took the loaded window to step $step, not 6"
same="$(scene_difference "$WORK_DIR/first6.png" "$WORK_DIR/loaded6.png")"
apart="$(scene_difference "$WORK_DIR/at5.png" "$WORK_DIR/loaded6.png")"
echo "step 6 of the loaded window differs from the saving window's step 6 in $same pixels, from its step 5 in $apart"
# At most 0.5% of the picture (the first pictures a fresh GL context draws
# may round some colours differently), and clearly closer than a step away.
[ "$same" -ge 0 ] && [ "$same" -le 1250 ] || fail "the loaded window's step 6 is not the saving window's"
[ "$apart" -ge $(( 4 * same + 20 )) ] || fail "step 6 is not told apart from step 5"

# 'r' sets up the saved scene (the drop) from its start.
xdotool key --window "$win" r 2>/dev/null
read -r step file < <(save_until "$win" 'step == 0')
[ "$step" -eq 0 ] || fail "r did not set the scene up again (step $step)"
xdotool key --window "$win" k 2>/dev/null
wait_saved_state brisel_000000.state 0
OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --scene drop --steps 0 >"$WORK_DIR/set-up.csv"
OMP_NUM_THREADS=1 "$build/brisel-headless" --threads 1 --load-state "$WORK_DIR/brisel_000000.state" --steps 0 \
    >"$WORK_DIR/reset.csv"
cmp -s <(timeless "$WORK_DIR/set-up.csv") <(timeless "$WORK_DIR/reset.csv") ||
    fail "after r the window's state is not the drop as set up: $(tail -n 1 "$WORK_DIR/reset.csv")"
echo "window states: ok"
