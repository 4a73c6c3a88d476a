#!/usr/bin/env bash
# The parallel loops' threads sleep while they wait unless the user chose
# otherwise: the OpenMP runtime itself reports (OMP_DISPLAY_ENV) the wait it
# runs with. Checked for every program that starts the runtime: the headless
# runner, the window program (which reaches the runtime before it needs a
# display), the unit tests and the benchmark. Exits 77 (skipped) when the
# build has no OpenMP or its runtime is not GNU libgomp, whose report this
# reads.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"


# The spin count the runtime that runs the program's work reports: the last
# report, since a program that sets the wait itself is loaded twice.
spin_of() {
    env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u KMP_BLOCKTIME -u DISPLAY OMP_DISPLAY_ENV=verbose "$@" 2>&1 >/dev/null |
        sed -n "s/^ *GOMP_SPINCOUNT = '\([0-9]*\)'.*/\1/p" | tail -n 1 || true
}

if [ -z "$(spin_of "$build/brisel-headless" --steps 0)" ]; then
    echo "no libgomp report from brisel-headless (serial build or another OpenMP runtime); skipped"
    exit 77
fi

programs=("$build/brisel-headless --steps 0" "$build/tests/brisel_tests --gtest_list_tests")
[ ! -x "$build/brisel" ] || programs+=("$build/brisel")
[ ! -x "$build/bench/brisel_bench" ] || programs+=("$build/bench/brisel_bench --benchmark_list_tests")
for program in "${programs[@]}"; do
    # shellcheck disable=SC2086
    spin="$(spin_of $program)"
    [ "$spin" = 0 ] || fail "$program: the runtime spins $spin rounds by default, expected 0 (passive)"
done

# A user's own choice wins, and the program is then started only once.
tool="$build/brisel-headless"
report="$(env -u GOMP_SPINCOUNT -u KMP_BLOCKTIME OMP_WAIT_POLICY=active OMP_DISPLAY_ENV=verbose "$tool" --steps 0 2>&1 >/dev/null)"
[ "$(grep -c "OMP_WAIT_POLICY = 'ACTIVE'" <<<"$report")" -eq 1 ] ||
    fail "OMP_WAIT_POLICY=active: the runtime reports $(grep -E "WAIT_POLICY|SPINCOUNT" <<<"$report" | tr -s ' ')"
spin="$(env -u OMP_WAIT_POLICY -u KMP_BLOCKTIME GOMP_SPINCOUNT=12345 OMP_DISPLAY_ENV=verbose "$tool" --steps 0 2>&1 >/dev/null |
        grep -c "GOMP_SPINCOUNT = '12345'" || true)"
[ "$spin" -eq 1 ] || fail "GOMP_SPINCOUNT=12345: not kept (or reported $spin times)"

finish "the OpenMP runtime waits passively unless the user chose: ok"
