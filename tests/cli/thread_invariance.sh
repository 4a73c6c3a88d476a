#!/usr/bin/env bash
# The same run on 1, 2, 4 and 8 threads prints the same rows (every column
# but step_ms): at grid 64 the step stays on one thread, at 80 and 128 it
# takes a team, and with pushes into the liquid seeded particles are made
# and removed again (the seeded column must rise and fall, or the run would
# not reach the passes that draw random numbers inside parallel loops). Which thread runs which chunk of a
# loop changes from run to run, so a result that depended on it would show
# here as differing rows.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tool="$build/brisel-headless"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Every column but step_ms, found by its name.
figures() {
    awk -F, -v OFS=, '
        NR == 1 { for (k = 1; k <= NF; k++) if ($k == "step_ms") at = k }
        { if (at) { for (k = at; k < NF; k++) $k = $(k + 1); NF-- } print }'
}

check() {
    local grid="$1"
    shift
    local options=(--grid "$grid" "$@")
    for threads in 1 2 4 8; do
        if ! OMP_NUM_THREADS="$threads" "$tool" --threads "$threads" "${options[@]}" >"$work/raw.csv" 2>"$work/err"; then
            fail "grid $grid on $threads threads failed: $(cat "$work/err")"
            return
        fi
        figures <"$work/raw.csv" >"$work/t$threads.csv"
    done
    # Seeding and collapse took place: the seeded count rose from 0 and fell
    # again below its largest value.
    local seeded
    seeded=$(awk -F, 'NR == 1 { for (k = 1; k <= NF; k++) if ($k == "seeded") c = k; next }
        { if ($c > top) top = $c; if (top > 0 && $c < top) fell = 1 } END { print top + 0, fell + 0 }' "$work/t1.csv")
    case "$seeded" in
        "0 "*) fail "grid $grid: no seeded particle in the run ($seeded)" ;;
        *" 0") fail "grid $grid: the seeded count never fell ($seeded)" ;;
    esac
    for threads in 2 4 8; do
        if ! cmp -s "$work/t1.csv" "$work/t$threads.csv"; then
            fail "grid $grid: the rows on $threads threads differ from one thread's; first differences:
$(diff "$work/t1.csv" "$work/t$threads.csv" | head -n 6)"
        fi
    done
}

check 64 --steps 300 --every 10 --drag 50,0.15,0.2,0.05,0.05 --drag 150,0.3,0.1,0,0.08
check 80 --steps 300 --every 10 --drag 50,0.15,0.2,0.05,0.05 --drag 150,0.3,0.1,0,0.08
check 128 --steps 200 --every 10 --drag 40,0.15,0.2,0.05,0.05 --drag 120,0.3,0.1,0,0.08

finish "the same rows on 1, 2, 4 and 8 threads at grids 64, 80 and 128"
