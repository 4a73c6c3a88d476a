#!/usr/bin/env bash
# OpenMP's binding and thread-limit settings hold for the step's own helper
# threads too: under OMP_PROC_BIND each helper runs on the place OpenMP
# gives that thread of a team, not all of them on the first place with the
# leader, and OMP_THREAD_LIMIT bounds the team. The unit tests that check
# them skip without the setting, so here they must pass, not skip. Exits 77 (skipped) in a build
# without OpenMP or off Linux, where the helpers are not bound.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tests="$build/tests/brisel_tests"
test_name="Parallel.HelpersTakeThePlacesOfTheRuntimesBinding"

if ! "$tests" --gtest_list_tests | grep "HelpersTakeThePlacesOfTheRuntimesBinding" >/dev/null; then
    echo "no binding check in this build (no OpenMP, or not Linux); skipped"
    exit 77
fi

for kind in close spread true; do
    out="$(env -u OMP_PLACES OMP_PROC_BIND="$kind" OMP_NUM_THREADS=4 "$tests" --gtest_filter="$test_name" 2>&1)" ||
        { fail "OMP_PROC_BIND=$kind: $(grep -E "Failure|Expected|actual|no thread|leader|place" <<<"$out" | head -n 6)"; continue; }
    grep -q "\[  PASSED  \] 1 test" <<<"$out" || fail "OMP_PROC_BIND=$kind: the check did not run: $(tail -n 3 <<<"$out")"
done

# A thread limit bounds a step's team, above and below the fewest threads a
# team takes.
for limit in 2 5; do
    out="$(env OMP_THREAD_LIMIT="$limit" OMP_NUM_THREADS=8 "$tests" --gtest_filter=Parallel.TeamsKeepToTheThreadLimit 2>&1)" ||
        { fail "OMP_THREAD_LIMIT=$limit: $(grep -E "Failure|Expected|actual|Which|outside" <<<"$out" | head -n 6)"; continue; }
    grep -q "\[  PASSED  \] 1 test" <<<"$out" || fail "OMP_THREAD_LIMIT=$limit: the check did not run: $(tail -n 3 <<<"$out")"
done

finish "helper threads follow OpenMP's binding and thread limit: ok"
