#!/usr/bin/env bash
# Installs what is missing, builds (debug) and starts the main program: the PBX host with
# Selkar.so, serving SIP on 127.0.0.1 until Ctrl-C. Arguments go to the host (--help lists them).
# It builds only what it runs and the tools its help names (the target run-host); scripts/test.sh
# builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh debug --target run-host
exec build/debug/tools/pbxhost/pbxhost "$@"
