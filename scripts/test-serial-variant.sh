#!/usr/bin/env bash
# The Windows variant built and tested on Linux, so its behaviour is checked
# on every change: no OpenMP (every loop on one thread, in index order), no
# auxiliary solvers and no two-stage velocity estimate in the build, Esc
# ignored and 'e' quitting the window. Prints how long it took.
#
# Usage: scripts/test-serial-variant.sh [BUILD_DIR]   (default: build-serial)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-serial}"
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
jobs="$(nproc)"
started=$SECONDS

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRISEL_WINDOWS_VARIANT=ON -DBRISEL_BUILD_TESTS=ON \
      -DBRISEL_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"
built=$SECONDS

# What the variant leaves out is really out: no OpenMP runtime in the
# programs, neither the SPH solver, the BMP writer nor the two-stage
# estimate in the simulation library. (The surface tension is the step's
# own, physics.surface_tension, and stays in.)
for program in "$build/brisel" "$build/tests/brisel_tests"; do
    if ldd "$program" | grep -Eq 'lib(g|i)?omp'; then fail "$program links an OpenMP runtime"; fi
done
left_in="$(nm -C "$build/libbrisel_sim.a" 2>/dev/null | awk '$2 == "T"' |
           grep -E 'SPH2D::|write_bmp|fetchVelocity_RK2' || true)"
[ -z "$left_in" ] || fail "the variant's library defines $left_in"

# The window tests read the build's quit key ('e' here) from the build.
(cd "$build" && ctest --output-on-failure --no-tests=error -j"$jobs")
bash "$root/tests/windows/window_quit_e.sh" "$build/brisel"
echo "serial variant: build $(( built - started )) s, tests $(( SECONDS - built )) s"
