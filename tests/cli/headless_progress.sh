#!/usr/bin/env bash
# brisel-headless keeps one updating progress line on standard error when
# that is a terminal (here a pseudo-terminal made by script(1)), and the CSV
# on standard output is the same as without one. Exits 77 (skipped) without
# script(1).
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tool="$build/brisel-headless"
command -v script >/dev/null || { echo "script(1) not found; skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The line shows from the first step on, so a run of any length has one.
args=(--threads 1 --steps 400 --every 100 --grid 64)
OMP_NUM_THREADS=1 "$tool" "${args[@]}" >"$work/plain.csv" 2>"$work/plain.err"
# The run's standard error is the terminal; its standard output a file.
script -qec "OMP_NUM_THREADS=1 '$tool' ${args[*]} > '$work/tty.csv'" "$work/typescript" >/dev/null
[ ! -s "$work/plain.err" ] || fail "standard error not a terminal, yet written: $(head -c 200 "$work/plain.err")"
cut -d, -f11 --complement "$work/plain.csv" >"$work/a"
cut -d, -f11 --complement "$work/tty.csv" >"$work/b"
cmp -s "$work/a" "$work/b" || fail "the CSV differs with a terminal on standard error"
grep -aq $'\r''step [0-9]* of 400, [0-9]* steps/s, [0-9]*:[0-9][0-9] left' "$work/typescript" ||
    fail "no progress line on the terminal: $(head -c 300 "$work/typescript" | cat -v)"
# The line is cleared at the end: the run's last output is the erase
# (script(1) adds its own closing line after it).
grep -av '^Script done' "$work/typescript" | tail -c 8 | grep -aq $'\r\033\\[K' ||
    fail "the progress line is not cleared at the end"
finish "progress: a line on a terminal, nothing otherwise"
