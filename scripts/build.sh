#!/usr/bin/env bash
# scripts/build.sh [preset] [cmake --build arguments]  — configures and builds one preset (debug by
# default): everything, or what the arguments name (--target T...), with as many compile jobs as
# the machine has cores (JOBS sets another number).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
shift || true
bash scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}" "$@"
