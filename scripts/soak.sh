#!/usr/bin/env bash
# Soak test of the simulation under pushes, through brisel-headless:
#   run 1: 100,000 steps with a random push every 500 steps;
#   run 2: a random push before every one of 20,000 steps;
# each followed by 100 steps without a push. Every row (one per step) is
# checked:
#   mass       within 1e-6 (relative) of the scene's mass at step 0;
#   originals  liquid minus seeded (the generation-0 particles, which are
#              never removed) stays at its step-0 count (660);
#   walls      no liquid in wall cells from 100 steps after the last push
#              on, when the runner reports it (a column whose name holds
#              "in_wall"; skipped otherwise);
#   finite     every value a finite number;
#   particles  the particle count never above --max-particles;
#   step time  step_ms never above --max-step-ms, and the mean of the last
#              rows at most 3 times (+1 ms) that of the first ones;
#   memory     the resident size at the end at most twice that at the start
#              (read from /proc while the run goes on).
# Prints the figures of each check and exits 1 if one failed.
#
# Usage: scripts/soak.sh [options]
#   --build DIR          build directory holding brisel-headless (default: build;
#                        built there first if missing)
#   --long-steps N       steps of run 1 (default 100000)
#   --push-every K       steps between the pushes of run 1 (default 500)
#   --push-steps M       steps of run 2, a push before each (default 20000)
#   --short              the short form: --long-steps 5000 --push-steps 1000
#   --threads T          threads of the runs (default 4)
#   --seed S             seed of the random pushes (default 1)
#   --max-particles P    particle count bound (default 4 x the scene's)
#   --max-step-ms MS     step time bound (default 50: other work on the
#                        machine can stall a step of about 1 ms for tens of ms)
# Not part of CI: the two full runs take some minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
long_steps=100000
push_every=500
push_steps=20000
threads=4
seed=1
max_particles=""
max_step_ms=50
settle=100

usage_error() {
    echo "soak.sh: $*" >&2
    exit 2
}
whole() {  # whole NAME VALUE: VALUE must be a whole number of at least 1
    [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] || usage_error "$1: '$2' is not a whole number of at least 1"
}
while [ $# -gt 0 ]; do
    case "$1" in
        --short) long_steps=5000; push_steps=1000; shift; continue ;;
        --build | --long-steps | --push-every | --push-steps | --threads | --seed | --max-particles | --max-step-ms)
            [ $# -ge 2 ] || usage_error "$1 needs a value" ;;
        *) usage_error "unknown option $1" ;;
    esac
    case "$1" in
        --build) build="$2" ;;
        --long-steps) whole "$1" "$2"; long_steps="$2" ;;
        --push-every) whole "$1" "$2"; push_every="$2" ;;
        --push-steps) whole "$1" "$2"; push_steps="$2" ;;
        --threads) whole "$1" "$2"; threads="$2" ;;
        --seed) whole "$1" "$2"; seed="$2" ;;
        --max-particles) whole "$1" "$2"; max_particles="$2" ;;
        --max-step-ms) [[ "$2" =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage_error "--max-step-ms: '$2' is not a number"
                       max_step_ms="$2" ;;
    esac
    shift 2
done

tool="$build/brisel-headless"
if [ ! -x "$tool" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$(nproc)" --target brisel-headless >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# pushes STEPS EVERY SEED: the --drag options of a push every EVERY steps
# up to STEPS: at a random point of the liquid's half of the box, by a
# random displacement of up to 0.1 per axis (a fast mouse flick: 50 pixels
# in one frame), now and then (one in ten) ten times that.
pushes() {
    awk -v steps="$1" -v every="$2" -v seed="$3" 'BEGIN {
        srand(seed)
        for (s = every; s <= steps; s += every) {
            scale = rand() < 0.1 ? 1.0 : 0.1
            printf "--drag\n%d,%.4f,%.4f,%.4f,%.4f\n", s, 0.05 + 0.6 * rand(), 0.05 + 0.6 * rand(),
                   scale * (2 * rand() - 1), scale * (2 * rand() - 1)
        }
    }'
}

# soak NAME STEPS EVERY: one run with its pushes, then its checks.
soak() {
    local name="$1" steps="$2" every="$3"
    local total=$((steps + settle))
    local csv="$work/$name.csv" mem="$work/$name.mem"
    mapfile -t drags < <(pushes "$steps" "$every" "$seed")
    echo "== $name: $total steps, $(( ${#drags[@]} / 2 )) pushes (every $every steps up to step $steps), $threads threads =="
    local started=$SECONDS
    : >"$csv"
    OMP_NUM_THREADS="$threads" "$tool" --threads "$threads" --steps "$total" --every 1 "${drags[@]}" >"$csv" 2>"$work/$name.err" &
    local pid=$!
    : >"$mem"
    # The resident size twice a second while the run goes on, with the rows
    # printed by then: the start is the first reading after 200 steps, once
    # the scene is set up and the first seeding has happened.
    while kill -0 "$pid" 2>/dev/null; do
        local kb
        kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
        [ -z "$kb" ] || echo "$(wc -l <"$csv" 2>/dev/null || echo 0) $kb" >>"$mem"
        sleep 0.5
    done
    local status=0
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "FAIL $name: brisel-headless exit status $status: $(head -c 300 "$work/$name.err")"
        failed=1
        return
    fi
    local mem_start mem_end
    mem_start="$(awk '$1 > 200 { print $2; exit }' "$mem")"
    mem_end="$(tail -n 1 "$mem" | awk '{ print $2 }')"
    [ -n "$mem_start" ] || { mem_start=0; mem_end=0; }
    local limit="${max_particles:-0}"
    awk -F, -v name="$name" -v last_push="$steps" -v settle="$settle" -v max_particles="$limit" \
        -v max_ms="$max_step_ms" -v mem_start="$mem_start" -v mem_end="$mem_end" -v expected="$total" \
        -v seconds="$((SECONDS - started))" '
        function fail(check, why) {
            if (!(check in failures)) first[check] = why
            failures[check]++
        }
        NR == 1 {
            for (k = 1; k <= NF; k++) col[$k] = k
            for (k = 1; k <= NF; k++) if ($k ~ /in_wall/) walls = k
            next
        }
        {
            rows++
            for (k = 1; k <= NF; k++)
                if ($k !~ /^-?[0-9]+(\.[0-9]+)?$/) { fail("finite", "step " $1 ": " $k); break }
            step = $col["step"]; mass = $col["mass"] + 0; particles = $col["particles"] + 0
            originals = $col["liquid"] - $col["seeded"]
            if (rows == 1) {
                mass0 = mass; originals0 = originals
                if (max_particles == 0) max_particles = 4 * particles
                mass_min = mass_max = mass; orig_min = orig_max = originals
            }
            if (mass < mass_min) mass_min = mass
            if (mass > mass_max) mass_max = mass
            d = mass - mass0; if (d < 0) d = -d
            if (d > 1e-6 * mass0) fail("mass", sprintf("step %d: %.6f", step, mass))
            if (originals < orig_min) orig_min = originals
            if (originals > orig_max) orig_max = originals
            if (originals != originals0) fail("originals", "step " step ": " originals)
            if (particles > particles_max) particles_max = particles
            if (particles > max_particles) fail("particles", "step " step ": " particles)
            if (rows > 1 && $col["step_ms"] + 0 > ms_max) { ms_max = $col["step_ms"] + 0; ms_step = step }
            if (rows > 1 && $col["step_ms"] + 0 > max_ms) fail("step time", sprintf("step %d: %.3f ms", step, $col["step_ms"]))
            ms[rows] = $col["step_ms"] + 0
            if (walls) {
                if ($walls + 0 > walls_max) walls_max = $walls + 0
                if (step >= last_push + settle && $walls + 0 != 0) fail("walls", "step " step ": " $walls)
            }
        }
        END {
            if (rows != expected + 1) fail("rows", rows " rows, expected " expected + 1)
            # Steps must not grow slower as the run goes on: the mean step
            # time of the last rows against that of the first ones (after
            # the first 100 steps), each a tenth of the run, at most 1000.
            window = int((rows - 101) / 10); if (window > 1000) window = 1000
            if (window >= 10) {
                for (k = 102; k < 102 + window; k++) early += ms[k]
                for (k = rows - window + 1; k <= rows; k++) late += ms[k]
                early /= window; late /= window
                if (late > 3 * early + 1) fail("step time", sprintf("mean of the last %d steps %.3f ms against %.3f ms early on", window, late, early))
            }
            if (mem_start == 0) fail("memory", "no reading of the resident size")
            else if (mem_end > 2 * mem_start) fail("memory", mem_start " kB at the start, " mem_end " kB at the end")
            printf "  rows checked   %d (%d s)\n", rows, seconds
            printf "  mass           min %.6f max %.6f (scene %.6f, largest deviation %.2e relative)\n", mass_min, mass_max, mass0,
                   ((mass0 - mass_min > mass_max - mass0) ? mass0 - mass_min : mass_max - mass0) / mass0
            printf "  originals      min %d max %d (scene %d)\n", orig_min, orig_max, originals0
            if (walls) printf "  liquid in walls max %d, none required from step %d\n", walls_max, last_push + settle
            else printf "  liquid in walls: not reported by this runner, check skipped\n"
            printf "  particles      max %d (bound %d)\n", particles_max, max_particles
            printf "  step time      max %.3f ms at step %d (bound %s ms); mean %.3f ms early, %.3f ms at the end\n", ms_max, ms_step, max_ms, early, late
            printf "  memory         %d kB at the start, %d kB at the end\n", mem_start, mem_end
            bad = 0
            for (check in failures) {
                printf "FAIL %s: %s in %d row(s), first %s\n", name, check, failures[check], first[check]
                bad = 1
            }
            if (!bad) printf "ok %s\n", name
            exit bad
        }' "$csv" || failed=1
}

soak "pushes-every-$push_every" "$long_steps" "$push_every"
soak "push-every-step" "$push_steps" 1
if [ "$failed" -ne 0 ]; then
    echo "soak: FAILED"
    exit 1
fi
echo "soak: all checks passed"
