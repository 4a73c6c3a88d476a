#!/usr/bin/env bash
# --surface mass changes what is drawn and measured, never the simulation:
# one-thread runs with either surface agree in every column but area (and
# step_ms), with and without seeding and pushes; the mass surface's area
# stays near the area the liquid's mass stands for (660 units of mass of
# 0.0125^2 each, 0.103125), where the classic surface draws the pool larger.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$1"
tool="$build/brisel-headless"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT


run() {
    local out="$1"
    shift
    OMP_NUM_THREADS=1 "$tool" --threads 1 "$@" >"$out" 2>"$work/stderr" || { fail "'$*' failed: $(cat "$work/stderr")"; return 0; }
    [ ! -s "$work/stderr" ] || fail "'$*' wrote to stderr: $(cat "$work/stderr")"
}

# Every column but area and step_ms.
dynamics() { cut -d, -f1-7,9-10 "$1"; }

pushes="--drag 50,0.15,0.2,0.05,0.05 --drag 200,0.2,0.1,0.1,0.25 --drag 201,0.25,0.15,0.1,0.2"
for options in "--steps 400 --every 20" "--steps 400 --every 20 --splitting off $pushes" "--steps 400 --every 20 $pushes"; do
    # shellcheck disable=SC2086  # the options are words by design
    run "$work/classic" $options --surface classic
    # shellcheck disable=SC2086
    run "$work/mass" $options --surface mass
    if ! diff <(dynamics "$work/classic") <(dynamics "$work/mass") >"$work/diff"; then
        fail "$options: the mass surface changed the simulation: $(head -n 4 "$work/diff" | tr '\n' ' ')"
    fi
    # Steps after the first: area within 0.09 .. 0.12 for the mass surface.
    bad="$(awk -F, 'NR > 2 && ($8 < 0.09 || $8 > 0.12) { print $1 ": " $8 }' "$work/mass" | head -n 3 | tr '\n' ' ')"
    [ -z "$bad" ] || fail "$options: mass surface area out of 0.09 .. 0.12 at steps $bad"
done

# At rest the pool: the mass surface within 3 % of the mass area, the
# classic one above it.
run "$work/mass" --steps 1500 --every 1500 --surface mass
run "$work/classic" --steps 1500 --every 1500
mass_area="$(awk -F, 'NR > 1 && $1 == 1500 { print $8 }' "$work/mass")"
classic_area="$(awk -F, 'NR > 1 && $1 == 1500 { print $8 }' "$work/classic")"
awk -v a="$mass_area" 'BEGIN { r = a / 0.103125; exit !(r > 0.97 && r < 1.03) }' ||
    fail "pool at rest: mass surface area $mass_area is not within 3 % of 0.103125"
awk -v a="$mass_area" -v c="$classic_area" 'BEGIN { exit !(a < c) }' ||
    fail "pool at rest: mass surface area $mass_area not below the classic surface's $classic_area"

finish "headless surface: all checks passed"
