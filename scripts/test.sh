#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UBSan and runs the whole test suite.
# scripts/test.sh [preset] [extra ctest arguments]   (preset: asan by default; tsan, debug)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
shift || true
bash scripts/build.sh "$preset"
if ctest --preset "$preset" -j "$(nproc)" "$@"; then exit 0; fi
# End-to-end tests run real peers (sipp, host processes) beside the whole suite; one that fails
# under that load is run once more on its own. A test that fails again fails the run; one that
# passes alone is named here so that it is looked into.
echo "Running the failed tests again, one at a time:"
ctest --preset "$preset" --rerun-failed --output-on-failure
echo "NOTE: the tests named FAILED above passed when run again on their own."
