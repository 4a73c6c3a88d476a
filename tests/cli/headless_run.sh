#!/usr/bin/env bash
# What a user of brisel-headless relies on: the CSV header, a row for step 0,
# every K-th step and the last step; options that reach the simulation; and
# one-thread runs that repeat exactly (apart from the step time).
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tool="$build/brisel-headless"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT


# run FILE ARGS...: one-thread run into FILE, which must succeed.
run() {
    local out="$1"
    shift
    OMP_NUM_THREADS=1 "$tool" --threads 1 "$@" >"$out" 2>"$work/stderr" || { fail "'$*' failed: $(cat "$work/stderr")"; return 0; }
    [ ! -s "$work/stderr" ] || fail "'$*' wrote to stderr: $(cat "$work/stderr")"
}

# Every column but step_ms.
figures() { cut -d, -f1-10 "$1"; }
# The step column of the data rows, on one line.
steps_of() { tail -n +2 "$1" | cut -d, -f1 | tr '\n' ' ' | sed 's/ $//'; }
# Column $2 (1-based) of the row for step $3 in file $1.
column_at() { awk -F, -v c="$2" -v s="$3" 'NR > 1 && $1 == s { print $c }' "$1"; }

header="step,particles,liquid,seeded,wall,mass,fluid_cells,area,max_speed,cg_iterations,step_ms,regions,area_ratio,nonfinite,substeps,front,depth,mass_in,mass_out"

# Rows: step 0, every K-th step, and the last step once.
for case in "25 10|0 10 20 25" "20 10|0 10 20" "0 10|0" "7 100|0 7" "3 1|0 1 2 3"; do
    read -r n k <<<"${case%%|*}"
    expected="${case##*|}"
    run "$work/rows" --steps "$n" --every "$k"
    [ "$(head -n 1 "$work/rows")" = "$header" ] || fail "--steps $n --every $k: header is $(head -n 1 "$work/rows")"
    [ "$(steps_of "$work/rows")" = "$expected" ] || fail "--steps $n --every $k: rows for steps $(steps_of "$work/rows"), expected $expected"
    bad_fields="$(awk -F, 'NF != 19' "$work/rows" | head -n 1)"
    [ -z "$bad_fields" ] || fail "--steps $n --every $k: a line without 19 fields: $bad_fields"
done

# Step 0 is the scene as set up; the figures a step computes are 0 there.
run "$work/zero" --steps 0
row0="$(sed -n 2p "$work/zero")"
case "$row0" in
    # The set-up's front and depth are figures of the particles as placed.
    0,905,660,0,245,660.000000,*,0.000000,0.000000,0,0.000,0,0.000000,0,0,0.293750,*) ;;
    *) fail "step 0 row: $row0" ;;
esac

# A drag just before step 20 through the liquid block: rows before it are
# those of an undisturbed run, and step 20 shows the push (0.05 in one step
# is a velocity of 0.05 / 0.006 = 8.3).
drag="20,0.15,0.2,0.05,0.05"
run "$work/calm" --steps 40 --every 10
run "$work/pushed" --steps 40 --every 10 --drag "$drag"
[ "$(figures "$work/calm" | head -n 3)" = "$(figures "$work/pushed" | head -n 3)" ] ||
    fail "the drag changed the rows before its step"
awk -v a="$(column_at "$work/calm" 9 20)" -v b="$(column_at "$work/pushed" 9 20)" \
    'BEGIN { exit !(b > 5 && a < 3) }' ||
    fail "max_speed at step 20: $(column_at "$work/calm" 9 20) undisturbed, $(column_at "$work/pushed" 9 20) pushed"
# The same drag given twice for one step pushes once (the push replaces the
# force); a drag after the last step changes nothing.
run "$work/twice" --steps 40 --every 10 --drag "$drag" --drag "$drag"
[ "$(figures "$work/twice")" = "$(figures "$work/pushed")" ] || fail "a repeated drag acted twice"
run "$work/late" --steps 40 --every 10 --drag 41,0.15,0.2,0.05,0.05
[ "$(figures "$work/late")" = "$(figures "$work/calm")" ] || fail "a drag after the last step changed the run"

# The switches reach the simulation: the drag stretches a sheet that seeds
# particles with splitting on and none with it off; the other switches
# change the run.
run "$work/split_on" --steps 60 --every 10 --drag "$drag" --splitting on
run "$work/split_off" --steps 60 --every 10 --drag "$drag" --splitting off
most_on="$(tail -n +2 "$work/split_on" | cut -d, -f4 | sort -n | tail -n 1)"
most_off="$(tail -n +2 "$work/split_off" | cut -d, -f4 | sort -n | tail -n 1)"
[ "$most_on" -gt 0 ] || fail "splitting on seeded nothing"
[ "$most_off" -eq 0 ] || fail "splitting off seeded $most_off particles"
run "$work/defaults" --steps 300 --every 10
for option in "--correction off" "--jittered on" "--stuck-reposition off"; do
    # shellcheck disable=SC2086
    run "$work/switched" --steps 300 --every 10 $option
    if [ "$(figures "$work/switched")" = "$(figures "$work/defaults")" ]; then fail "$option changed nothing"; fi
done
run "$work/default_on" --steps 300 --every 10 --correction on --stuck-reposition on --jittered off --splitting on
[ "$(figures "$work/default_on")" = "$(figures "$work/defaults")" ] || fail "the stated defaults differ from the program's"

# --threads 1 repeats exactly, whatever the OpenMP runtime was told: a run
# with seeding and collapse (which draw random numbers in parallel loops).
args=(--steps 300 --every 10 --drag "$drag" --drag 150,0.5,0.15,-0.04,0.06)
OMP_NUM_THREADS=1 "$tool" --threads 1 "${args[@]}" >"$work/first" || fail "first repeat run failed"
OMP_NUM_THREADS=4 "$tool" --threads 1 "${args[@]}" >"$work/second" || fail "second repeat run failed"
if ! diff <(figures "$work/first") <(figures "$work/second") >"$work/diff"; then
    fail "two --threads 1 runs differ: $(head -n 4 "$work/diff")"
fi
[ "$(tail -n +2 "$work/first" | cut -d, -f4 | sort -n | tail -n 1)" -gt 0 ] ||
    fail "the repeat run seeded nothing, so it does not exercise the random passes"

finish "all run checks passed"
