#!/usr/bin/env bash
# The headless pictures are the window's pictures: the real brisel window
# runs on one thread under a virtual X server (so its run is the same as a
# one-thread headless run), is stepped by hand to a known step and saves its
# picture; then headless pictures of the steps around it are searched for
# the one that matches, the overlay's rows left out: it must be that very
# step.
# Prints the best step, how many pixels differ there and at its
# neighbours. Exits 77 (skipped) when the build has no picture support.
set -euo pipefail
build="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="$build/brisel-headless"
if "$tool" --help | grep "no picture support" >/dev/null || [ ! -x "$build/brisel" ]; then
    echo "no window program or no picture support in this build; skipped"
    exit 77
fi
# shellcheck source=../lib/xserver.sh
. "$root/tests/lib/xserver.sh"
WORK_DIR="$(mktemp -d)"
work="$WORK_DIR"
start_xserver

# The window: one thread, started paused and stepped with 'n' to a known
# step, which the program itself reports when 'f' saves its picture; so the
# step photographed does not depend on how fast the machine is. A step past
# the first few: a fresh GL context may round some colours of its first
# pictures one level differently.
target=40
launch_in_display "$work/stdout.txt" env OMP_NUM_THREADS=1 "$build/brisel" --paused
id="$WIN"
APP_OUT="$work/stdout.txt"
for _ in $(seq 1 "$target"); do xdotool key --window "$id" n 2>/dev/null; done
read -r step saved < <(wait_for_step "$id" "$target")
[ "$step" -eq "$target" ] || { echo "FAIL: $target presses of n took the window to step $step" >&2; exit 1; }
cp "$saved" "$work/window.png"
kill "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
convert "$work/window.png" -depth 8 "rgb:$work/window.rgb"
unset DISPLAY

# Headless pictures of steps first..last, one per step; the pictures of the
# earlier steps go to /dev/null so that only one chunk is ever on disk. BMP,
# which costs no compression for the pictures thrown away.
# Writes the pixels of the chunk, one picture after the other, to chunk.rgb.
render_chunk() {
    local first="$1" last="$2"
    rm -rf "$work/frames"
    mkdir "$work/frames"
    for ((s = 1; s < first; s++)); do ln -s /dev/null "$work/frames/$(printf 'frame_%06d.bmp' "$s")"; done
    OMP_NUM_THREADS=1 "$tool" --threads 1 --steps "$last" --every "$last" --frames "$work/frames" --frame-every 1 \
        --frame-format bmp >/dev/null
    local files=()
    for ((s = first; s <= last; s++)); do files+=("$work/frames/$(printf 'frame_%06d.bmp' "$s")"); done
    convert "${files[@]}" -depth 8 "rgb:$work/chunk.rgb"
}

chunk=20
limit=$((target + 9))
first=$((target - 10))
: >"$work/scores"
while [ "$first" -le "$limit" ]; do
    last=$((first + chunk - 1))
    render_chunk "$first" "$last"
    # One line per step: step, differing pixels outside the overlay.
    python3 - "$work/window.rgb" "$work/chunk.rgb" "$first" >>"$work/scores" <<'PY'
import sys

W = H = 500
window = open(sys.argv[1], "rb").read()
chunk = open(sys.argv[2], "rb").read()
first = int(sys.argv[3])
size = W * H * 3

# The overlay's rows 0 to 18 (the last three the mass surface key, the scene and the export and video keys): row n has its baseline at 1 - (20n + 30) / 500
# in view coordinates; its glyphs start 25 pixels in and reach at most 11
# pixels above and 3 below the baseline (12-point Helvetica).
def baseline(n):
    return H - (1 - (20 * n + 30) / H + 0.0125) / 1.025 * H
top, bottom = int(baseline(0)) - 11, int(baseline(18)) + 4
left, right = 25, W

def masked(image):
    b = bytearray(image)
    for row in range(top, bottom):
        b[3 * (row * W + left):3 * (row * W + right)] = bytes(3 * (right - left))
    return bytes(b)

# Inside the overlay's band only the glyphs themselves (pure white, a
# colour the scene never draws) are the overlay; the rest of the band is
# counted separately.
band = [3 * (row * W + col) for row in range(top, bottom) for col in range(left, right)
        if window[3 * (row * W + col):3 * (row * W + col) + 3] != b"\xff\xff\xff"]

reference = masked(window)
for k in range(len(chunk) // size):
    image = chunk[k * size:(k + 1) * size]
    frame = masked(image)
    differing = sum(reference[p:p + 3] != frame[p:p + 3] for p in range(0, size, 3))
    in_band = sum(window[p:p + 3] != image[p:p + 3] for p in band)
    print(first + k, differing, in_band, len(band))
PY
    if awk '$2 == 0 { found = 1 } END { exit !found }' "$work/scores"; then break; fi
    first=$((last + 1))
done

python3 - "$work/scores" "$target" <<'PY'
import sys

W = H = 500
scores = [tuple(map(int, line.split())) for line in open(sys.argv[1])]
best_step, best, in_band, band = min(scores, key=lambda s: s[1])
by_step = {s[0]: s[1] for s in scores}
compared = W * H - (int(H - (1 - 390 / H + 0.0125) / 1.025 * H) + 4 - (int(H - (1 - 30 / H + 0.0125) / 1.025 * H) - 11)) * (W - 25)
neighbours = [by_step[s] for s in (best_step - 1, best_step + 1) if s in by_step]
print(f"window screenshot = headless picture of step {best_step}: {best} of {compared} compared pixels differ "
      f"({100 * best / compared:.3f}%); the neighbouring steps differ in {', '.join(map(str, neighbours))}; "
      f"searched steps {scores[0][0]} to {scores[-1][0]}")
print(f"inside the overlay's band, {in_band} of the {band} pixels that are not text differ")
# Close: at most 0.5% of the pixels, and clearly closer than the steps
# around it, so that the match is the step and not just the scene.
# The same holds for the rest of the overlay's band.
ok = (best_step == int(sys.argv[2]) and best <= 0.005 * compared and in_band <= 0.005 * band and neighbours
      and all(best * 4 <= n for n in neighbours))
sys.exit(0 if ok else 1)
PY
