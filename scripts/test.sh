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
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$jobs"
threads=$(( jobs > 4 ? 4 : (jobs < 2 ? 2 : jobs) ))
echo "== tests, $threads threads =="
(cd "$build" && OMP_NUM_THREADS=$threads ctest --output-on-failure -j"$jobs")
echo "== tests, 1 thread =="
(cd "$build" && OMP_NUM_THREADS=1 ctest --output-on-failure -j"$jobs")
echo "== Windows variant =="
bash "$root/scripts/test-serial-variant.sh"
