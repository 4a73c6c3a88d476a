#!/usr/bin/env bash
# Installs what is missing, builds, and opens the window.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DBRISEL_BUILD_TESTS=OFF -DBRISEL_BUILD_BENCH=OFF
cmake --build "$root/build" -j"$(nproc)" --target brisel
exec "$root/build/brisel" "$@"
