#!/usr/bin/env bash
# Installs what is missing, builds (debug) and starts the main program: the PBX host with
# Selkar.so, serving SIP on 127.0.0.1 until Ctrl-C. Arguments go to the host (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh debug
exec build/debug/tools/pbxhost/pbxhost "$@"
