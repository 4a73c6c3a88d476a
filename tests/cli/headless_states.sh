#!/usr/bin/env bash
# Saved states of brisel-headless: a run of N steps on one thread prints the
# rows (step_ms aside) of a run of K steps saved with --save-state and gone
# on with --load-state in a new process for N - K steps, with pushes before
# and after K, seeding and collapse, for several K, both pressure solves and
# a fine grid, and for scenes with sources, drains, a moving obstacle and
# physics of their own or of the options, whose books stay exact after the
# load; --save-every names its states by step; a run stopped by a signal
# saves where it stopped; a file that is not a whole state is refused with
# one line and exit status 2 before anything runs.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
. "$(dirname "$0")/../lib/background.sh"
build="$1"
tool="$build/brisel-headless"
make_work_folder
export OMP_NUM_THREADS=1

# The rows without the step_ms column (the 11th), which no two runs share.
timeless() { cut -d, -f1-10,12- "$1"; }

# Pushes well before, just after and well after the saved steps below.
drags=(--drag 25,0.5,0.2,0.03,0.05 --drag 26,0.5,0.22,0.03,0.05 --drag 121,0.45,0.15,-0.05,0.05
       --drag 122,0.4,0.15,-0.05,0.05 --drag 161,0.6,0.1,0.04,0.04)
steps=220

# same_as_whole NAME K WHOLE FIRST REST: the whole run's rows are those of
# the run to step K followed by the loaded run's after its first row (the
# saved step's), step_ms aside.
same_as_whole() {
    local name="$1" k="$2" whole="$3" first="$4" rest="$5"
    local joined="$work/$name-$k-joined.csv"
    {
        timeless "$first"
        tail -n +3 "$rest" | timeless /dev/stdin
    } >"$joined"
    cmp -s <(timeless "$whole") "$joined" ||
        fail "$name: saved at step $k and gone on, the rows differ from the whole run's: $(diff <(timeless "$whole") "$joined" | head -n 3 | tr '\n' ' ')"
}

# continues NAME OPTIONS...: the whole run against its pieces at each K.
continues() {
    local name="$1"
    shift
    local whole="$work/$name-whole.csv"
    "$tool" --threads 1 "$@" "${drags[@]}" --steps "$steps" --every 1 >"$whole"
    # The run seeds and collapses: the seeded column rises from 0 and falls.
    awk -F, -v name="$name" 'NR > 2 { if ($4 > most) most = $4; if ($4 < last) fell = 1; last = $4 }
        END { if (most == 0 || !fell) { print name ": seeded " most ", collapsed " fell; exit 1 } }' "$whole" ||
        fail "$name: the run should seed and collapse seeded particles"
    local k
    for k in 0 1 60 120 121 160 219; do
        local state="$work/$name-$k.state" first="$work/$name-$k-a.csv" rest="$work/$name-$k-b.csv"
        "$tool" --threads 1 "$@" "${drags[@]}" --steps "$k" --every 1 --save-state "$state" >"$first"
        "$tool" --threads 1 --load-state "$state" "${drags[@]}" --steps $((steps - k)) --every 1 >"$rest" ||
            { fail "$name: the state of step $k was not loaded"; continue; }
        # The loaded run starts with the row of the saved step as the saving
        # run printed it (step_ms aside), then the steps after it.
        [ "$(sed -n 2p "$rest" | cut -d, -f1)" = "$k" ] || fail "$name: a run from step $k begins at $(sed -n 2p "$rest")"
        cmp -s <(tail -n 1 "$first" | timeless /dev/stdin) <(sed -n 2p "$rest" | timeless /dev/stdin) ||
            fail "$name: the loaded row of step $k differs from the saved run's"
        same_as_whole "$name" "$k" "$whole" "$first" "$rest"
    done
}
continues drop --scene drop
continues dam-break-multigrid --pressure multigrid
continues drop-80 --scene drop --grid 80 --pressure ic0
continues mass-surface --scene drop --surface mass

# flows NAME "K ..." N OPTIONS...: the whole run of N steps against its
# pieces at each K, without pushes; the loaded runs keep the books: every
# row's mass is the scene's + mass_in - mass_out (printed to six places).
flows() {
    local name="$1" ks="$2" steps="$3"
    shift 3
    local whole="$work/$name-whole.csv"
    "$tool" --threads 1 "$@" --steps "$steps" --every 1 >"$whole"
    local scene_mass k
    scene_mass="$(sed -n 2p "$whole" | cut -d, -f6)"
    for k in $ks; do
        local state="$work/$name-$k.state" first="$work/$name-$k-a.csv" rest="$work/$name-$k-b.csv"
        "$tool" --threads 1 "$@" --steps "$k" --every 1 --save-state "$state" >"$first" 2>"$work/$name.err" ||
            { fail "$name: the state of step $k was not saved: $(cat "$work/$name.err")"; continue; }
        "$tool" --threads 1 --load-state "$state" --steps $((steps - k)) --every 1 >"$rest" ||
            { fail "$name: the state of step $k was not loaded"; continue; }
        same_as_whole "$name" "$k" "$whole" "$first" "$rest"
        awk -F, -v m="$scene_mass" 'NR > 1 { d = $6 - (m + $18 - $19)
            if (d < -2e-6 || d > 2e-6) { print "step " $1 ": mass " $6 ", in " $18 ", out " $19; exit 1 } }' "$rest" \
            >"$work/books.txt" || fail "$name: from step $k the books do not balance: $(cat "$work/books.txt")"
    done
}
# The source pours and the drain takes liquid from the start; at step 488
# the drain has just taken originals whose shares seeded particles still
# hold (the unit tests check that of this step).
flows drain "0 300 488 560" 650 --scene drain
awk -F, 'NR > 2 && $18 > 0 && $19 > 0 { both = 1 } END { exit !both }' "$work/drain-whole.csv" ||
    fail "drain: the run should both pour and drain"
# The fountain stops pouring at 2 s (step 333), after the second K.
flows fountain "150 330" 420 --scene fountain
awk -F, 'NR == 335 { at = $18 } END { exit !(at > 0 && $18 == at) }' "$work/fountain-whole.csv" ||
    fail "fountain: the source should pour until step 333 and no longer"
flows paddle "1 100 200" 300 --scene paddle
# Gravity and surface tension from the scene, the FLIP share, viscosity,
# step and substep limit from the options (which the loaded runs are not
# given), on a fine grid that splits its steps.
cat >"$work/physics.json" <<'JSON'
{"name": "physics", "description": "A drop thrown into a pool in sideways gravity, with surface tension.",
 "liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.15]},
            {"shape": "disc", "centre": [0.4, 0.6], "radius": 0.1, "velocity": [2, -4]}],
 "physics": {"gravity": [1.5, -6], "surface_tension": 0.002}}
JSON
flows physics "40 90" 150 --scene "$work/physics.json" --grid 64 --flip 0.8 --viscosity 0.02 --step 0.005 --cfl 0.5
awk -F, 'NR > 2 && $15 > 1 { substepped = 1 } END { exit !substepped }' "$work/physics-whole.csv" ||
    fail "physics: no step was split into substeps"
# Physics options given beside --load-state replace the state's: the values
# the state already holds change nothing, other ones change the run.
"$tool" --threads 1 --load-state "$work/physics-90.state" --steps 60 --every 1 \
    --flip 0.8 --viscosity 0.02 --step 0.005 --cfl 0.5 --gravity 1.5,-6 >"$work/physics-same.csv"
cmp -s <(timeless "$work/physics-90-b.csv") <(timeless "$work/physics-same.csv") ||
    fail "physics: the state's own values given with --load-state changed the run"
for changed in "--gravity 0,0" "--flip 0.2" "--viscosity 0" "--step 0.004" "--surface-tension 0"; do
    # shellcheck disable=SC2086
    "$tool" --threads 1 --load-state "$work/physics-90.state" --steps 60 --every 1 $changed >"$work/physics-changed.csv"
    cmp -s <(sed -n 2p "$work/physics-90-b.csv") <(sed -n 2p "$work/physics-changed.csv") ||
        fail "physics: with $changed the loaded step's own row changed"
    ! cmp -s <(timeless "$work/physics-90-b.csv") <(timeless "$work/physics-changed.csv") ||
        fail "physics: $changed given with --load-state changed nothing"
done

# --save-every: the state of every K-th step, named by it; the last of them
# is the --save-state file, byte for byte; one goes on as the whole run does.
"$tool" --threads 1 --scene drop "${drags[@]}" --steps 130 --every 1 --save-state "$work/run.state" --save-every 40 \
    >"$work/every.csv"
for s in 000040 000080 000120; do
    [ -s "$work/run_$s.state" ] || fail "--save-every 40 saved no run_$s.state"
done
[ "$(find "$work" -maxdepth 1 -name 'run_*.state' | wc -l)" -eq 3 ] || fail "--save-every 40 over 130 steps saved $(ls "$work"/run_*.state)"
[ ! -e "$work/run.state.partial" ] || fail "a partial state was left behind"
"$tool" --threads 1 --scene drop "${drags[@]}" --steps 120 --every 1 --save-state "$work/at120.state" >/dev/null
cmp -s "$work/run_000120.state" "$work/at120.state" || fail "the state saved at step 120 on the way is not that of a run ending there"
"$tool" --threads 1 --load-state "$work/run_000080.state" "${drags[@]}" --steps 50 --every 1 >"$work/from80.csv"
cmp -s <(timeless "$work/every.csv" | tail -n 51) <(timeless "$work/from80.csv" | tail -n 51) ||
    fail "gone on from run_000080.state, the rows differ from those of the run that saved it"
# A run of no steps has no K-th step to save.
"$tool" --threads 1 --load-state "$work/run.state" --steps 0 --save-state "$work/big.state" --save-every 1 >/dev/null
[ -z "$(find "$work" -maxdepth 1 -name 'big_*')" ] || fail "a run of no steps saved a numbered state"

# A run stopped by a signal saves the state of the step it stopped after.
start_background "$work/stopped.csv" "$work/stopped.err" \
    "$tool" --threads 1 --steps 2147483647 --every 1 --save-state "$work/stopped.state"
wait_for_lines "$work/stopped.csv" 22 || fail "SIGTERM with --save-state: the run ended or stalled before step 20"
stop_background TERM
[ "$background_status" -eq 143 ] || fail "SIGTERM with --save-state: exit status $background_status, expected 143"
last="$(tail -n 1 "$work/stopped.csv" | cut -d, -f1)"
"$tool" --threads 1 --load-state "$work/stopped.state" --steps 0 >"$work/resumed.csv" ||
    fail "the state saved at the signal does not load"
cmp -s <(tail -n 1 "$work/stopped.csv" | timeless /dev/stdin) <(sed -n 2p "$work/resumed.csv" | timeless /dev/stdin) ||
    fail "the state saved at the signal is not that of the last row (step $last)"

# On several threads the results are not one thread's to the bit, but a
# loaded run keeps the liquid's mass exactly and stays finite.
"$tool" --threads 4 --load-state "$work/drop-120.state" "${drags[@]}" --steps 100 --every 1 >"$work/threads.csv"
awk -F, 'NR > 1 { if ($6 != "806.000000" || $0 ~ /nan|inf/) bad = 1; rows++ } END { exit bad || rows != 101 }' \
    "$work/threads.csv" || fail "on 4 threads a loaded run lost mass or went non-finite: $(tail -n 2 "$work/threads.csv")"
drain_mass="$(sed -n 2p "$work/drain-whole.csv" | cut -d, -f6)"
"$tool" --threads 4 --load-state "$work/drain-488.state" --steps 100 --every 1 >"$work/threads-drain.csv"
awk -F, -v m="$drain_mass" 'NR > 1 { d = $6 - (m + $18 - $19); if (d < -2e-6 || d > 2e-6 || $0 ~ /nan|inf/) bad = 1; rows++ }
    END { exit bad || rows != 101 }' "$work/threads-drain.csv" ||
    fail "on 4 threads a loaded drain lost track of its mass or went non-finite: $(tail -n 2 "$work/threads-drain.csv")"

# refused NAME FILE: exit status 2, one line naming the file, no rows.
refused() {
    local name="$1" file="$2" status=0
    "$tool" --load-state "$file" --steps 5 >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" -eq 2 ] || fail "$name: exit status $status, expected 2"
    [ ! -s "$work/refused.out" ] || fail "$name: printed rows: $(head -c 200 "$work/refused.out")"
    [ "$(wc -l <"$work/refused.err")" -eq 1 ] || fail "$name: stderr is not one line: $(cat "$work/refused.err")"
    grep -q "^brisel-headless: --load-state: " "$work/refused.err" || fail "$name: message '$(cat "$work/refused.err")'"
    if [ -x "$build/brisel" ]; then
        # The window program refuses it before it opens a window.
        status=0
        DISPLAY= "$build/brisel" --load-state "$file" >/dev/null 2>"$work/refused-window.err" || status=$?
        [ "$status" -eq 2 ] || fail "$name: the window program's exit status $status, expected 2"
        [ "$(wc -l <"$work/refused-window.err")" -eq 1 ] &&
            grep -q "^brisel: --load-state: " "$work/refused-window.err" ||
            fail "$name: the window program's message '$(cat "$work/refused-window.err")'"
    fi
}
good="$work/drop-120.state"
size="$(stat -c %s "$good")"
for keep in 0 4 12 20 100 $((size / 2)) $((size - 5)) $((size - 1)); do
    head -c "$keep" "$good" >"$work/cut.state"
    refused "cut to $keep bytes" "$work/cut.state"
done
flip() { # flip FILE OFFSET: one byte of a copy of the good state changed
    cp "$good" "$1"
    printf "$(printf '\\%03o' $(( ($(od -An -tu1 -j "$2" -N1 "$good") + 1) % 256 )))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
flip "$work/flipped.state" $((size / 2))
refused "one byte changed" "$work/flipped.state"
grep -q "checksum" "$work/refused.err" || fail "a changed byte is not called damaged: $(cat "$work/refused.err")"
flip "$work/magic.state" 2
refused "wrong magic" "$work/magic.state"
flip "$work/newer.state" 8
refused "newer version" "$work/newer.state"
grep -q "state version 4 is newer" "$work/refused.err" || fail "a newer version is not named: $(cat "$work/refused.err")"
# States that hold drained originals and a moving obstacle, cut short.
for cut in drain-488 paddle-100; do
    whole_size="$(stat -c %s "$work/$cut.state")"
    for keep in 20 100 $((whole_size / 2)) $((whole_size - 300)) $((whole_size - 5)); do
        head -c "$keep" "$work/$cut.state" >"$work/cut.state"
        refused "$cut cut to $keep bytes" "$work/cut.state"
    done
done
printf '{"liquid": []}\n' >"$work/scene.json"
refused "a scene file" "$work/scene.json"
refused "a folder" "$work"
mkfifo "$work/fifo"
refused "a FIFO" "$work/fifo"
refused "a missing file" "$work/missing.state"

# Options that a state fixes or that make no sense without one.
usage_error() { # usage_error WHAT ARGS...: exit status 2, nothing run, one line
    local what="$1" status=0
    shift
    "$tool" "$@" >"$work/usage.out" 2>"$work/usage.err" || status=$?
    [ "$status" -eq 2 ] && [ ! -s "$work/usage.out" ] && [ "$(wc -l <"$work/usage.err")" -eq 1 ] ||
        fail "$what: status $status, output '$(head -c 100 "$work/usage.out")', message '$(cat "$work/usage.err")'"
}
usage_error "--grid with --load-state" --load-state "$good" --grid 40
usage_error "--scene with --load-state" --load-state "$good" --scene drop
usage_error "--save-every without --save-state" --save-every 10
usage_error "--save-state into a missing folder" --save-state "$work/no/such/run.state"
usage_error "--save-state onto a folder" --save-state "$work"
usage_error "--steps past the largest step" --load-state "$good" --steps 2147483647
finish "headless states: ok"
