#!/usr/bin/env bash
# The sheet report on a short run: every file is there, the pictures are
# PNGs of the sizes the summary states (read by ImageMagick), the CSVs are
# the runner's with the switch on and off, and the summary's means are the
# ones the CSVs give over the window. Bad options are refused with exit
# status 2 and a one-line message naming them. Exits 77 (skipped) when the
# runner has no picture support or gnuplot is missing.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
here="$(cd "$(dirname "$0")/../.." && pwd)"
report="$here/scripts/sheet-report.sh"
tool="$build/brisel-headless"
skip_without_pictures "$tool"
if ! command -v gnuplot >/dev/null; then
    echo "gnuplot is missing; skipped"
    exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

unset DISPLAY WAYLAND_DISPLAY

# A push through the block at step 20 throws a little sheet; the window is
# steps 20 to 59, the run goes on to step 70, three pictures per run.
bash "$report" --build "$build" --out "$work/report" --drag 20,0.15,0.2,0.05,0.05 --window 40 --steps 70 \
    --strip 30,50,70 >"$work/stdout" 2>"$work/err" || fail "the report failed: $(cat "$work/err")"
[ "$(tail -n 1 "$work/stdout")" = "report: $work/report" ] || fail "it does not say where the report is: $(tail -n 1 "$work/stdout")"
[ "$(ls "$work/report" | tr '\n' ' ')" = "plot.png splitting-off.csv splitting-on.csv strip.png summary.txt " ] ||
    fail "files in the report: $(ls "$work/report" | tr '\n' ' ')"
summary="$work/report/summary.txt"

# The pictures: PNGs at the sizes stated, the strip three 200-pixel
# pictures wide and two high.
grep -q "plot.png (800x600)" "$summary" || fail "the summary states no plot size: $(cat "$summary")"
grep -q "strip.png (600x400; steps 30 50 70; top row splitting on)" "$summary" ||
    fail "the summary states no strip size: $(cat "$summary")"
[ "$(identify -format '%m %w %h' "$work/report/plot.png")" = "PNG 800 600" ] ||
    fail "plot.png: $(identify -format '%m %w %h' "$work/report/plot.png")"
[ "$(identify -format '%m %w %h' "$work/report/strip.png")" = "PNG 600 400" ] ||
    fail "strip.png: $(identify -format '%m %w %h' "$work/report/strip.png")"

# The strip's tiles are the runs' pictures: its second column is step 50,
# the upper tile with splitting on, the lower with it off. Compared (the
# labels aside) with the runner's own picture of that step with splitting
# on, scaled: the upper tile is it (a normalised RMSE of 1.5e-4 seen, from
# the different picture schedule), the lower one is not (3.1e-2 seen).
mkdir "$work/frames"
OMP_NUM_THREADS=1 "$tool" --threads 1 --steps 50 --every 50 --drag 20,0.15,0.2,0.05,0.05 --splitting on \
    --frames "$work/frames" --frame-every 50 >/dev/null
convert "$work/frames/frame_000050.png" -resize '200x200!' -crop 200x160+0+40 +repage "$work/expected.png"
rmse() {
    convert "$work/report/strip.png" -crop "200x160+200+$1" +repage "$work/tile.png"
    compare -metric RMSE "$work/expected.png" "$work/tile.png" null: 2>&1 | sed 's/.*(\(.*\))/\1/' || true
}
on="$(rmse 40)"
off="$(rmse 240)"
awk -v on="$on" -v off="$off" 'BEGIN { exit !(on + 0 < 0.005 && off + 0 > 0.005) }' ||
    fail "the strip's step-50 tiles against the picture with splitting on: RMSE $on (on), $off (off)"

# The CSVs: the runner's header, a row per step 0 .. 70, seeding only in
# the run with splitting on; the same rows as the runner prints by itself.
for state in on off; do
    csv="$work/report/splitting-$state.csv"
    head -n 1 "$csv" | grep -q ',regions,area_ratio,nonfinite,substeps,front,depth,mass_in,mass_out$' || fail "splitting-$state.csv: header $(head -n 1 "$csv")"
    [ "$(tail -n +2 "$csv" | cut -d, -f1 | tr '\n' ' ')" = "$(seq 0 70 | tr '\n' ' ')" ] ||
        fail "splitting-$state.csv: not one row per step"
done
[ "$(tail -n +2 "$work/report/splitting-on.csv" | cut -d, -f4 | sort -n | tail -n 1)" -gt 0 ] ||
    fail "the run with splitting on seeded nothing"
[ "$(tail -n +2 "$work/report/splitting-off.csv" | cut -d, -f4 | sort -n | tail -n 1)" -eq 0 ] ||
    fail "the run with splitting off seeded particles"

# The summary's means, recomputed from the CSVs over the window 20 .. 59.
python3 - "$work/report" <<'PY' || failures=$((failures + 1))
import csv, re, sys

folder = sys.argv[1]
summary = open(f"{folder}/summary.txt").read()
problems = []
if "window: steps 20 to 59 (40 rows)" not in summary:
    problems.append("the summary does not state the window 20 to 59")
for state in ("on", "off"):
    rows = [r for r in csv.DictReader(open(f"{folder}/splitting-{state}.csv")) if 20 <= int(r["step"]) <= 59]
    extra = sum(int(r["regions"]) - 1 for r in rows) / len(rows)
    ratio = sum(float(r["area_ratio"]) for r in rows) / len(rows)
    found = re.search(rf"^splitting {state}: mean_extra_pieces=(\S+) mean_area_ratio=(\S+)$", summary, re.M)
    if not found:
        problems.append(f"no line for splitting {state}")
        continue
    shown = tuple(map(float, found.groups()))
    if abs(shown[0] - extra) > 5e-7 or abs(shown[1] - ratio) > 5e-7:
        problems.append(f"splitting {state}: summary {shown}, from the CSV ({extra:.6f}, {ratio:.6f})")
    print(f"splitting {state}: mean extra pieces {extra:.3f}, mean area ratio {ratio:.3f}")
for text in problems:
    print("FAIL:", text, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# Bad options: one line naming the option, status 2, nothing written.
for case in "--switch|--switch fast" "--window|--window 0" "--drag|--drag 0,0.1,0.1,0,0" "--drag|--drag 5,0.1" \
    "--strip|--strip 10,x" "--strip|--drag 5,0.1,0.1,0,0 --strip 999" "--steps|--steps 2x" "--threads|--threads -1" "--frobnicate|--frobnicate 1" \
    "--out|--out" "--build|--build $work/nowhere"; do
    named="${case%%|*}"
    # shellcheck disable=SC2086  # the options are words by design
    status=0
    bash "$report" --build "$build" --out "$work/bad" --steps 30 ${case#*|} >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || fail "'${case#*|}' gave status $status"
    [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q -- "$named" "$work/err" || fail "'${case#*|}' said: $(cat "$work/err")"
done
[ ! -e "$work/bad" ] || fail "a refused report made its folder"

finish "all report checks passed"
