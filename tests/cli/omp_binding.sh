#!/usr/bin/env bash
# OpenMP's binding settings hold for the step's own helper threads too:
# under OMP_PROC_BIND each helper runs on the place OpenMP gives that thread
# of a team, not all of them on the first place with the leader. The unit
# test that checks it runs with each kind of binding; without a binding it
# skips, so here it must pass, not skip. Exits 77 (skipped) in a build
# without OpenMP or off Linux, where the helpers are not bound.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tests="$build/tests/brisel_tests"
test_name="Parallel.HelpersTakeThePlacesOfTheRuntimesBinding"

if ! "$tests" --gtest_list_tests | grep -q "HelpersTakeThePlacesOfTheRuntimesBinding"; then
    echo "no binding check in this build (no OpenMP, or not Linux); skipped"
    exit 77
fi

for kind in close spread true; do
    out="$(env -u OMP_PLACES OMP_PROC_BIND="$kind" OMP_NUM_THREADS=4 "$tests" --gtest_filter="$test_name" 2>&1)" ||
        { fail "OMP_PROC_BIND=$kind: $(grep -E "Failure|Expected|actual|no thread|leader|place" <<<"$out" | head -n 6)"; continue; }
    grep -q "\[  PASSED  \] 1 test" <<<"$out" || fail "OMP_PROC_BIND=$kind: the check did not run: $(tail -n 3 <<<"$out")"
done

finish "helper threads follow OpenMP's binding: ok"
