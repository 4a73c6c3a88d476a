#!/usr/bin/env bash
# Pushes of any size through brisel-headless's --drag, which pushes the way
# the window's mouse drag does: the run stays finite, the liquid comes back
# out of the walls, and the mass column stays exactly the scene's mass
# under a push before every step, at one thread and at four.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tool="$build/brisel-headless"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT


# run THREADS FILE ARGS...: a run into FILE, which must succeed.
run() {
    local threads="$1" out="$2"
    shift 2
    OMP_NUM_THREADS="$threads" "$tool" --threads "$threads" "$@" >"$out" 2>"$work/stderr" ||
        { fail "'$*' failed: $(cat "$work/stderr")"; return 0; }
}

# The first data row (as "step: row") at or after step $2 of file $1 whose
# column $3 (1-based) fails the awk condition $4 on the value v.
first_bad() {
    awk -F, -v from="$2" -v c="$3" 'NR > 1 && $1 >= from { v = $c; if (!('"$4"')) { print $1 ": " $0; exit } }' "$1"
}

# A push of 1e14 / 0.006 once overflowed the pressure solve: from its step
# on every row had fluid_cells 0 and max_speed nan. Every row must show
# liquid and a finite speed.
run 1 "$work/huge" --steps 200 --every 10 --drag 50,0.15,0.2,1e14,0
bad="$(first_bad "$work/huge" 0 9 'v != "nan" && v != "-nan" && v != "inf" && v + 0 < 1e6')"
[ -z "$bad" ] || fail "huge push: max_speed not finite at step $bad"
bad="$(first_bad "$work/huge" 1 7 'v > 0')"
[ -z "$bad" ] || fail "huge push: no liquid cell at step $bad"

# Hard pushes once piled the liquid into the walls for good (fluid_cells
# 100 to 117 and 133 to 151 from step 150 on; undisturbed runs show 167 to
# 178). From 100 steps after the push on, the liquid fills its cells again.
for push in 50,0.15,0.2,1e3,0 50,0.15,0.2,0,60 50,0.15,0.2,60,60; do
    for threads in 1 4; do
        run "$threads" "$work/hard" --steps 1500 --every 10 --drag "$push"
        bad="$(first_bad "$work/hard" 150 7 'v >= 157')"
        [ -z "$bad" ] || fail "push $push at $threads threads: fluid_cells below 157 at step $bad"
    done
done

# A random push before every one of 1500 steps, as a hand scrubbing the
# mouse over the window gives (up to 0.2 a step each way): the shares once
# leaked out of the mass column. It must read the scene's 660 exactly in
# every row.
drags=()
while read -r drag; do drags+=(--drag "$drag"); done < <(
    awk 'BEGIN { srand(16); for (s = 1; s <= 1500; ++s)
        printf "%d,%.4f,%.4f,%.4f,%.4f\n", s, rand(), rand(), 0.4 * (rand() - 0.5), 0.4 * (rand() - 0.5) }')
for threads in 1 4; do
    run "$threads" "$work/scrub" --steps 1500 --every 10 "${drags[@]}"
    rows="$(tail -n +2 "$work/scrub" | wc -l)"
    [ "$rows" -eq 151 ] || fail "scrubbing at $threads threads: $rows rows, expected 151"
    bad="$(first_bad "$work/scrub" 0 6 'v == "660.000000"')"
    [ -z "$bad" ] || fail "scrubbing at $threads threads: mass off at step $bad"
done

finish "headless pushes: all passed"
