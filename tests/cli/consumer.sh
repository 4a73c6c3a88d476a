#!/usr/bin/env bash
# The installed library as another project sees it: `cmake --install` into a
# fresh prefix, then a project of its own (tests/consumer) configured with
# find_package(brisel) against that prefix alone, built and run; the same
# source compiled once more with the flags of the installed brisel.pc; and
# the installed Python module imported from the prefix.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
# A step that cannot go on without the one before it.
die() {
    fail "$@"
    finish ""
}
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
if [ ! -e "$build/libbrisel.so" ]; then
    echo "skipped: this build has no libbrisel (BRISEL_BUILD_LIBRARY off)"
    exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || die "cmake --install failed: $(tail -5 "$work/log")"
[ -f "$prefix/include/brisel/brisel.h" ] || fail "no include/brisel/brisel.h in the prefix"
lib="$(find "$prefix" -name 'libbrisel.so.*' -type f | head -1)"
[ -n "$lib" ] || die "no libbrisel.so in the prefix"
libdir="$(dirname "$lib")"
[ -f "$libdir/cmake/brisel/brisel-config.cmake" ] || fail "no CMake package in $libdir/cmake/brisel"
[ -f "$libdir/pkgconfig/brisel.pc" ] || fail "no brisel.pc in $libdir/pkgconfig"
# Only the public interface is exported: no internal names.
if nm -D --defined-only "$lib" | grep -Eq ' (flip2d|headless|scene|draw|offscreen|cli)::| _Z[A-Za-z0-9_]*flip2d'; then
    fail "libbrisel exports internal names: $(nm -DC --defined-only "$lib" | grep -E 'flip2d::|headless::' | head -3)"
fi

# CMake: the package alone, no other search path.
cmake -S "$source_dir/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
    die "the consumer does not configure: $(tail -5 "$work/configure.log")"
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || die "the consumer does not build: $(tail -10 "$work/build.log")"
# A picture too where the build has picture support.
picture=()
pictures=yes
if "$build/brisel-headless" --help | grep "no picture support" >/dev/null; then pictures=no; else picture=("$work/picture.ppm"); fi
OMP_NUM_THREADS=1 "$work/consumer/consumer" drop 100 "${picture[@]}" >"$work/out" 2>"$work/err" ||
    die "the consumer failed: $(cat "$work/err")"
# Its figures are the runner's for the same steps.
OMP_NUM_THREADS=1 "$prefix/bin/brisel-headless" --scene drop --steps 100 --every 50 >"$work/runner.csv"
want="$(awk -F, 'NR > 2 {print $1 "," $3 "," $4 "," $6 "," $12 "," $13}' "$work/runner.csv")"
got="$(sed -n '2,3p' "$work/out")"
[ "$got" = "$want" ] || fail "the consumer's figures differ from the runner's: got $got, want $want"
mass="$(awk -F, 'NR == 4 {print $6}' "$work/runner.csv")"
grep -q "liquid mass $mass, grid 40 x 40" "$work/out" || fail "the particles' masses do not add up to $mass: $(tail -1 "$work/out")"
if [ "$pictures" = yes ]; then
    [ "$(head -c 15 "$work/picture.ppm" | head -2 | tr '\n' ' ')" = "P6 300 300 " ] || fail "no picture written"
fi
# A bad scene is a brisel::Error with the runner's message.
if "$work/consumer/consumer" nowhere 1 >"$work/out" 2>"$work/err"; then fail "an unknown scene was accepted"; fi
grep -q '^drop_stats: --scene: "nowhere": no such scene' "$work/err" || fail "unexpected message: $(cat "$work/err")"

# pkg-config: the flags of the installed .pc file alone.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags="$(pkg-config --cflags --libs brisel)" || die "pkg-config does not know brisel"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror "$source_dir/examples/cpp/main.cpp" -o "$work/pc-consumer" $flags \
    -Wl,-rpath,"$libdir" 2>"$work/pc.log" || die "the pkg-config build failed: $(cat "$work/pc.log")"
OMP_NUM_THREADS=1 "$work/pc-consumer" drop 50 >"$work/pc-out" || die "the pkg-config build does not run"
[ "$(sed -n 2p "$work/pc-out")" = "$(echo "$want" | head -1)" ] ||
    fail "the pkg-config build's figures differ: $(sed -n 2p "$work/pc-out")"

# Python: the module from the prefix finds the library beside it.
module="$(find "$prefix" -path '*brisel/__init__.py' | head -1)"
if [ -n "$module" ]; then
    python=/usr/bin/python3
    [ -x "$python" ] || python=python3
    PYTHONPATH="$(dirname "$(dirname "$module")")" "$python" -c \
        'import brisel; w = brisel.World(scene="drop"); w.step(3); assert w.stats()["step"] == 3' 2>"$work/py.err" ||
        fail "the installed Python module does not run: $(tail -3 "$work/py.err")"
fi
finish "consumer: the installed package builds a project with CMake and with pkg-config, and the Python module runs"
