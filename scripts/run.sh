#!/usr/bin/env bash
# Installs what is missing, builds (debug) and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh debug
exec build/debug/tools/selfcheck/vexa-selfcheck "$@"
