#!/usr/bin/env bash
# Scene files that both programs refuse before anything runs, at once, with
# exit status 2 and one line on stderr naming the file: a FIFO (which would
# hold the open until a writer came), a device, a socket, a folder, a file
# with a NUL byte, a velocity faster than a push. Control bytes of the path
# come back as C escapes. The fastest velocity a scene may have runs without
# a NaN. A signal during the headless runner's set-up ends it at once, with
# the status of a stopped run and nothing on stdout.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export OMP_WAIT_POLICY=passive OMP_NUM_THREADS=1

programs=("$build/brisel-headless")
# The window program refuses a scene before it opens its window, so it
# needs no display for these.
if [ -x "$build/brisel" ]; then programs+=("$build/brisel"); fi

# refused WHAT EXPECTED ARGS...: each program given ARGS exits 2 (the time
# limit only guards against a hang: a correct run ends at once), prints
# nothing on stdout and one line on stderr, free of raw control bytes, that
# holds "NAME: --scene: EXPECTED".
refused() {
    local what="$1" expected="$2" program name status
    shift 2
    for program in "${programs[@]}"; do
        name="$(basename "$program")"
        status=0
        timeout -s KILL 120 "$program" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
        if [ "$status" -ne 2 ]; then
            fail "$name, $what: exit status $status, expected 2 ($(head -c 300 "$work/err"))"
            continue
        fi
        [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$name, $what: stderr is not one line: $(od -c "$work/err" | head -n 5)"
        [ ! -s "$work/out" ] || fail "$name, $what: printed on stdout: $(head -c 200 "$work/out")"
        if LC_ALL=C grep -q -P '[\x00-\x08\x0b-\x1f\x7f-\xff]' "$work/err"; then fail "$name, $what: raw control bytes"; fi
        grep -q -F -e "$name: --scene: $expected" "$work/err" ||
            fail "$name, $what: message '$(cat "$work/err")' lacks '$expected'"
    done
}

box='{"shape": "box", "min": [0.3, 0.3], "max": [0.6, 0.6]'

# Only regular files are scene files.
mkfifo "$work/pipe.json"
refused "FIFO" "$work/pipe.json: is a FIFO (named pipe), not a scene file" --scene "$work/pipe.json"
refused "endless device" "/dev/zero: is a device, not a scene file" --scene /dev/zero
refused "folder" "$work/: is a folder, not a scene file" --scene "$work/"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/scene.sock"
refused "socket" "$work/scene.sock: is a socket, not a scene file" --scene "$work/scene.sock"

# What follows a NUL byte counts: the file is refused.
printf '{"liquid": [%s}]}\0{"walls": ' "$box" >"$work/nul.json"
refused "NUL byte" "$work/nul.json: holds a NUL byte (byte 69 of 79); a scene file is JSON text" --scene "$work/nul.json"

# Velocities up to the fastest push; faster ones are refused on every grid.
printf '{"liquid": [%s, "velocity": [1000, 0]}]}' "$box" >"$work/fast.json"
refused "velocity 1000" "$work/fast.json: liquid[0].velocity (1000, 0) is too fast" --scene "$work/fast.json"
refused "velocity 1000 at grid 256" "$work/fast.json: liquid[0].velocity (1000, 0) is too fast" \
    --scene "$work/fast.json" --grid 256
printf '{"liquid": [%s, "velocity": [0, 1e36]}]}' "$box" >"$work/huge.json"
refused "velocity 1e36" "$work/huge.json: liquid[0].velocity (0, 1e+36) is too fast" --scene "$work/huge.json"
printf '{"liquid": [%s, "velocity": [-11.7, 11.7]}]}' "$box" >"$work/fastest.json"
status=0
"$build/brisel-headless" --threads 1 --scene "$work/fastest.json" --steps 60 --every 5 >"$work/fastest.csv" 2>"$work/err" ||
    status=$?
[ "$status" -eq 0 ] || fail "a scene at the fastest push's speed: exit status $status: $(cat "$work/err")"
awk -F, 'NR > 1 { for (k = 1; k <= NF; k++) if ($k !~ /^-?[0-9]+(\.[0-9]+)?$/) bad = 1; rows++ }
         END { exit bad || rows != 13 }' "$work/fastest.csv" ||
    fail "a scene at the fastest push's speed: rows not all finite: $(tail -n 3 "$work/fastest.csv")"

# Control bytes of the path, shown as the C escapes of every other argument.
refused "control bytes in the path" "$work/a\\tb\\n\\x1b[2J\\\\.json: cannot open: No such file or directory" \
    --scene "$work/a"$'\t'"b"$'\n\e'"[2J\\.json"

# A signal during the set-up: the headless runner is held at the start of
# the scene's layout by the debugger, which then hands it the signal. It
# must end there, with 130 or 143 and one line, before printing any row.
if command -v gdb >/dev/null 2>&1; then
    for signal in SIGINT:130 SIGTERM:143; do
        name="${signal%%:*}"
        expected="${signal##*:}"
        rm -f "$work/sig.out" "$work/sig.err"
        timeout -s KILL 120 gdb -batch -nx -ex 'set pagination off' -ex 'break scene::layout' \
            -ex "run --scene drop --steps 5 >$work/sig.out 2>$work/sig.err" -ex delete -ex "signal $name" \
            --args "$build/brisel-headless" >"$work/gdb.log" 2>&1 </dev/null || true
        code="$(sed -n 's/.*exited with code \([0-7]*\)\]$/\1/p' "$work/gdb.log" | tail -n 1)"
        if ! grep -q "^Breakpoint 1, " "$work/gdb.log"; then
            fail "$name during the set-up: the debugger did not stop at the layout: $(tail -n 5 "$work/gdb.log")"
            continue
        fi
        [ -n "$code" ] && [ "$((8#$code))" -eq "$expected" ] ||
            fail "$name during the set-up: $(grep -E 'exited|signal' "$work/gdb.log" | tail -n 2), expected status $expected"
        [ ! -s "$work/sig.out" ] || fail "$name during the set-up: printed $(wc -l <"$work/sig.out") lines on stdout"
        [ "$(cat "$work/sig.err")" = "brisel-headless: stopped by $name during the set-up" ] ||
            fail "$name during the set-up: stderr $(od -c "$work/sig.err" | head -n 5)"
    done
else
    echo "no gdb: the signals during the set-up are not checked"
fi

finish "all scene file checks passed"
