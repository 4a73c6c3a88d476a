#!/usr/bin/env bash
# The reference runs: one-thread headless runs whose figures (every column
# but step_ms) are committed in tests/reference and must come out exactly
# the same, so that a refactor or a speed-up that changes a result is seen
# at once. `reference_runs.sh BUILD --write` makes the files anew; do that
# only for a change of results that is meant, and say why in its commit.
# `reference_runs.sh BUILD check OPTION...` checks the runs with more options
# given to each, in which %n stands for the run's name (for options that must
# leave the results as they are, such as --export DIR/%n).
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
mode="${2:-check}"
extra=("${@:3}")
tool="$build/brisel-headless"
here="$(cd "$(dirname "$0")/.." && pwd)/reference"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The figures of a run: every column before step_ms, and nonfinite (found
# by its name), which must stay 0.
figures() {
    awk -F, -v OFS=, '
        NR == 1 { for (k = 1; k <= NF; k++) if ($k == "nonfinite") at = k }
        { caught = at ? $at : "missing"; NF = 10; print $0, caught }'
}

while IFS='|' read -r name options; do
    case "$name" in ''|'#'*) continue ;; esac
    more=("${extra[@]/\%n/$name}")
    # shellcheck disable=SC2086  # the options are words by design
    if ! OMP_NUM_THREADS=1 "$tool" --threads 1 $options "${more[@]}" >"$work/out.csv" 2>"$work/err"; then
        fail "$name ($options) failed: $(cat "$work/err")"
        continue
    fi
    figures <"$work/out.csv" >"$work/$name.csv"
    if [ "$mode" = "--write" ]; then
        cp "$work/$name.csv" "$here/$name.csv"
        echo "wrote $here/$name.csv"
    elif ! diff -q "$here/$name.csv" "$work/$name.csv" >/dev/null; then
        fail "$name ($options) differs from tests/reference/$name.csv; first differences:
$(diff "$here/$name.csv" "$work/$name.csv" | head -n 6)"
    fi
done <"$here/runs.txt"

finish "reference runs: all equal"
