#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and whole-program tests with several threads and with one, then the same
# suite built as the Windows variant (serial, quit on 'e').
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
jobs="$(nproc)"
build="$root/build"
# The tests and the benchmark are switched on whatever build/ held before
# (scripts/run.sh configures it without them), so the two scripts work in
# either order.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRISEL_BUILD_TESTS=ON -DBRISEL_BUILD_BENCH=ON
cmake --build "$build" -j"$jobs"
# A run that finds no test is a failure, not a pass.
found="$(cd "$build" && ctest -N | sed -n 's/^Total Tests: *//p')"
if [ "${found:-0}" -eq 0 ]; then
    echo "test.sh: ctest found no test in $build" >&2
    exit 1
fi
threads=$(( jobs > 4 ? 4 : (jobs < 2 ? 2 : jobs) ))
echo "== tests, $threads threads =="
(cd "$build" && OMP_NUM_THREADS=$threads ctest --output-on-failure --no-tests=error -j"$jobs")
echo "== tests, 1 thread =="
(cd "$build" && OMP_NUM_THREADS=1 ctest --output-on-failure --no-tests=error -j"$jobs")
echo "== Windows variant =="
bash "$root/scripts/test-serial-variant.sh"
