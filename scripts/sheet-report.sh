#!/usr/bin/env bash
# A comparison of one switch on and off under the same pushes, in one
# command: runs brisel-headless twice (one thread by default, so the runs
# repeat exactly), then writes into a folder both CSVs, a plot of regions
# and area_ratio over time (gnuplot), a strip of pictures of both runs side
# by side (ImageMagick) and a short summary of the window after the throw.
# Run with --help for the options.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
me="sheet-report.sh"

# The standard throw: the dam break settles for 300 steps, then two pushes
# straight up through the middle of the pool, just before steps 301 and
# 302, throw a sheet that tears unless it is refilled.
standard_throw=(301,0.3,0.08,0,0.12 302,0.3,0.1,0,0.12)

# Sizes of the pictures written (pixels).
plot_width=800
plot_height=600
tile=200

usage() {
    cat <<EOF
Usage: scripts/$me [options]
Runs the default scene with a switch on and off under the same pushes and
writes a comparison report into a folder; prints where the report is.

Options:
  --switch NAME          splitting (default), correction, jittered or
                         stuck-reposition
  --drag STEP,X,Y,DX,DY  a push as brisel-headless takes it; repeatable. Given
                         pushes replace the standard throw (settle 300 steps,
                         then $(printf -- '--drag %s ' "${standard_throw[@]}" | sed 's/ $//'))
  --window W             steps from the first push that the summary averages
                         (default 200)
  --steps N              steps to run (default: to the end of the window)
  --strip S1,S2,...      steps shown in the picture strip (default: 20, 50,
                         100 and W steps into the window)
  --threads T            threads of the runs (default 1: repeatable runs)
  --scene NAME           passed on to brisel-headless as --scene NAME
  --surface KIND         classic (default) or mass: the liquid region drawn
                         and measured, passed on as --surface KIND
  --build DIR            build folder holding brisel-headless (default: build)
  --out DIR              report folder, made if missing (default:
                         sheet-report-SWITCH in the current folder)
  --help                 print this text and exit

Report files: SWITCH-on.csv and SWITCH-off.csv (the runs' rows, one per step),
plot.png ($plot_width x $plot_height: regions and area_ratio over the steps of
both runs), strip.png (a $tile x $tile picture per strip step and run; columns
are the steps, the top row the run with the switch on) and summary.txt (mean
extra pieces, the mean of regions - 1, and mean area_ratio over the window,
for each run). Needs gnuplot (Debian: gnuplot-nox) and ImageMagick.

Exit status: 0 on success, 2 for a bad option or value, 1 if a run or a
picture fails.
EOF
}

usage_error() {
    echo "$me: $*" >&2
    exit 2
}

failure() {
    echo "$me: $*" >&2
    exit 1
}

whole() { [[ "$1" =~ ^[0-9]+$ ]] && [ "${#1}" -le 9 ]; }

switch=splitting
drags=()
window=200
steps=""
strip=""
threads=1
scene=""
surface=""
build="$here/build"
out=""
while [ $# -gt 0 ]; do
    option="$1"
    case "$option" in
        --help) usage; exit 0 ;;
        --switch | --drag | --window | --steps | --strip | --threads | --scene | --surface | --build | --out) ;;
        --*) usage_error "unknown option $option" ;;
        *) usage_error "unexpected argument $option" ;;
    esac
    [ $# -ge 2 ] || usage_error "$option needs a value"
    value="$2"
    shift 2
    case "$option" in
        --switch)
            case "$value" in
                splitting | correction | jittered | stuck-reposition) switch="$value" ;;
                *) usage_error "--switch: '$value' is not one of splitting, correction, jittered, stuck-reposition" ;;
            esac ;;
        --drag)
            # The runner checks the numbers; here only the step is needed.
            [[ "$value" =~ ^[0-9]+,[^,]+,[^,]+,[^,]+,[^,]+$ ]] && whole "${value%%,*}" && [ "${value%%,*}" -ge 1 ] ||
                usage_error "--drag: '$value': expected STEP,X,Y,DX,DY with a whole STEP of at least 1"
            drags+=("$value") ;;
        --window)
            whole "$value" && [ "$value" -ge 1 ] || usage_error "--window: '$value' is not a whole number of at least 1"
            window="$value" ;;
        --steps)
            whole "$value" && [ "$value" -ge 1 ] || usage_error "--steps: '$value' is not a whole number of at least 1"
            steps="$value" ;;
        --strip)
            [[ "$value" =~ ^[0-9]+(,[0-9]+)*$ ]] || usage_error "--strip: '$value' is not a list of steps S1,S2,..."
            for s in ${value//,/ }; do
                whole "$s" && [ "$s" -ge 1 ] || usage_error "--strip: step '$s' is not a whole number of at least 1"
            done
            strip="$value" ;;
        --threads)
            whole "$value" && [ "$value" -ge 1 ] || usage_error "--threads: '$value' is not a whole number of at least 1"
            threads="$value" ;;
        --scene)
            [ -n "$value" ] || usage_error "--scene: the name is empty"
            scene="$value" ;;
        --surface)
            case "$value" in classic | mass) surface="$value" ;;
                *) usage_error "--surface: '$value' is neither classic nor mass" ;; esac ;;
        --build)
            [ -n "$value" ] || usage_error "--build: the folder name is empty"
            build="$value" ;;
        --out)
            [ -n "$value" ] || usage_error "--out: the folder name is empty"
            out="$value" ;;
    esac
done

tool="$build/brisel-headless"
[ -x "$tool" ] || usage_error "--build: no brisel-headless in $build (build it first: cmake --build $build)"
command -v gnuplot >/dev/null || failure "gnuplot is missing (Debian: apt-get install gnuplot-nox)"
command -v convert >/dev/null || failure "ImageMagick's convert is missing (Debian: apt-get install imagemagick)"

standard=no
if [ ${#drags[@]} -eq 0 ]; then
    drags=("${standard_throw[@]}")
    standard=yes
fi
first=""
for drag in "${drags[@]}"; do
    s="${drag%%,*}"
    if [ -z "$first" ] || [ "$s" -lt "$first" ]; then first="$s"; fi
done
window_end=$((first + window - 1))
[ -n "$steps" ] || steps="$window_end"
[ "$steps" -ge "$first" ] || usage_error "--steps: $steps ends before the first push (step $first)"
if [ -z "$strip" ]; then
    last=$((window_end < steps ? window_end : steps))
    for s in $((first + 19)) $((first + 49)) $((first + 99)); do
        [ "$s" -ge "$last" ] || strip="$strip$s,"
    done
    strip="$strip$last"
fi
strip_steps=()
for s in ${strip//,/ }; do
    [ "$s" -le "$steps" ] || usage_error "--strip: step $s is after the last step ($steps)"
    strip_steps+=("$s")
done
[ -n "$out" ] || out="sheet-report-$switch"
mkdir -p "$out" || failure "--out: cannot make folder $out"
out="$(cd "$out" && pwd)"

# Pictures are saved every K-th step, K the greatest common divisor of the
# strip's steps, and only the strip's are kept.
gcd() {
    local a="$1" b="$2" t
    while [ "$b" -ne 0 ]; do t=$((a % b)); a="$b"; b="$t"; done
    echo "$a"
}
every="${strip_steps[0]}"
for s in "${strip_steps[@]}"; do every="$(gcd "$every" "$s")"; done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

runner_args=(--threads "$threads" --steps "$steps" --every 1)
[ -z "$scene" ] || runner_args+=(--scene "$scene")
[ -z "$surface" ] || runner_args+=(--surface "$surface")
for drag in "${drags[@]}"; do runner_args+=(--drag "$drag"); done

for state in on off; do
    mkdir "$work/$state"
    if ! OMP_NUM_THREADS="$threads" "$tool" "${runner_args[@]}" "--$switch" "$state" \
        --frames "$work/$state" --frame-every "$every" >"$out/$switch-$state.csv" 2>"$work/err"; then
        failure "the run with $switch $state failed: $(head -n 1 "$work/err")"
    fi
done

# Columns by name, so that the report reads the runner's own header.
column() {
    local name="$1" k=1 field
    for field in $(head -n 1 "$out/$switch-on.csv" | tr ',' ' '); do
        if [ "$field" = "$name" ]; then echo "$k"; return; fi
        k=$((k + 1))
    done
    failure "the runner's CSV has no column $name"
}
c_step="$(column step)"
c_regions="$(column regions)"
c_ratio="$(column area_ratio)"

# Means over the window's rows (steps first .. window_end that were run).
window_means() {
    awk -F, -v a="$first" -v b="$window_end" -v s="$c_step" -v r="$c_regions" -v q="$c_ratio" '
        NR > 1 && $s >= a && $s <= b { n++; extra += $r - 1; ratio += $q }
        END { if (n == 0) exit 1; printf "%.6f %.6f %d\n", extra / n, ratio / n, n }' "$1"
}
read -r extra_on ratio_on rows < <(window_means "$out/$switch-on.csv") || failure "no rows in the window"
read -r extra_off ratio_off _ < <(window_means "$out/$switch-off.csv") || failure "no rows in the window"

# The plot: regions above, area_ratio below, both runs in each; the
# window is shaded.
gnuplot <<EOF || failure "gnuplot could not draw the plot"
set terminal pngcairo size $plot_width,$plot_height font "sans,10"
set output "$out/plot.png"
set datafile separator ","
set multiplot layout 2,1 title "$switch on and off under the same pushes"
set key top left
set grid
set object 1 rect from $first, graph 0 to $window_end, graph 1 fc rgb "#eeeeee" fs solid noborder behind
# Step 0 is left out: it has no drawn surface yet.
after0(c) = column($c_step) > 0 ? column(c) : NaN
set ylabel "regions"
plot "$out/$switch-on.csv" using $c_step:(after0($c_regions)) with lines lw 1.5 lc rgb "#d95f02" title "$switch on", \
     "$out/$switch-off.csv" using $c_step:(after0($c_regions)) with lines lw 1.5 lc rgb "#1b9e77" title "$switch off"
set ylabel "area ratio"
set xlabel "step"
plot "$out/$switch-on.csv" using $c_step:(after0($c_ratio)) with lines lw 1.5 lc rgb "#d95f02" title "$switch on", \
     "$out/$switch-off.csv" using $c_step:(after0($c_ratio)) with lines lw 1.5 lc rgb "#1b9e77" title "$switch off"
unset multiplot
EOF

# The strip: one row per run, one column per step, each picture scaled to
# the tile size and labelled in its black upper part.
font=()
if command -v fc-match >/dev/null; then
    file="$(fc-match -f '%{file}' sans 2>/dev/null || true)"
    [ -z "$file" ] || [ ! -f "$file" ] || font=(-font "$file")
fi
for state in on off; do
    tiles=()
    for s in "${strip_steps[@]}"; do
        picture="$work/$state/$(printf 'frame_%06d.png' "$s")"
        [ -f "$picture" ] || failure "the run with $switch $state saved no picture of step $s"
        convert "$picture" -resize "${tile}x${tile}!" "${font[@]}" -fill white -pointsize 12 \
            -annotate +10+22 "$switch $state, step $s" "$work/tile-$state-$s.png" 2>/dev/null ||
            failure "ImageMagick could not make the picture of step $s"
        tiles+=("$work/tile-$state-$s.png")
    done
    convert "${tiles[@]}" +append "$work/row-$state.png" || failure "ImageMagick could not join the pictures"
done
convert "$work/row-on.png" "$work/row-off.png" -append "$out/strip.png" || failure "ImageMagick could not join the rows"

{
    echo "brisel sheet report: $switch on against off"
    echo "scene: ${scene:-default}; surface: ${surface:-classic}; threads: $threads; steps: $steps"
    if [ "$standard" = yes ]; then
        echo "pushes: the standard throw, $(printf -- '--drag %s ' "${drags[@]}" | sed 's/ $//')"
    else
        echo "pushes: $(printf -- '--drag %s ' "${drags[@]}" | sed 's/ $//')"
    fi
    echo "window: steps $first to $window_end ($rows rows)"
    echo "mean extra pieces = mean(regions - 1); mean area ratio = mean(area_ratio)"
    echo "$switch on: mean_extra_pieces=$extra_on mean_area_ratio=$ratio_on"
    echo "$switch off: mean_extra_pieces=$extra_off mean_area_ratio=$ratio_off"
    echo "files: $switch-on.csv $switch-off.csv plot.png (${plot_width}x${plot_height})" \
        "strip.png ($((tile * ${#strip_steps[@]}))x$((tile * 2)); steps ${strip_steps[*]}; top row $switch on)"
} >"$out/summary.txt"

cat "$out/summary.txt"
echo "report: $out"
