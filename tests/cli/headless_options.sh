#!/usr/bin/env bash
# brisel-headless refuses bad options and values before running anything:
# exit status 2, one line on stderr naming the option, nothing on stdout.
# --help prints the usage and exits 0.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tool="$build/brisel-headless"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT


# refused NAME ARGS...: the run must be refused with a message naming NAME.
refused() {
    local name="$1"
    shift
    local status=0
    "$tool" "$@" >"$work/out" 2>"$work/err" || status=$?
    local shown="$*"
    if [ "$status" -ne 2 ]; then fail "'$shown': exit status $status, expected 2"; fi
    if [ -s "$work/out" ]; then fail "'$shown': printed on stdout: $(head -c 200 "$work/out")"; fi
    if [ "$(wc -l <"$work/err")" -ne 1 ]; then fail "'$shown': stderr is not one line: $(cat "$work/err")"; fi
    if ! grep -q -F -e "$name" "$work/err"; then fail "'$shown': message does not name $name: $(cat "$work/err")"; fi
}

refused --steps --steps -1
refused --steps --steps 2.5
refused --steps --steps 1e3
refused --steps --steps ten
refused --steps --steps ""
refused --steps --steps 99999999999
refused --steps --steps
refused --every --every 0
refused --every --every -3
refused --threads --threads 0
refused --threads --threads 1.0
refused --splitting --splitting maybe
refused --correction --correction 1
refused --jittered --jittered On
refused --stuck-reposition --stuck-reposition
refused --drag --drag 0,0.2,0.2,0.1,0
refused --drag --drag 5,0.2,0.2,0.1
refused --drag --drag 5,0.2,0.2,0.1,zero
refused --drag --drag 5.5,0.2,0.2,0.1,0
refused --frame-every --frame-every 5
refused --frame-every --frames "$work" --frame-every 0
refused --bogus --steps 3 --bogus
refused stray --steps 3 stray
# A bad option after good ones is still refused, and --help does not save it.
refused --every --steps 3 --every 2 --every x
refused --steps --help --steps x

# Pictures: a file where the folder should be (or where a parent should
# be), and a folder nobody can write into (root writes anywhere but into
# /proc) are refused before the first step.
touch "$work/plain-file"
refused --frames --frames "$work/plain-file"
refused --frames --frames "$work/plain-file/below"
refused --frames --frames /proc
# A missing folder is made, with its missing parents, as mkdir -p does.
if "$tool" --steps 2 --frame-every 1 --frames "$work/made/deeper" >/dev/null 2>"$work/err"; then
    [ -f "$work/made/deeper/frame_000002.png" ] || fail "--frames into a missing folder: no picture in it"
elif ! grep -q "no picture support" "$work/err"; then
    fail "--frames into a missing folder failed: $(cat "$work/err")"
fi

# Exports: a file where the folder should be, or below one, and a folder
# nobody can write into; the folder's companions need it.
refused --export --export "$work/plain-file"
refused --export --export "$work/plain-file/below"
refused --export --export /proc
refused --export-every --export-every 5
refused --export-format --export "$work/exports" --export-format vtu
[ ! -e "$work/exports" ] || fail "a refused run made its export folder"
# Videos: the extension, the rate, a folder that is not there.
refused --video --video "$work/run.avi"
refused --video --video "$work/missing/run.mp4"
refused --video --video "$work"
refused --video-fps --video "$work/run.mp4" --video-fps 0
refused --video-fps --video "$work/run.mp4" --video-fps 1000
refused --video-fps --video-fps 30
[ ! -e "$work/run.mp4" ] || fail "a refused run made its video"

# --help: usage on stdout, status 0, every option listed, the overlay's
# absence from pictures stated.
status=0
"$tool" --help >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "--help: exit status $status"
[ ! -s "$work/err" ] || fail "--help wrote to stderr: $(cat "$work/err")"
for option in --steps --every --threads --splitting --correction --jittered --stuck-reposition --drag \
              --frames --frame-every --export --export-every --export-format --video --video-fps --help; do
    grep -q -e "^  $option " "$work/out" || fail "--help does not list $option"
done
grep -q "overlay" "$work/out" || fail "--help does not say that pictures leave out the overlay"
if grep -q "^step," "$work/out"; then fail "--help ran the simulation"; fi

finish "all option checks passed"
