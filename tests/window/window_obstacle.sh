#!/usr/bin/env bash
# The right mouse button drags an obstacle: in a pool with a post standing
# in it, a right-button drag from the post to the right takes the post
# there over the next steps, and the liquid in front of it is pushed up
# ahead of it. The window is paused and stepped with n, and what is
# checked is read from pictures it saves with their step, so the
# machine's speed does not matter.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/view.sh"

scene_dir="$(mktemp -d)"
cat >"$scene_dir/post.json" <<'JSON'
{"name": "post",
 "liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.3]}],
 "obstacles": [{"shape": "box", "min": [0.2, 0.05], "max": [0.28, 0.45]}]}
JSON
start_window_program "$build/brisel" --scene "$scene_dir/post.json" --paused
trap 'stop_xserver; rm -rf "$scene_dir"' EXIT
win="$WIN"
shoot_first_frame "$win" "$WORK_DIR/first.png"

read -r step start < <(save_picture "$win")
[ "$step" -eq 0 ] || fail "the paused window is at step $step, not 0"
read -r x y < <(domain_pixel 0.24 0.4)
xdotool mousemove --window "$win" "$x" "$y" mousedown 3 2>/dev/null
for to in 0.28 0.32 0.36 0.40 0.44 0.48 0.52 0.56; do
    read -r x y < <(domain_pixel "$to" 0.4)
    xdotool mousemove --window "$win" "$x" "$y" 2>/dev/null
done
xdotool mouseup 3 2>/dev/null
for _ in $(seq 1 12); do xdotool key --window "$win" n 2>/dev/null; done
read -r step moved < <(wait_for_step "$win" 12)
[ "$step" -eq 12 ] || fail "twelve presses of n went to step $step, not 12"

# The post's cells, above the pool where no liquid covers them.
old_start="$(domain_share "$start" "0.21 0.36 0.27 0.44" "$WALL_FX")"
old_moved="$(domain_share "$moved" "0.21 0.36 0.27 0.44" "$WALL_FX")"
new_start="$(domain_share "$start" "0.53 0.36 0.59 0.44" "$WALL_FX")"
new_moved="$(domain_share "$moved" "0.53 0.36 0.59 0.44" "$WALL_FX")"
echo "post at its old place: $old_start% -> $old_moved%; at the new place: $new_start% -> $new_moved%"
[ "$old_start" -ge 50 ] && [ "$old_moved" -le 10 ] || fail "the post did not leave its place"
[ "$new_start" -le 10 ] && [ "$new_moved" -ge 50 ] || fail "the post did not arrive where it was dragged"
# In front of the post the liquid is pushed up above the pool's surface.
front_start="$(domain_share "$start" "0.62 0.31 0.8 0.4" "$LIQUID_FX")"
front_moved="$(domain_share "$moved" "0.62 0.31 0.8 0.4" "$LIQUID_FX")"
echo "liquid above the surface in front of the post: $front_start% -> $front_moved%"
[ "$front_moved" -ge $(( front_start + 10 )) ] || fail "the liquid in front of the post was not pushed"

echo "window obstacle: ok"
