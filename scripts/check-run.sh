#!/usr/bin/env bash
# Runs scripts/run.sh as a new user would, under a private virtual X server,
# and stops the window program once its window is open. Fails when run.sh
# fails or ends before a window appears. CI runs it before and after
# scripts/test.sh, so that the two quick-start commands are seen to work in
# either order on one build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
install_missing xvfb xauth xdotool x11-utils
. "$root/tests/lib/xserver.sh"
start_xserver
log="$(mktemp)"
bash "$root/scripts/run.sh" >"$log" 2>&1 &
APP_PID=$!
# The build comes first, so the window may take minutes; the program is
# waited for, not a fixed time.
while kill -0 "$APP_PID" 2>/dev/null; do
    if xdotool search --onlyvisible --name brisel >/dev/null 2>&1; then
        kill "$APP_PID" 2>/dev/null || true
        wait "$APP_PID" 2>/dev/null || true
        rm -f "$log"
        echo "check-run: scripts/run.sh built the program and opened its window"
        exit 0
    fi
    sleep 0.5
done
status=0
wait "$APP_PID" || status=$?
echo "check-run: scripts/run.sh ended (status $status) without opening a window:" >&2
tail -20 "$log" >&2
exit 1
