#!/usr/bin/env bash
# What the seeding is for, measured by the sheet report: over the standard
# throw in the default scene (one thread, 200 steps after the throw), the
# liquid breaks into fewer extra pieces with splitting on than off. Exits
# 77 (skipped) when the runner has no picture support or gnuplot is missing.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
here="$(cd "$(dirname "$0")/../.." && pwd)"
skip_without_pictures "$build/brisel-headless"
if ! command -v gnuplot >/dev/null; then
    echo "gnuplot is missing; skipped"
    exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY

if ! bash "$here/scripts/sheet-report.sh" --build "$build" --out "$work/report" --threads 1 >"$work/stdout" 2>"$work/err"; then
    fail "the report failed: $(cat "$work/err")"
    finish ""
fi
summary="$work/report/summary.txt"
cat "$summary"
grep -q "^pushes: the standard throw" "$summary" || fail "not the standard throw"
grep -q "^window: steps 301 to 500 (200 rows)$" "$summary" || fail "not the standard window"
on="$(sed -n 's/^splitting on: mean_extra_pieces=\([^ ]*\) .*/\1/p' "$summary")"
off="$(sed -n 's/^splitting off: mean_extra_pieces=\([^ ]*\) .*/\1/p' "$summary")"
if [ -z "$on" ] || [ -z "$off" ]; then
    fail "the summary has no mean extra pieces"
elif ! awk -v on="$on" -v off="$off" 'BEGIN { exit !(on < off) }'; then
    fail "mean extra pieces with splitting on ($on) not below splitting off ($off)"
fi
finish "mean extra pieces after the throw: $on with splitting on, $off with splitting off"
