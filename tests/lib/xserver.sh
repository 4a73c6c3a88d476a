# Helpers for tests that drive a real window: a private virtual X server,
# screenshots and pixel reads. Sourced by the window test scripts.

# Starts Xvfb on a free display (chosen by the server itself, so parallel
# tests never collide) and exports DISPLAY. Stops it on exit. The server
# does not reset when its last client leaves: a test that starts programs
# one after another would otherwise meet a server resetting after each one
# (and after each short xdotool call), which refuses connections meanwhile.
start_xserver() {
    local fifo
    fifo="$(mktemp -u)"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-800x700}x24" -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
    XVFB_PID=$!
    local number
    read -r -t 20 number <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
    rm -f "$fifo"
    export DISPLAY=":$number"
    trap stop_xserver EXIT
    # The number is given once the server listens; on a loaded machine make
    # sure it also answers before any program connects.
    for _ in $(seq 1 200); do
        if xdpyinfo >/dev/null 2>&1; then return 0; fi
        kill -0 "$XVFB_PID" 2>/dev/null || { echo "Xvfb on $DISPLAY ended at start" >&2; exit 1; }
        sleep 0.1
    done
    echo "Xvfb on $DISPLAY does not answer" >&2
    exit 1
}

# Stops the program and the server, and waits for the server to be gone, so
# that the next test's server never meets this one's display files.
stop_xserver() {
    local status=$?
    if [ -n "${APP_PID:-}" ] && kill -0 "$APP_PID" 2>/dev/null; then kill "$APP_PID" 2>/dev/null || true; fi
    kill "$XVFB_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$XVFB_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "${WORK_DIR:-}" ]; then
        # A test that fails (exits non-zero) keeps its pictures and the
        # program's output for a look afterwards.
        if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
            local kept
            kept="$(mktemp -d "${TMPDIR:-/tmp}/brisel-window-failure.XXXXXX")"
            cp -r "$WORK_DIR/." "$kept/" 2>/dev/null || true
            echo "the failed test's pictures and output are kept in $kept" >&2
        fi
        rm -rf "$WORK_DIR"
    fi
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

# Takes screenshots of window $1 into $2 until two taken a moment apart
# agree, for up to 10 s: a picture that should hold still (the program
# paused) is only compared once the window has finished its first redraws,
# which a loaded machine may spread over several shots.
shoot_still_frame() {
    local previous="$2.previous.png"
    shoot "$1" "$previous"
    for _ in $(seq 1 50); do
        sleep 0.2
        shoot "$1" "$2"
        if [ "$(compare -metric AE "$previous" "$2" null: 2>&1 || true)" = "0" ]; then return 0; fi
        cp "$2" "$previous"
    done
    fail "the picture of window $1 did not hold still within 10 s"
}

# Makes a scratch folder (WORK_DIR), starts a private X server and the
# window program $1 on it with the options that follow, and waits for its
# window: APP_PID and WIN are set for the caller. The program runs in
# WORK_DIR, so the pictures 'f' saves land there, and its standard output
# goes to APP_OUT. One thread, so that its steps are those of a one-thread
# headless run and a loaded machine cannot stall it at a barrier.
start_window_program() {
    WORK_DIR="$(mktemp -d)"
    APP_OUT="$WORK_DIR/stdout.txt"
    : >"$APP_OUT"
    start_xserver
    local program
    program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
    shift
    launch_in_display "$APP_OUT" env OMP_NUM_THREADS=1 "$program" "$@"
}

# Starts command $2... in WORK_DIR on the private server, its standard output
# to file $1 and its standard error to WORK_DIR/stderr.txt, and waits for its
# window: APP_PID and WIN are set. A program that could not connect to the
# freshly started server (seen a few times in a hundred starts on a fully
# loaded machine: "failed to open display") is started again, up to three
# times in all; any other failure shows the program's messages.
launch_in_display() {
    local out="$1" attempt
    shift
    for attempt in 1 2 3; do
        (cd "$WORK_DIR" && exec "$@" >"$out" 2>"$WORK_DIR/stderr.txt") &
        APP_PID=$!
        if WIN="$(wait_for_window brisel)"; then return 0; fi
        if kill -0 "$APP_PID" 2>/dev/null || ! grep -q "failed to open display" "$WORK_DIR/stderr.txt"; then break; fi
        echo "the program could not open the display (attempt $attempt); starting it again" >&2
    done
    cat "$WORK_DIR/stderr.txt" >&2
    fail "no window of $* appeared"
}

# Presses 'f' in window $1 and waits (up to 30 s) for the program to say
# that it saved the picture; prints "STEP FILE". The step is the program's
# own count, so tests that use it never depend on how fast the machine is.
save_picture() {
    local before line
    before="$(grep -c '^saved ' "$APP_OUT" || true)"
    xdotool key --window "$1" f 2>/dev/null
    for _ in $(seq 1 300); do
        if [ "$(grep -c '^saved ' "$APP_OUT" || true)" -gt "$before" ]; then
            line="$(grep '^saved ' "$APP_OUT" | sed -n "$((before + 1))p")"
            local name="${line#saved }"
            name="${name%% *}"
            local step="${name#brisel_}"
            step="${step%.png}"
            echo "$((10#$step)) $WORK_DIR/$name"
            return 0
        fi
        sleep 0.1
    done
    fail "no picture saved within 30 s of pressing f"
}

# Presses key $2 in window $1 and waits (up to 30 s) until a screenshot
# differs from image $3; the new screenshot is left in file $4.
key_until_changed() {
    xdotool key --window "$1" "$2" 2>/dev/null
    for _ in $(seq 1 300); do
        shoot "$1" "$4"
        if [ "$(compare -metric AE "$3" "$4" null: 2>&1 || true)" != "0" ]; then return 0; fi
        sleep 0.1
    done
    fail "the picture did not change within 30 s of pressing $2"
}

# Shoots window $1 into file $3 until the screenshot is image $2 as
# picture_difference sees it, for up to 30 s; returns 1 if it never is. A
# window that holds still for a moment has not always drawn its last frame
# on a busy machine, so a picture that should come back as it was is waited
# for rather than taken from one still frame.
shoot_until_like() {
    for _ in $(seq 1 150); do
        shoot "$1" "$3"
        if [ "$(picture_difference "$2" "$3")" = "0" ]; then return 0; fi
        sleep 0.2
    done
    return 1
}

# Pixels that differ between images $1 and $2 (any size, the same for
# both), leaving out those that are pure white in either: the overlay's
# text, a colour the scene never draws. With $3, a pixel counts only where
# a channel differs by more than $3 levels (of 255).
scene_difference() {
    convert "$1" -depth 8 "rgb:$1.rgb"
    convert "$2" -depth 8 "rgb:$2.rgb"
    python3 - "$1.rgb" "$2.rgb" "${3:-0}" <<'PY'
import sys
a = open(sys.argv[1], "rb").read()
b = open(sys.argv[2], "rb").read()
levels = int(sys.argv[3])
if len(a) != len(b):
    print(-1)
    sys.exit(0)
white = b"\xff\xff\xff"
print(sum(1 for p in range(0, len(a), 3)
          if a[p:p + 3] != b[p:p + 3] and a[p:p + 3] != white and b[p:p + 3] != white
          and max(abs(a[p + k] - b[p + k]) for k in range(3)) > levels))
PY
}

# Pixels of images $1 and $2 (the same size) where a channel differs by
# more than one level: Mesa's software renderer may round a colour one
# level differently from one picture to the next (a fresh context, a window
# of another size), which no change of what is drawn does.
picture_difference() {
    compare -metric AE -fuzz 0.5% "$1" "$2" null: 2>&1 || true
}

# Saves pictures of window $1 (key 'f') until the step the program reports
# with one meets condition $2, a shell arithmetic test of `step` ('step >=
# 300', 'step == 0'), for up to 300 pictures; prints "STEP FILE" of the last
# picture, and returns 1 if none met it. The step is the program's own
# count, so a running window is waited for however fast it steps.
save_until() {
    local step file
    for _ in $(seq 1 300); do
        read -r step file < <(save_picture "$1")
        if (( $2 )); then echo "$step $file"; return 0; fi
        sleep 0.1
    done
    echo "$step $file"
    return 1
}

# Saves pictures of window $1 until the program is at step $2 or later;
# prints "STEP FILE" of that picture. For a paused window after presses of
# 'n': 'f' saves the picture on screen, so an 'f' handled together with the
# last 'n' (a busy machine delivers them in one go) shows the step before it.
wait_for_step() {
    local line
    line="$(save_until "$1" "step >= $2")" || fail "the program did not reach step $2 within 300 pictures"
    echo "$line"
}

# Whether build $1 has the window's control panel, which shows the window's
# own rows (pause, pacing, statistics) instead of the overlay.
has_panel() {
    [ "$(cat "$1/tests/panel" 2>/dev/null)" = on ]
}

# The panel's width, and the part of it above the statistics: the controls
# (scene, grid, switches, surface, solve, run buttons, real-time pacing).
PANEL_WIDTH=320
PANEL_CONTROLS_HEIGHT=194

# Presses Tab in window $1, whose tanks take $2 x $3 pixels, and waits (up to
# 30 s) until a screenshot into $4 shows the window $2 + PANEL_WIDTH wide
# with the panel drawn in it. The screen must be wide enough (XVFB_SCREEN).
show_panel() {
    local size=""
    xdotool key --window "$1" Tab 2>/dev/null
    for _ in $(seq 1 300); do
        shoot "$1" "$4"
        size="$(identify -format '%wx%h' "$4")"
        if [ "$size" = "$(( $2 + PANEL_WIDTH ))x$3" ] &&
           [ "$(count_pixels "$4" "${PANEL_WIDTH}x$3+$2+0" "r > 0.05 || g > 0.05 || b > 0.05")" -gt 1000 ]; then
            return 0
        fi
        sleep 0.1
    done
    fail "Tab did not open the panel (the window is $size)"
}

# Pixels that differ between the panel's controls in images $1 and $2, the
# tanks taking $3 pixels of width.
panel_controls_difference() {
    local box="${PANEL_WIDTH}x${PANEL_CONTROLS_HEIGHT}+$3+0"
    convert "$1" -crop "$box" +repage "$1.controls.png"
    convert "$2" -crop "$box" +repage "$2.controls.png"
    compare -metric AE "$1.controls.png" "$2.controls.png" null: 2>&1 || true
}
