#!/usr/bin/env bash
# Real-time pacing: with --realtime the window never runs ahead of the wall
# clock, so the block still stands during the first 0.2 s of wall time, and
# it has collapsed once 1.5 s of simulated time have passed. Every check
# uses the step the program reports when it saves a picture ('f') against
# the wall time the test has measured, which can only be longer than the
# program's own: nothing depends on how fast the machine is. 't' switches
# the pacing off and on again, and its overlay row follows.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/view.sh"
. "$here/../lib/overlay.sh"

dt=0.006
# The dam breaks at its top right corner first: at 0.2 s of simulated time
# the corner has run out to the right, but the block's left part still
# stands 0.3 high (`column` full); by 1.5 s the liquid has left the block's
# top (`top`).
column="0.05 0.25 0.15 0.3"
top="0.05 0.3 0.25 0.37"
now() { date +%s.%N; }
# Simulated time of step $1 is at most the wall time $2 - $3: never ahead.
not_ahead() {
    awk -v s="$1" -v a="$2" -v b="$3" -v dt="$dt" 'BEGIN { exit !(s * dt <= b - a) }'
}

# The block by single steps: it still stands at step 33 (0.2 s).
# Room beside the window for the panel, which shows the pacing state.
XVFB_SCREEN=1280x700
start_window_program "$build/brisel" --realtime --paused
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/start.png"
xdotool key --window "$win" n 2>/dev/null
read -r step file < <(wait_for_step "$win" 1)
standing_top="$(domain_share "$file" "$top" "$LIQUID_FX")"
for _ in $(seq 2 33); do xdotool key --window "$win" n 2>/dev/null; done
read -r step file < <(wait_for_step "$win" 33)
[ "$step" -eq 33 ] || fail "33 presses of n took the program to step $step"
column_33="$(domain_share "$file" "$column" "$LIQUID_FX")"
[ "$column_33" -ge 90 ] || fail "the block no longer stands at 0.2 s ($column_33% of its left part)"

# Paced from a reset: space resumes at wall time `begin` or later.
begin="$(now)"
xdotool key --window "$win" r space 2>/dev/null
first=""
last=0
standing_seen=0
while :; do
    read -r step file < <(save_picture "$win")
    seen="$(now)"
    not_ahead "$step" "$begin" "$seen" || fail "step $step shown within $(awk -v a="$begin" -v b="$seen" 'BEGIN { print b - a }') s of wall time: ahead of the clock"
    [ "$step" -ge "$last" ] || fail "the step went back from $last to $step"
    last="$step"
    [ -n "$first" ] || first="$step"
    if [ "$step" -le 33 ]; then
        share="$(domain_share "$file" "$column" "$LIQUID_FX")"
        [ "$share" -ge 90 ] || fail "the block fell by step $step ($share% of its left part)"
        standing_seen=$((standing_seen + 1))
    fi
    [ "$step" -lt 250 ] || break
    awk -v a="$begin" -v b="$seen" 'BEGIN { exit !(b - a < 120) }' || fail "not at 1.5 s of simulated time after 120 s"
    sleep 0.05
done
collapsed_top="$(domain_share "$file" "$top" "$LIQUID_FX")"
took="$(awk -v a="$begin" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')"
echo "paced: first picture at step $first, $standing_seen pictures of the standing block;" \
     "step $step (1.5 s simulated) reached after $took s of wall time; block top $standing_top% -> $collapsed_top%"
[ "$collapsed_top" -le $(( standing_top - 50 )) ] || fail "the block has not collapsed by 1.5 s ($collapsed_top%)"
if awk -v t="$took" 'BEGIN { exit !(t > 3) }'; then
    echo "note: this machine ran slower than real time (it steps as fast as it can then)"
fi

# 't' switches the pacing off: its row changes, and the simulation then
# runs unpaced; 't' again brings the pacing back.
# The pacing state is shown by row 12 of the overlay, or by the panel's
# real-time box in a build with the panel.
pacing_difference() {
    if has_panel "$build"; then panel_controls_difference "$1" "$2" 500; else row_difference "$1" "$2" 12; fi
}
if has_panel "$build"; then show_panel "$win" 500 500 "$WORK_DIR/panel.png"; fi
shoot "$win" "$WORK_DIR/paced.png"
xdotool key --window "$win" t 2>/dev/null
read -r step unpaced < <(save_picture "$win")
changed="$(pacing_difference "$WORK_DIR/paced.png" "$unpaced")"
[ "$changed" -ge 20 ] || fail "'t' did not change the pacing row ($changed pixels)"
xdotool key --window "$win" t 2>/dev/null
sleep 0.2
from_time="$(now)"
read -r from file < <(save_picture "$win")
sleep 1
read -r to file < <(save_picture "$win")
to_time="$(now)"
not_ahead $(( to - from - 1 )) "$from_time" "$to_time" || fail "paced again, yet $((to - from)) steps in $(awk -v a="$from_time" -v b="$to_time" 'BEGIN { print b - a }') s"
# The row reads Enabled again (with ", behind" on a machine too slow for
# real time), not Disabled.
[ "$(pacing_difference "$unpaced" "$file")" -ge 20 ] || fail "the pacing row does not read Enabled again"
echo "window realtime: ok"
