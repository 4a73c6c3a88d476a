#!/usr/bin/env bash
# The first picture of every built-in scene shows the liquid where its file
# puts it: liquid colours at the centre of each liquid region, black where
# the file puts neither liquid nor walls. Exits 77 (skipped) when the build
# has no picture support.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
here="$(cd "$(dirname "$0")/../.." && pwd)"
tool="$build/brisel-headless"
skip_without_pictures "$tool"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY
for file in "$here"/scenes/*.json; do
    name="$(basename "$file" .json)"
    mkdir "$work/$name"
    if ! OMP_NUM_THREADS=1 "$tool" --threads 1 --scene "$name" --steps 1 --frames "$work/$name" --frame-every 1 \
        >/dev/null 2>"$work/err"; then
        fail "$name: $(cat "$work/err")"
        continue
    fi
    convert "$work/$name/frame_000001.png" -depth 8 rgb:"$work/$name.rgb"
    python3 - "$file" "$work/$name.rgb" "$name" <<'PY' || failures=$((failures + 1))
import json, math, sys
scene = json.load(open(sys.argv[1]))
pixels = open(sys.argv[2], "rb").read()
name = sys.argv[3]
size, margin = 500, 0.5 / 40  # the view shows the unit square and half a cell around it

def colour(x, y):
    """The RGB of the domain point (x, y) in the picture."""
    px = int((x + margin) / (1 + 2 * margin) * size)
    py = size - 1 - int((y + margin) / (1 + 2 * margin) * size)
    k = 3 * (py * size + px)
    return pixels[k], pixels[k + 1], pixels[k + 2]

def inside(region, x, y, pad=0.0):
    if region["shape"] == "box":
        (x0, y0), (x1, y1) = region["min"], region["max"]
        return x0 - pad <= x <= x1 + pad and y0 - pad <= y <= y1 + pad
    (cx, cy), r = region["centre"], region["radius"]
    return math.hypot(x - cx, y - cy) <= r + pad

bad = []
for k, region in enumerate(scene["liquid"]):
    if region["shape"] == "box":
        (x0, y0), (x1, y1) = region["min"], region["max"]
        # The centre of the part inside the wall ring.
        x, y = (max(x0, 0.05) + min(x1, 0.95)) / 2, (max(y0, 0.05) + min(y1, 0.95)) / 2
    else:
        x, y = region["centre"]
    r, g, b = colour(x, y)
    # The drawn liquid is dark blue, its particles light blue; both have more
    # blue than red, and neither is black.
    if not (b > r and b >= 40):
        bad.append(f"liquid region {k} at ({x:.3f}, {y:.3f}) drawn {r, g, b}")
def placed(obstacle):
    """An obstacle's shape where it stands at the start."""
    region = dict(obstacle)
    if region["shape"] == "box":
        (x0, y0), (x1, y1) = region["min"], region["max"]
        centre = ((x0 + x1) / 2, (y0 + y1) / 2)
    else:
        centre = tuple(region["centre"])
    at = obstacle.get("start", obstacle["path"][0][1:] if "path" in obstacle else centre)
    dx, dy = at[0] - centre[0], at[1] - centre[1]
    if region["shape"] == "box":
        region["min"], region["max"] = [x0 + dx, y0 + dy], [x1 + dx, y1 + dy]
    else:
        region["centre"] = [at[0], at[1]]
    return region

# Sources fill up and obstacles are drawn as walls from the first step on.
regions = (scene["liquid"] + scene.get("walls", []) + scene.get("sources", [])
           + [placed(o) for o in scene.get("obstacles", [])])
air = [(0.05 + 0.9 * i / 20, 0.05 + 0.9 * j / 20) for i in range(21) for j in range(21)]
air = [(x, y) for x, y in air if not any(inside(q, x, y, pad=0.08) for q in regions)]
if not air:
    bad.append("no air point to check")
for x, y in air:
    if colour(x, y) != (0, 0, 0):
        bad.append(f"air at ({x:.3f}, {y:.3f}) drawn {colour(x, y)}")
        break
for line in bad:
    print(f"FAIL: {name}: {line}", file=sys.stderr)
sys.exit(1 if bad else 0)
PY
done
finish "scene pictures: liquid where every file puts it"
