#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UBSan and runs the whole test suite.
# scripts/test.sh [preset] [extra ctest arguments]   (preset: asan by default; tsan, debug)
# A test that fails is run once more on its own (scripts/ctest_rerun.sh says when that passes).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
shift || true
bash scripts/build.sh "$preset"
# Most tests spend their time waiting on peers, processes and sockets: twice as many tests as cores
# keep the cores busy (TEST_JOBS sets another number).
exec bash scripts/ctest_rerun.sh --preset "$preset" -j "${TEST_JOBS:-$(( $(nproc) * 2 ))}" "$@"
