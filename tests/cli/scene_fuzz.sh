#!/usr/bin/env bash
# Malformed and extreme scene files through brisel-headless, from a fixed
# seed (scene_fuzz.py): each run ends with exit 0 and finite rows, or exit 2
# and one line. BRISEL_SCENE_FUZZ_CASES sets the number of cases (300).
set -euo pipefail
exec python3 "$(dirname "$0")/scene_fuzz.py" "$1"
