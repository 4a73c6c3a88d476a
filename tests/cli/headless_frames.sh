#!/usr/bin/env bash
# Pictures of a headless run, read back by independent readers (ImageMagick
# for the format and the pixels, Python for the arithmetic): the right
# files, size and format (PNG by default, BMP on request, the same
# pixels); the liquid block at the lower left of the first
# picture and the walls along the border; a later picture of the dam break
# that differs from the first where the liquid has moved; a failed write
# that stops the run; and pictures that leave the simulation as it is.
# Exits 77 (skipped) when the build has no picture support.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tool="$build/brisel-headless"
skip_without_pictures "$tool"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT


# No display server: the pictures must not need one.
unset DISPLAY WAYLAND_DISPLAY
mkdir "$work/frames"
OMP_NUM_THREADS=1 "$tool" --threads 1 --steps 100 --every 10 --frames "$work/frames" >"$work/with.csv" 2>"$work/err" ||
    fail "the run with pictures failed: $(cat "$work/err")"

# Every 10th step by default, named by the 6-digit step; nothing else left
# in the folder.
expected="$(for s in 10 20 30 40 50 60 70 80 90 100; do printf 'frame_%06d.png\n' "$s"; done)"
actual="$(ls -A "$work/frames")"
[ "$actual" = "$expected" ] || fail "files in the folder: $(echo "$actual" | tr '\n' ' ')"

# Format: PNG, 500 x 500, 8 bits per channel, RGB without alpha, and
# compressed: the mostly black pictures of this scene take a few tens of
# kilobytes at most, where a BMP takes 750.
for file in "$work"/frames/*.png; do
    info="$(identify -format '%m %w %h %z %[channels]' "$file")"
    [ "$info" = "PNG 500 500 8 srgb" ] || fail "$(basename "$file"): identify says '$info'"
    [ "$(stat -c %s "$file")" -lt 100000 ] || fail "$(basename "$file"): $(stat -c %s "$file") bytes"
done

# --frame-format bmp: the same pictures as uncompressed 24-bit BMPs with the
# 40-byte information header (ImageMagick's BMP3), pixel for pixel.
mkdir "$work/bmp"
OMP_NUM_THREADS=1 "$tool" --threads 1 --steps 20 --every 10 --frames "$work/bmp" --frame-format bmp \
    >/dev/null 2>"$work/err" || fail "the run with BMP pictures failed: $(cat "$work/err")"
[ "$(ls -A "$work/bmp" | tr '\n' ' ')" = "frame_000010.bmp frame_000020.bmp " ] ||
    fail "files in the BMP folder: $(ls -A "$work/bmp" | tr '\n' ' ')"
for s in 10 20; do
    file="$work/bmp/frame_$(printf %06d "$s").bmp"
    info="$(identify -format '%m %w %h %z %[channels] %C' "$file")"
    [ "$info" = "BMP3 500 500 8 srgb None" ] || fail "$(basename "$file"): identify says '$info'"
    # 54 header bytes and 500 rows of 1500 bytes (no padding needed).
    [ "$(stat -c %s "$file")" -eq 750054 ] || fail "$(basename "$file"): $(stat -c %s "$file") bytes"
    differing="$(compare -metric AE "$file" "$work/frames/frame_$(printf %06d "$s").png" null: 2>&1 || true)"
    [ "$differing" = "0" ] || fail "step $s: the BMP and the PNG picture differ in $differing pixels"
done

# Pixels, top row first, 3 bytes each.
for s in 10 100; do
    convert "$work/frames/frame_$(printf %06d "$s").png" -depth 8 "rgb:$work/frame_$s.rgb"
done

python3 - "$work/frame_10.rgb" "$work/frame_100.rgb" <<'PY' || failures=$((failures + 1))
import sys

W = H = 500
first, later = (open(path, "rb").read() for path in sys.argv[1:3])
assert len(first) == len(later) == W * H * 3, "pixel data of the wrong size"

def over(colour, alpha, below):
    """A drawing colour (0..1) blended with source alpha over a pixel (0..255)."""
    return tuple(255 * c * alpha + b * (1 - alpha) for c, b in zip(colour, below))

BLACK = (0, 0, 0)
REGION = over((0.1, 0.2, 0.3), 1.0, BLACK)
WALL_CELL = over((1.0, 0.7, 0.4), 0.3, BLACK)
WALL_PARTICLE = over((0.7, 0.7, 0.0), 1.0, WALL_CELL)
LIQUID = [REGION,
          over((0.5, 0.7, 1.0), 0.8, REGION), over((0.5, 0.7, 1.0), 0.8, BLACK),
          over((1.0, 0.7, 0.5), 0.8, REGION), over((1.0, 0.7, 0.5), 0.8, BLACK)]
WALL = [WALL_CELL, WALL_PARTICLE]

def near(pixel, colours, tolerance=2):
    return any(all(abs(p - c) <= tolerance for p, c in zip(pixel, colour)) for colour in colours)

def pixel(image, col, row):
    k = 3 * (row * W + col)
    return tuple(image[k:k + 3])

def box(x0, y0, x1, y1):
    """Pixels (col, row) whose centres lie in the domain box; the view shows
    [-0.0125, 1.0125] on both axes, y upwards."""
    scale = W / 1.025
    centre = lambda k: (k + 0.5) / scale - 0.0125
    return [(col, row) for row in range(H) if y0 <= centre(H - 1 - row) <= y1
            for col in range(W) if x0 <= centre(col) <= x1]

def share(image, region, colours):
    return sum(near(pixel(image, c, r), colours) for c, r in region) / len(region)

problems = []
def expect(ok, text):
    if not ok:
        problems.append(text)

# First picture (step 10): the block (0.025 .. 0.3) x (0.025 .. 0.4) has
# barely started to fall, so its inside is liquid colours, and the upper
# part of the tank holds no liquid.
inside = share(first, box(0.05, 0.05, 0.25, 0.33), LIQUID)
expect(inside >= 0.98, f"first picture: liquid colours on {inside:.1%} of the block's inside")
empty = share(first, box(0.45, 0.45, 0.95, 0.95), LIQUID + WALL)
expect(empty == 0, f"first picture: {empty:.1%} of the upper right is coloured")
black = share(first, box(0.45, 0.45, 0.95, 0.95), [BLACK])
expect(black == 1, f"first picture: the upper right is not black ({black:.1%})")

# Walls: the outer ring of cells on every side and the quarter disc around
# (1, 0), in both pictures; the half-cell margin outside the box is black.
# Only the outer half of the ring is tested: the liquid region reaches the
# centres of the ring's cells (0.0125 from the edge) and the liquid
# particles next to a wall are drawn over its inner half.
sides = {"left": (0.002, 0.002, 0.011, 0.998), "right": (0.989, 0.002, 0.998, 0.998),
         "bottom": (0.002, 0.002, 0.998, 0.011), "top": (0.002, 0.989, 0.998, 0.998),
         "quarter disc": (0.85, 0.03, 0.97, 0.15)}
for name, image in (("first", first), ("later", later)):
    for side, rect in sides.items():
        walls = share(image, box(*rect), WALL)
        expect(walls == 1, f"{name} picture: wall colours on {walls:.1%} of the {side} wall")
    margin = share(image, box(-0.0125, -0.0125, -0.002, 1.0125), [BLACK])
    expect(margin == 1, f"{name} picture: the left margin is not black ({margin:.1%})")

# Later picture (step 100): the column has collapsed and the front has run
# along the floor towards the quarter disc.
top_of_block = box(0.05, 0.25, 0.25, 0.38)
floor_ahead = box(0.4, 0.035, 0.6, 0.07)
before, after = share(first, top_of_block, LIQUID), share(later, top_of_block, LIQUID)
expect(before >= 0.98 and after <= 0.02,
       f"top of the block: liquid on {before:.1%} at first, {after:.1%} later")
before, after = share(first, floor_ahead, LIQUID), share(later, floor_ahead, LIQUID)
expect(before == 0 and after >= 0.9, f"floor ahead of the block: liquid on {before:.1%} at first, {after:.1%} later")
changed = sum(first[k:k + 3] != later[k:k + 3] for k in range(0, len(first), 3))
print(f"pixels that differ between steps 10 and 100: {changed} of {W * H}")

for text in problems:
    print("FAIL:", text, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# Drawing pictures changes nothing in the run.
OMP_NUM_THREADS=1 "$tool" --threads 1 --steps 100 --every 10 >"$work/without.csv"
[ "$(cut -d, -f1-10 "$work/with.csv")" = "$(cut -d, -f1-10 "$work/without.csv")" ] ||
    fail "the run with pictures has other figures than the run without"

# A picture that cannot be saved stops the run there, with a message that
# names the file and a non-zero status; earlier pictures stay.
mkdir -p "$work/blocked/frame_000020.png"
status=0
OMP_NUM_THREADS=1 "$tool" --steps 50 --every 10 --frames "$work/blocked" >"$work/blocked.csv" 2>"$work/err" || status=$?
[ "$status" -ne 0 ] || fail "a failed write did not stop the run"
[ "$status" -ne 2 ] || fail "a failed write exited with the usage status 2"
grep -q "frame_000020.png" "$work/err" || fail "the message does not name the file: $(cat "$work/err")"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "the message is not one line: $(cat "$work/err")"
[ -f "$work/blocked/frame_000010.png" ] || fail "the picture before the failure is missing"
[ ! -e "$work/blocked/frame_000030.png" ] || fail "the run went on after the failed write"
[ "$(tail -n +2 "$work/blocked.csv" | cut -d, -f1 | tr '\n' ' ')" = "0 10 " ] ||
    fail "rows of the stopped run: $(tail -n +2 "$work/blocked.csv" | cut -d, -f1 | tr '\n' ' ')"

# --frame-every K, beyond 6 digits the name just grows.
mkdir "$work/sparse"
OMP_NUM_THREADS=1 "$tool" --steps 7 --every 7 --frames "$work/sparse" --frame-every 3 >/dev/null
[ "$(ls "$work/sparse" | tr '\n' ' ')" = "frame_000003.png frame_000006.png " ] ||
    fail "--frame-every 3 over 7 steps wrote: $(ls "$work/sparse" | tr '\n' ' ')"

finish "all picture checks passed"
