#!/usr/bin/env bash
# The Windows program's window under a virtual X server: it opens at
# 500 x 500 with the overlay text on black, the simulation keeps drawing new
# frames, keys reach it ('c' flips row 0), Esc does nothing and 'e' ends it
# at once with status 0.
#
# Usage: window_quit_e.sh PROGRAM [ARGS...]
#   window_quit_e.sh wine dist/brisel.exe      the cross-built program
#   window_quit_e.sh build-serial/brisel       the same behaviour on Linux
# Under Wine a private, throw-away WINEPREFIX is used unless one is given.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/xserver.sh"
. "$here/../lib/overlay.sh"

WORK_DIR="$(mktemp -d)"
own_prefix=""
if [ "$(basename "$1")" = wine ]; then
    if [ -z "${WINEPREFIX:-}" ]; then
        own_prefix="$WORK_DIR/wineprefix"
        export WINEPREFIX="$own_prefix"
    fi
    export WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}"
    # No Mono or Gecko installers: the program needs neither.
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
fi

# KEEP_WORK=DIR keeps the screenshots and the program's output there.
cleanup() {
    if [ -n "${KEEP_WORK:-}" ]; then cp -r "$WORK_DIR" "$KEEP_WORK" 2>/dev/null || true; fi
    stop_xserver
    if [ -n "$own_prefix" ]; then
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
    fi
    rm -rf "$WORK_DIR"
}

start_xserver
trap cleanup EXIT
if [ "$(basename "$1")" = wine ]; then
    # Wine's desktop process keeps the X display it was started with for as
    # long as the prefix's server lives (a few seconds after its last
    # program): wait for an earlier run's server to end, or this window
    # would be created on a display that is gone ("no driver could be
    # loaded"). Creating a prefix takes a while; it is done before the clock
    # of the window's start runs.
    timeout 60 wineserver -w 2>/dev/null || true
    if [ -n "$own_prefix" ]; then wineboot --init >/dev/null 2>&1; fi
fi

"$@" >"$WORK_DIR/program.log" 2>&1 &
APP_PID=$!
started=$SECONDS
win=""
# Wine needs a few seconds to bring up its own services before the window.
for _ in $(seq 1 600); do
    win="$(xdotool search --onlyvisible --name brisel 2>/dev/null | head -n 1 || true)"
    [ -n "$win" ] && break
    kill -0 "$APP_PID" 2>/dev/null || { cat "$WORK_DIR/program.log" >&2; fail "program ended before showing a window"; }
    sleep 0.1
done
[ -n "$win" ] || { cat "$WORK_DIR/program.log" >&2; fail "no window named brisel within 60 s"; }
echo "window after $(( SECONDS - started )) s: $(xdotool getwindowname "$win")"
xdotool windowfocus --sync "$win" 2>/dev/null || true
sleep 1

shoot "$win" "$WORK_DIR/start.png"
size="$(identify -format '%wx%h' "$WORK_DIR/start.png")"
[ "$size" = "500x500" ] || fail "window is $size, not 500x500"
# Black background: the band below the overlay text, where at most a
# splash of the dam break passes.
black="$(count_pixels "$WORK_DIR/start.png" 300x100+100+170 "r<0.05 && g<0.05 && b<0.05")"
[ "$black" -ge 21000 ] || fail "background not black ($black of 30000 pixels)"
for row in 0 1 2 3 4 6; do
    n="$(white_in_row "$WORK_DIR/start.png" "$row")"
    [ "$n" -ge 40 ] || fail "overlay row $row has only $n white pixels"
done

# The dam break moves the liquid, so a later frame differs from the first:
# the idle callback keeps the simulation stepping.
sleep 1
shoot "$win" "$WORK_DIR/later.png"
moved="$(compare -metric AE -fuzz 10% "$WORK_DIR/start.png" "$WORK_DIR/later.png" null: 2>&1 || true)"
[ "${moved%% *}" -gt 100 ] 2>/dev/null || fail "no new frame after 1 s ($moved pixels differ)"

# Keys arrive: 'c' flips row 0 (Enabled to Disabled), so a program that
# survives Esc below has really received it.
xdotool key --window "$win" c 2>/dev/null || true
sleep 0.5
shoot "$win" "$WORK_DIR/c.png"
changed="$(row_difference "$WORK_DIR/later.png" "$WORK_DIR/c.png" 0)"
[ "$changed" -ge 20 ] || fail "row 0 did not change on 'c' ($changed pixels differ)"

# Esc does nothing here: the program keeps running and row 0 keeps its state.
xdotool key --window "$win" Escape 2>/dev/null || true
sleep 2
kill -0 "$APP_PID" 2>/dev/null || fail "program ended on Esc"
shoot "$win" "$WORK_DIR/esc.png"
[ "$(row_difference "$WORK_DIR/c.png" "$WORK_DIR/esc.png" 0)" -eq 0 ] || fail "Esc changed row 0"

# 'e' ends the program at once, with status 0.
xdotool key --window "$win" e 2>/dev/null || true
for _ in $(seq 1 50); do
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$APP_PID" 2>/dev/null; then fail "program still running 5 s after 'e'"; fi
status=0
wait "$APP_PID" || status=$?
APP_PID=""
[ "$status" -eq 0 ] || fail "exit status $status after 'e'"
echo "window quit on e: ok (${moved%% *} pixels moved in 1 s, $changed pixels of row 0 changed on c, Esc ignored)"
