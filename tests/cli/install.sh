#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts both programs and the scene
# files there, and the installed runner runs a built-in scene and a scene
# file from the installed folder.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || fail "cmake --install failed: $(tail -5 "$work/log")"
[ -x "$prefix/bin/brisel-headless" ] || fail "no bin/brisel-headless in the prefix"
if [ -x "$build/brisel" ]; then
    [ -x "$prefix/bin/brisel" ] || fail "no bin/brisel in the prefix"
fi
for scene in "$(dirname "$0")"/../../scenes/*.json; do
    [ -f "$prefix/share/brisel/scenes/$(basename "$scene")" ] || fail "scene $(basename "$scene") not installed"
done
OMP_NUM_THREADS=1 "$prefix/bin/brisel-headless" --steps 2 --every 1 --scene drop >"$work/out.csv" 2>"$work/err" ||
    fail "the installed runner failed: $(cat "$work/err")"
OMP_NUM_THREADS=1 "$prefix/bin/brisel-headless" --steps 2 --scene "$prefix/share/brisel/scenes/drop.json" \
    >"$work/file.csv" 2>"$work/err" || fail "the installed runner failed on an installed scene file: $(cat "$work/err")"
[ "$(wc -l <"$work/out.csv")" -eq 4 ] || fail "expected a header and three rows, got: $(cat "$work/out.csv")"
finish "install: programs and scenes in the prefix, the installed runner runs"
