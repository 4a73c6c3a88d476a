#!/usr/bin/env bash
# brisel-headless under the things that happen to long runs: SIGINT and
# SIGTERM end it between rows (every row complete, status 130 / 143, one
# line on stderr naming the last step); a write that fails (a full disk, a
# reader that went away) stops it at once with status 1 and a one-line
# message; error messages quote unprintable bytes of arguments as escapes.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
. "$(dirname "$0")/../lib/background.sh"
build="$1"
tool="$build/brisel-headless"
make_work_folder

# Every line a complete row of 19 fields, ending in a line break.
complete_csv() {
    [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] &&
        awk -F, 'NF != 19 { bad = 1 } END { exit bad }' "$1"
}

# stopped_by NAME STATUS: a run of the largest step count, one row per step,
# given the signal once it has printed 20 rows.
stopped_by() {
    local name="$1" expected="$2"
    start_background "$work/$name.csv" "$work/$name.err" \
        OMP_NUM_THREADS=1 "$tool" --threads 1 --steps 2147483647 --every 1
    wait_for_lines "$work/$name.csv" 22 || fail "$name: the run ended or stalled before step 20"
    stop_background "$name"
    local status="$background_status"
    [ "$status" -eq "$expected" ] || fail "$name: exit status $status, expected $expected"
    complete_csv "$work/$name.csv" || fail "$name: torn CSV, ends with: $(tail -c 120 "$work/$name.csv" | od -c | tail -n 3)"
    [ "$(wc -l <"$work/$name.err")" -eq 1 ] || fail "$name: stderr is not one line: $(cat "$work/$name.err")"
    local last
    last="$(tail -n 1 "$work/$name.csv" | cut -d, -f1)"
    grep -q -x "brisel-headless: stopped by $name after step $last" "$work/$name.err" ||
        fail "$name: message '$(cat "$work/$name.err")' does not name the last row's step $last"
    # Rows 0, 1, 2, ... without a gap: the last step ran and printed.
    [ "$(($(wc -l <"$work/$name.csv") - 2))" -eq "$last" ] || fail "$name: $(wc -l <"$work/$name.csv") lines up to step $last"
}
stopped_by SIGINT 130
stopped_by SIGTERM 143

# A full disk: the first row fails, the run ends there instead of running
# all its steps (the time limit only turns a run that never stops into a
# failure; a correct one ends at once).
status=0
timeout 60 "$tool" --steps 2147483647 >/dev/full 2>"$work/full.err" || status=$?
[ "$status" -eq 1 ] || fail "stdout on /dev/full: exit status $status, expected 1"
[ "$(wc -l <"$work/full.err")" -eq 1 ] || fail "stdout on /dev/full: stderr is not one line: $(cat "$work/full.err")"
grep -q "cannot write to standard output: No space left on device; stopped before step 1" "$work/full.err" ||
    fail "stdout on /dev/full: message $(cat "$work/full.err")"
status=0
timeout 60 "$tool" --help >/dev/full 2>"$work/help.err" || status=$?
[ "$status" -eq 1 ] || fail "--help on /dev/full: exit status $status, expected 1"
grep -q "cannot write to standard output" "$work/help.err" || fail "--help on /dev/full: message $(cat "$work/help.err")"

# A reader that leaves after 3 lines: the next row fails with EPIPE (not a
# silent death by SIGPIPE, status 141) and the run stops there.
set +o pipefail
OMP_NUM_THREADS=1 timeout 60 "$tool" --threads 1 --steps 2147483647 --every 1 2>"$work/pipe.err" | head -n 3 >/dev/null
status="${PIPESTATUS[0]}"
set -o pipefail
[ "$status" -eq 1 ] || fail "closed pipe: exit status $status, expected 1"
grep -q -E "cannot write to standard output: Broken pipe; stopped after step [0-9]+$" "$work/pipe.err" ||
    fail "closed pipe: message $(cat "$work/pipe.err")"

# Unprintable bytes of arguments come back escaped, on one line, with no
# raw control byte that could drive the terminal.
check_escaped() {
    local expected="$1"
    shift
    local status=0
    "$tool" "$@" >/dev/null 2>"$work/esc.err" || status=$?
    [ "$status" -eq 2 ] || fail "escaping '$expected': exit status $status"
    [ "$(wc -l <"$work/esc.err")" -eq 1 ] || fail "escaping '$expected': stderr is not one line: $(od -c "$work/esc.err" | head)"
    if LC_ALL=C grep -q -P '[\x00-\x08\x0b-\x1f\x7f-\xff]' "$work/esc.err"; then fail "escaping '$expected': raw control bytes"; fi
    grep -q -F -e "$expected" "$work/esc.err" || fail "escaping: '$expected' not in $(cat "$work/esc.err")"
}
check_escaped "--steps: '1\\n\\x1b[2J' is not" --steps $'1\n\e[2J'
check_escaped "unknown option --bad\\tname\\r" $'--bad\tname\r'
if ! "$tool" --help | grep "no picture support" >/dev/null; then
    # Below a plain file, so that the folder cannot be made.
    touch "$work/plain"
    check_escaped "--frames: cannot use folder $work/plain/no\\nsuch\\\\dir\\xc3\\xa9" \
        --frames "$work/plain/no"$'\n'"such\\dir"$'\xc3\xa9'
fi
check_escaped "--drag: '5,0.1,0.1,0.1,\\x7f'" --drag $'5,0.1,0.1,0.1,\x7f'

finish "all robustness checks passed"
