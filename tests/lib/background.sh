# Shared by the command-line tests that stop a long run of the headless
# runner with a signal: a scratch folder, one run in the background and a
# trap that ends that run and removes the folder however the script ends.

# Makes the scratch folder `work` and sets the trap; call once, first.
make_work_folder() {
    work="$(mktemp -d)"
    background_pid=""
    trap 'end_background; rm -rf "$work"' EXIT
}

# Ends the background run, if one is going, without waiting for it.
end_background() {
    [ -z "${background_pid:-}" ] || kill "$background_pid" 2>/dev/null || true
    background_pid=""
}

# start_background OUT ERR [NAME=VALUE...] COMMAND...: starts COMMAND in the
# background, with the settings before it in its environment (as env takes
# them), its standard output to OUT and its standard error to ERR, and
# SIGINT and SIGTERM at their defaults: a shell starts background jobs with
# SIGINT ignored, which the program would keep, where a terminal's Ctrl-C
# finds it at its default.
start_background() {
    local out="$1" err="$2"
    shift 2
    env --default-signal=INT,TERM "$@" >"$out" 2>"$err" &
    background_pid=$!
}

# wait_for_lines FILE N: waits until FILE, the background run's output, has
# N lines or more. The run opens its output itself, which on a busy machine
# may come after the first look here. Returns 1 if the run ended before or
# had not got there within a limit that only guards against a hang (60 s).
wait_for_lines() {
    for _ in $(seq 1 600); do
        if [ -e "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; then return 0; fi
        kill -0 "$background_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# stop_background SIGNAL: sends SIGNAL to the background run and waits for
# it to end; its exit status is left in background_status.
stop_background() {
    kill -s "$1" "$background_pid" 2>/dev/null || true
    background_status=0
    wait "$background_pid" || background_status=$?
    background_pid=""
}
