#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UBSan and runs the whole test suite.
# scripts/test.sh [preset] [extra ctest arguments]   (preset: asan by default; tsan, debug)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
shift || true
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)" "$@"
