#!/usr/bin/env bash
# scripts/stress.sh [preset] [repeats] [extra ctest arguments]  — builds one preset (asan by
# default) and runs the end-to-end tests (label e2e) over and over, each until it fails or has
# passed `repeats` times (20 by default), twice as many at once as the machine has cores
# (STRESS_JOBS sets another number), so that a test that fails under load shows before it lands.
# Nothing is run again: any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
repeats="${2:-20}"
shift 2 || shift $#
bash scripts/build.sh "$preset"
exec ctest --preset "$preset" -L e2e --repeat "until-fail:$repeats" -j "${STRESS_JOBS:-$((2 * $(nproc)))}" "$@"
