#!/usr/bin/env bash
# Validation against published dam-break data and of the liquid's volume:
# runs brisel-headless with the defaults of each grid on a plain dam-break
# column, the drop and a pool at rest, then writes into a folder
# front.png (the surge front against the published sets), volume.png (the
# settled depth over the depth the mass stands for, per grid and scene) and
# summary.txt. Run with --help for the options.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
me="validate.sh"

usage() {
    cat <<EOF
Usage: scripts/$me [options]
Runs the dam-break column, the drop and a pool at rest at each grid with the
grid's default settings and writes a validation report into a folder; prints
where the report is.

Options:
  --grids "G1 G2 ..."  grid sizes (default "40 80 128")
  --steps N            steps of the column and drop runs (default 3000)
  --rest-steps N       steps of the pool at rest (default 3000)
  --quick              a tiny run to check the script: grids 40 and 64,
                       60 steps, 40 at rest
  --threads T          threads of each run (default 2; the runs of one grid
                       go side by side)
  --build DIR          build folder holding brisel-headless (default: build)
  --out DIR            report folder, made if missing (default: validation)
  --help               print this text and exit

The column is a plain block of width a = 0.2 and height 2a on the floor
against the left wall (no obstacle), its faces on the inner sides of the
tank's wall ring at every grid. The front Z = z / a, with z the distance of
the largest x of a liquid particle (plus a quarter cell, half the packing's
spacing) from the wall behind the column, is plotted against
T = t sqrt(2 g / a), as in docs/validation/dam-break-front.csv, up to one cell
before the far wall.

Report files: csv/ (every run's rows), front.png, volume.png and summary.txt
(the front's error against each published set, largest and root mean square,
with and without the time shift that fits best; the root mean square
difference between the fronts of successive grids; the depth over the mass's
depth at steps 1000 and 3000 and its largest deviation from step 200 on; the
pool at rest's largest liquid speed; whether the mass stayed exact and no
figure was NaN). Needs python3 and gnuplot (Debian: gnuplot-nox).

Exit status: 0 on success, 2 for a bad option, 1 if a run or a plot fails.
EOF
}

grids="40 80 128"
steps=3000
rest_steps=3000
threads=2
build="build"
out="validation"
while [ $# -gt 0 ]; do
    case "$1" in
        --grids) grids="${2:?--grids needs a value}"; shift 2 ;;
        --steps) steps="${2:?--steps needs a value}"; shift 2 ;;
        --rest-steps) rest_steps="${2:?--rest-steps needs a value}"; shift 2 ;;
        --quick) grids="40 64"; steps=60; rest_steps=40; shift ;;
        --threads) threads="${2:?--threads needs a value}"; shift 2 ;;
        --build) build="${2:?--build needs a value}"; shift 2 ;;
        --out) out="${2:?--out needs a value}"; shift 2 ;;
        --help) usage; exit 0 ;;
        *) echo "$me: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done
for value in "$steps" "$rest_steps" "$threads"; do
    case "$value" in ''|*[!0-9]*) echo "$me: '$value' is not a whole number" >&2; exit 2 ;; esac
done
for g in $grids; do
    case "$g" in ''|*[!0-9]*) echo "$me: grid '$g' is not a whole number" >&2; exit 2 ;; esac
done
tool="$build/brisel-headless"
[ -x "$tool" ] || { echo "$me: no $tool (build first, or give --build)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "$me: needs python3" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "$me: needs gnuplot (Debian: gnuplot-nox)" >&2; exit 1; }
data="$here/docs/validation/dam-break-front.csv"
mkdir -p "$out/csv"

# Scene files of one grid: the column's faces on the inner sides of the
# wall ring (one cell wide), the pool 0.3 deep.
column_width=0.2
scenes() {
    local n="$1"
    python3 - "$n" "$column_width" "$out/csv" <<'EOF'
import sys
n, a, folder = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
with open(f"{folder}/column-{n}.json", "w") as f:
    f.write('{"name": "column", "description": "A liquid column of width a and height 2a collapses along the floor.",'
            f' "liquid": [{{"shape": "box", "min": [0, 0], "max": [{1 / n + a!r}, {1 / n + 2 * a!r}]}}]}}\n')
with open(f"{folder}/rest-{n}.json", "w") as f:
    f.write('{"name": "rest", "description": "A pool at rest.",'
            ' "liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.3]}]}\n')
EOF
}

run() {  # name grid steps every options...
    local name="$1" n="$2" count="$3" every="$4"
    shift 4
    if ! OMP_NUM_THREADS="$threads" "$tool" --grid "$n" --steps "$count" --every "$every" --threads "$threads" "$@" \
        >"$out/csv/$name-$n.csv" 2>"$out/csv/$name-$n.err"; then
        echo "$me: the $name run at grid $n failed: $(tail -n 1 "$out/csv/$name-$n.err")" >&2
        return 1
    fi
    rm -f "$out/csv/$name-$n.err"
}

failed=0
for n in $grids; do
    scenes "$n"
    pids=()
    run column "$n" "$steps" 1 --scene "$out/csv/column-$n.json" & pids+=($!)
    run drop "$n" "$steps" 10 --scene drop & pids+=($!)
    run rest "$n" "$rest_steps" 10 --scene "$out/csv/rest-$n.json" & pids+=($!)
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
done
[ "$failed" -eq 0 ] || exit 1

python3 - "$out" "$data" "$column_width" $grids <<'EOF'
import csv, math, sys

out, data_file, a = sys.argv[1], sys.argv[2], float(sys.argv[3])
grids = [int(g) for g in sys.argv[4:]]
g = 9.8
dt = 0.006

published = {}
for line in open(data_file):
    if line.startswith("#") or line.startswith("set,"):
        continue
    name, T, Z = line.strip().split(",")
    published.setdefault(name, []).append((float(T), float(Z)))

def rows(name, n):
    return list(csv.DictReader(open(f"{out}/csv/{name}-{n}.csv")))

def is_nan(r):
    return any(v.strip().lower() in ("nan", "-nan", "inf", "-inf") for v in r.values())

# The front of one grid as (T, Z) up to one cell before the far wall.
def front(n):
    far = (1 - 2 / n - 0.25 / n) / a - 1 / (n * a)
    curve = []
    for r in rows("column", n):
        Z = (float(r["front"]) + 0.25 / n - 1 / n) / a
        if Z > far:
            break
        curve.append((int(r["step"]) * dt * math.sqrt(2 * g / a), Z))
    return curve

def at(curve, T):
    for (t0, z0), (t1, z1) in zip(curve, curve[1:]):
        if t0 <= T <= t1:
            return z0 + (z1 - z0) * (T - t0) / (t1 - t0)
    return None

def errors(curve, points, shift=0.0):
    out = []
    for T, Z in points:
        if T == 0:
            continue  # the release itself: Z = 1 by construction
        z = at(curve, T + shift)
        if z is not None:
            out.append((z - Z) / Z)
    return out

def best_shift(curve, points):
    best = (float("inf"), 0.0, [])
    for k in range(-200, 201):
        shift = k * 0.005
        e = errors(curve, points, shift)
        # The shift must keep at least half the points comparable.
        if len(e) < max(2, len(errors(curve, points)) // 2):
            continue
        rms = math.sqrt(sum(x * x for x in e) / len(e))
        if rms < best[0]:
            best = (rms, shift, e)
    return best

lines = []
say = lines.append
say("brisel validation: the grids' defaults (substeps of at most --cfl cells, volume correction),")
say(f"grids {' '.join(map(str, grids))}; column width a = {a}, height 2a")
say("")
say("Surge front Z against T, error (brisel - published) / published over the published points")
say("before the front comes within a cell of the far wall (n: points compared):")
curves = {n: front(n) for n in grids}
for n in grids:
    for name, points in published.items():
        e = errors(curves[n], points)
        if not e:
            continue
        rms = math.sqrt(sum(x * x for x in e) / len(e))
        brms, shift, be = best_shift(curves[n], points)
        bmax = max(abs(x) for x in be) if be else float("nan")
        say(f"  grid {n:3d} {name:14s} n={len(e):2d}  largest {max(abs(x) for x in e) * 100:5.1f} %  rms {rms * 100:5.1f} %"
            f"   best shift {shift:+.3f}: largest {bmax * 100:5.1f} %  rms {brms * 100:5.1f} %")
say("")
say("Front convergence: rms of Z between successive grids over their common T (every 0.05):")
for n0, n1 in zip(grids, grids[1:]):
    c0, c1 = curves[n0], curves[n1]
    top = min(c0[-1][0], c1[-1][0])
    diffs = []
    T = 0.05
    while T <= top:
        z0, z1 = at(c0, T), at(c1, T)
        if z0 is not None and z1 is not None:
            diffs.append(z1 - z0)
        T += 0.05
    if diffs:
        say(f"  {n0} -> {n1}: {math.sqrt(sum(d * d for d in diffs) / len(diffs)):.4f} ({len(diffs)} points)")
say("")
say("Volume: depth over the depth the mass stands for (mass x (half a cell)^2 / floor width)")
volume_series = {}
for scene in ("drop", "column"):
    for n in grids:
        rs = rows(scene, n)
        ratio = {}
        for r in rs:
            m = float(r["mass"])
            if m <= 0:
                continue
            ratio[int(r["step"])] = float(r["depth"]) / (m * (0.5 / n) ** 2 / (1 - 2 / n))
        volume_series[(scene, n)] = ratio
        late = [abs(v - 1) for s, v in ratio.items() if s >= 200]
        pick = lambda s: f"{ratio[s]:.4f}" if s in ratio else "  -   "
        worst = f"{max(late) * 100:5.1f} %" if late else "  -  "
        say(f"  {scene:6s} grid {n:3d}: step 1000 {pick(1000)}  step 3000 {pick(3000)}"
            f"  last ({max(ratio)}) {ratio[max(ratio)]:.4f}  largest deviation from step 200 on {worst}")
say("")
say("Pool at rest (0.3 deep): largest liquid speed over every printed step")
for n in grids:
    rs = rows("rest", n)
    say(f"  grid {n:3d}: {max(float(r['max_speed']) for r in rs):.6f} over {rs[-1]['step']} steps")
say("")
say("Mass and NaN: every run's mass column against its first row")
for scene in ("column", "drop", "rest"):
    for n in grids:
        rs = rows(scene, n)
        masses = {r["mass"] for r in rs}
        nan = any(is_nan(r) for r in rs)
        say(f"  {scene:6s} grid {n:3d}: mass {'exact' if len(masses) == 1 else 'CHANGED ' + str(sorted(masses)[:3])}"
            f", {'NaN found' if nan else 'no NaN'}, substeps up to {max(int(r['substeps']) for r in rs)}")
open(f"{out}/summary.txt", "w").write("\n".join(lines) + "\n")

# Data files for gnuplot.
for name, points in published.items():
    with open(f"{out}/csv/published-{name}.dat", "w") as f:
        for T, Z in points:
            f.write(f"{T} {Z}\n")
for n in grids:
    with open(f"{out}/csv/front-{n}.dat", "w") as f:
        for T, Z in curves[n]:
            f.write(f"{T} {Z}\n")
    for scene in ("drop", "column"):
        with open(f"{out}/csv/volume-{scene}-{n}.dat", "w") as f:
            for s, v in sorted(volume_series[(scene, n)].items()):
                if s > 0:
                    f.write(f"{s * dt} {v}\n")
with open(f"{out}/csv/sets.txt", "w") as f:
    f.write(" ".join(published) + "\n")
EOF

sets="$(cat "$out/csv/sets.txt")"
plot=""
k=1
for s in $sets; do
    plot+="'$out/csv/published-$s.dat' using 1:2 with points pt $((k + 3)) ps 1.2 title '$s', "
    k=$((k + 1))
done
for n in $grids; do
    plot+="'$out/csv/front-$n.dat' using 1:2 with lines lw 2 title 'brisel, grid $n', "
done
gnuplot <<EOF || { echo "$me: gnuplot failed (front.png)" >&2; exit 1; }
set terminal pngcairo size 900,600 noenhanced
set output '$out/front.png'
set title 'Dam-break surge front: column of width a, height 2a'
set xlabel 'T = t sqrt(2g/a)'
set ylabel 'Z = z/a'
set key left top
set grid
set xrange [0:4]
set yrange [0.5:5.5]
plot ${plot%, }
EOF
vplot=""
for n in $grids; do
    vplot+="'$out/csv/volume-drop-$n.dat' using 1:2 with lines lw 2 title 'drop, grid $n', "
    vplot+="'$out/csv/volume-column-$n.dat' using 1:2 with lines lw 2 dt 2 title 'dam break, grid $n', "
done
gnuplot <<EOF || { echo "$me: gnuplot failed (volume.png)" >&2; exit 1; }
set terminal pngcairo size 900,600 noenhanced
set output '$out/volume.png'
set title 'Depth of the liquid over the depth its mass stands for'
set xlabel 't (s)'
set ylabel 'depth / mass depth'
set key right bottom
set grid
set yrange [0.7:1.2]
plot 1 with lines lc rgb 'black' notitle, ${vplot%, }
EOF
echo "report: $out (summary.txt, front.png, volume.png)"
