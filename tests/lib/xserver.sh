# Helpers for tests that drive a real window: a private virtual X server,
# screenshots and pixel reads. Sourced by the window test scripts.

# Starts Xvfb on a free display (chosen by the server itself, so parallel
# tests never collide) and exports DISPLAY. Stops it on exit.
start_xserver() {
    local fifo
    fifo="$(mktemp -u)"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 800x700x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    XVFB_PID=$!
    local number
    read -r -t 20 number <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
    rm -f "$fifo"
    export DISPLAY=":$number"
    trap stop_xserver EXIT
}

stop_xserver() {
    if [ -n "${APP_PID:-}" ] && kill -0 "$APP_PID" 2>/dev/null; then kill "$APP_PID" 2>/dev/null || true; fi
    kill "$XVFB_PID" 2>/dev/null || true
    if [ -n "${WORK_DIR:-}" ]; then rm -rf "$WORK_DIR"; fi
}

# Waits for a window whose name matches $1; prints its id.
wait_for_window() {
    local id=""
    for _ in $(seq 1 100); do
        id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)"
        if [ -n "$id" ]; then echo "$id"; return 0; fi
        sleep 0.1
    done
    echo "no window named $1 appeared" >&2
    return 1
}

# Screenshot of window $1 into file $2 (the window's own 500 x 500 pixels).
shoot() {
    import -window "$1" "$2"
}

# Prints "R G B" (0-255) of pixel ($2, $3) of image $1.
pixel() {
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}

# Counts pixels of image $1 inside the geometry $2 (WxH+X+Y) whose colour
# satisfies the fx expression $3 (channels r, g, b in 0 … 1).
count_pixels() {
    convert "$1" -crop "$2" +repage -fx "($3) ? 1 : 0" -format "%[fx:int(mean*w*h+0.5)]" info:
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Takes screenshots of window $1 into $2 until the program has drawn a frame
# (anything not black in the lower half), for up to 10 s.
shoot_first_frame() {
    for _ in $(seq 1 100); do
        shoot "$1" "$2"
        if [ "$(count_pixels "$2" 500x250+0+250 "r > 0.1 || g > 0.1 || b > 0.1")" -gt 1000 ]; then return 0; fi
        sleep 0.1
    done
    fail "window $1 drew nothing within 10 s"
}

# Makes a scratch folder (WORK_DIR), starts a private X server and the
# window program $1 on it, and waits for its window: APP_PID and WIN are
# set for the caller.
start_window_program() {
    WORK_DIR="$(mktemp -d)"
    start_xserver
    "$1" &
    APP_PID=$!
    WIN="$(wait_for_window brisel)"
}
