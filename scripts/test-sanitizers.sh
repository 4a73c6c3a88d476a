#!/usr/bin/env bash
# The memory and thread checks of CI:
#   1. the AddressSanitizer + UBSan build (BRISEL_SANITIZE=ON) with leak
#      detection: the unit tests and the headless runner's whole-program
#      tests, at 4 threads; any leak, bad access or undefined behaviour
#      fails the test that ran into it;
#   2. a ThreadSanitizer build of brisel-headless (clang, with LLVM's OpenMP
#      runtime and its Archer tool, which tell the sanitizer where the
#      runtime's barriers order the threads) running a short run with
#      pushes at 4 threads: it must report no data race.
# Prints how long each part took.
#
# Usage: scripts/test-sanitizers.sh [BUILD_ROOT]   (default: the project root;
#        builds into BUILD_ROOT/build-asan and BUILD_ROOT/build-tsan)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root}"
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
jobs="$(nproc)"
started=$SECONDS

# ---- 1. ASan + UBSan ------------------------------------------------------
asan="$out/build-asan"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEL_SANITIZE=ON -DBRISEL_BUILD_BENCH=OFF
# Test discovery runs the test program, so leaks are looked for from here on.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cmake --build "$asan" -j"$jobs"
asan_built=$SECONDS
# Left out: the window tests (the GL and GLUT libraries keep allocations
# that they never free, which the leak check would report against the
# program) and the reference runs, whose figures are those of the ordinary
# build: the instrumented build's own float code rounds a few sums
# differently. Also the long whole-run tests of finer grids and of every
# scene, which the ordinary builds run: instrumented they would take most
# of the CI run's time for no other code than the shorter tests cover. And
# the documentation's commands (doc_commands), which run the same programs
# as the runner's own tests, pictures and reports among them.
#
# The runs that draw headless pictures load Mesa's software renderer, whose
# dynamically loaded thread-local storage LeakSanitizer's exit check misreads
# now and then ("Tracer caught signal 11", seen on a few runs in twenty, more
# often on some processor counts): those tests run with every address check
# but without the leak check at exit. So do the video tests, which draw the
# same pictures, and the unit tests of the drawn regions (RegionPictures).
pictures='script\.(headless_frames|headless_robustness|headless_window_match|scene_pictures|sheet_report.*)|exports\.video|RegionPictures\..*'
# The scene-file fuzzer runs a fifth of its cases: each instrumented run
# takes some ten times as long.
(cd "$asan" && OMP_NUM_THREADS=4 BRISEL_SCENE_FUZZ_CASES=60 ctest --output-on-failure -j"$jobs" \
    -E "^(script\\.(window_.*|reference_runs.*|doc_commands)|Worlds\\.FinerGridsStaySound|SceneRuns\\..*|$pictures)\$")
(cd "$asan" && ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}" OMP_NUM_THREADS=4 \
    ctest --output-on-failure -j"$jobs" -R "^($pictures)\$")
asan_done=$SECONDS

# ---- 2. ThreadSanitizer ---------------------------------------------------
tsan="$out/build-tsan"
archer="$(ls /usr/lib/llvm-*/lib/libarcher.so 2>/dev/null | sort -V | tail -n 1 || true)"
[ -n "$archer" ] || { echo "FAIL: no libarcher.so (package libomp-dev)" >&2; exit 1; }
# clang's -fopenmp links LLVM's runtime (libomp).
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRISEL_BUILD_TESTS=OFF -DBRISEL_BUILD_BENCH=OFF -DBRISEL_BUILD_VIEWER=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$tsan" -j"$jobs" --target brisel-headless
tsan_built=$SECONDS
# grep reads all of ldd's output (with -q it would stop at the match, and under pipefail
# the SIGPIPE ldd may then get fails the pipeline).
if ! ldd "$tsan/brisel-headless" | grep 'libomp\.so' >/dev/null; then
    echo "FAIL: the ThreadSanitizer build does not use LLVM's OpenMP runtime, whose barriers Archer reports" >&2
    exit 1
fi
# The runtime's own code is not instrumented: its internal accesses are
# left out, its ordering of the threads comes from Archer.
# tsan_run NAME ROWS ARGS...: the ThreadSanitizer build on 4 threads with
# ARGS, its CSV in $tsan/NAME.csv; fails on a report, a failed exit, a
# runtime that did not hand its ordering to the sanitizer (a silent run
# would prove nothing; Archer says so on standard output, before the CSV)
# or a CSV without ROWS rows.
tsan_run() {
    local name=$1 expected=$2
    shift 2
    local log="$tsan/$name.log" csv="$tsan/$name.csv" status=0 rows
    OMP_NUM_THREADS=4 OMP_TOOL_LIBRARIES="$archer" ARCHER_OPTIONS="verbose=1" \
        TSAN_OPTIONS="halt_on_error=1 exitcode=66 ignore_noninstrumented_modules=1" \
        "$tsan/brisel-headless" --threads 4 "$@" >"$csv" 2>"$log" || status=$?
    if [ "$status" -ne 0 ] || grep -q "WARNING: ThreadSanitizer" "$log"; then
        cat "$log" >&2
        echo "FAIL: ThreadSanitizer run $name: exit status $status" >&2
        exit 1
    fi
    grep -q "^Archer detected OpenMP application with TSan" "$csv" || {
        cat "$log" >&2
        echo "FAIL: the Archer tool was not loaded in run $name" >&2
        exit 1
    }
    rows="$(grep -c -E '^[0-9]+,' "$csv" || true)"
    [ "$rows" -eq "$expected" ] || { echo "FAIL: ThreadSanitizer run $name printed $rows rows, expected $expected" >&2; exit 1; }
}
# Pushes that stretch the liquid into sheets, so that seeding, removal and
# the position correction all run their loops on several threads.
tsan_run tsan-run 9 --steps 400 --every 50 \
    --drag 20,0.15,0.2,0.1,0.15 --drag 60,0.2,0.15,0.2,0.3 --drag 61,0.25,0.2,0.2,0.3 \
    --drag 150,0.3,0.1,0.3,0.1 --drag 250,0.2,0.2,-0.2,0.3
echo "ThreadSanitizer: no race in 400 steps with pushes at 4 threads"
# A finer grid, whose steps run on one team of threads kept for the whole
# step (the scene's own grid is too small for one): the team's hand-over of
# every loop must be race-free too. An odd size, so that the pressure
# solve's bands of rows meet levels of odd sizes, with its finest level
# large enough to be spread over the team.
tsan_run tsan-team 4 --grid 129 --steps 60 --every 20 --drag 10,0.15,0.2,0.1,0.15 --drag 30,0.2,0.15,0.2,0.3
echo "ThreadSanitizer: no race in 60 steps with pushes at grid 129 on a team of 4 threads"
echo "sanitizers: ASan build $(( asan_built - started )) s, ASan tests $(( asan_done - asan_built )) s," \
     "TSan build $(( tsan_built - asan_done )) s, TSan run $(( SECONDS - tsan_built )) s"
