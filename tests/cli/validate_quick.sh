#!/usr/bin/env bash
# scripts/validate.sh in its tiny mode: every report file is there, the
# pictures are PNGs, the summary has a line for every grid, set and scene,
# the mass stayed exact without NaN, and the summary's depth figures are
# the ones the CSVs give. A bad option is refused with exit status 2.
# Exits 77 (skipped) when python3 or gnuplot is missing.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
here="$(cd "$(dirname "$0")/../.." && pwd)"
script="$here/scripts/validate.sh"
for tool in python3 gnuplot; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing; skipped"
        exit 77
    fi
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$script" --quick --build "$build" --out "$work/report" >"$work/stdout" 2>"$work/err" ||
    fail "the quick validation failed: $(cat "$work/err")"
grep -q "report: $work/report" "$work/stdout" || fail "it does not say where the report is: $(cat "$work/stdout")"
for picture in front.png volume.png; do
    [ "$(head -c 8 "$work/report/$picture" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] ||
        fail "$picture is not a PNG"
done
summary="$work/report/summary.txt"
[ -s "$summary" ] || fail "no summary.txt"
for grid in 40 64; do
    for set in MM52_table MM52_a2.25in MM52_a1.125in KO96_exp KO96_mps; do
        grep -q "grid  $grid $set " "$summary" || fail "the summary has no front line for $set at grid $grid"
    done
    for scene in drop column; do
        grep -q "^  $scene *grid  $grid: step 1000" "$summary" || fail "no volume line for $scene at grid $grid"
    done
    grep -q "^  grid  $grid: [0-9.]* over 40 steps" "$summary" || fail "no rest pool line for grid $grid"
    for scene in column drop rest; do
        grep -q "^  $scene *grid  $grid: mass exact, no NaN" "$summary" || fail "$scene at grid $grid: mass or NaN"
    done
done
grep -q "^  40 -> 64: " "$summary" || fail "no convergence line"
# The last depth ratio of the drop at grid 64 is the CSV's depth over the
# mass's depth.
expected="$(awk -F, 'NR == 1 { for (k = 1; k <= NF; ++k) col[$k] = k; next }
    { last = $col["depth"] / ($col["mass"] * (0.5 / 64)^2 / (1 - 2 / 64)) } END { printf "%.4f", last }' \
    "$work/report/csv/drop-64.csv")"
grep -q "^  drop   grid  64: .*last (60) $expected " "$summary" ||
    fail "the drop's last ratio is not $expected: $(grep 'drop   grid  64' "$summary")"

status=0
bash "$script" --bogus >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "--bogus: exit status $status, expected 2"
grep -q -- "--bogus" "$work/err" || fail "--bogus: message does not name it: $(cat "$work/err")"
status=0
bash "$script" --steps ten >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "--steps ten: exit status $status, expected 2"

finish "quick validation checks passed"
