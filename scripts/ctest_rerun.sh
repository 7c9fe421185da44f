#!/usr/bin/env bash
# scripts/ctest_rerun.sh CTEST-ARGUMENTS...  — runs ctest with the arguments given (scripts/test.sh
# gives it the preset). End-to-end tests run real peers (sipp, host processes) beside the whole
# suite; a test that fails under that load is run once more, on its own. A test that fails again
# fails the run; one that passes alone is named so that it is looked into. A test whose first
# failure carries a sanitizer report fails the run without a second try: the report is a fault
# whatever a second run shows.
set -uo pipefail
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ctest "$@" --output-on-failure 2>&1 | tee "$log"; then exit 0; fi
# With --output-on-failure ctest prints a failed test's output right below its result line.
reported="$(awk '
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / { name = $4 }
  /(ERROR|WARNING): [A-Za-z]*Sanitizer|: runtime error: / { if (name != "") print name }
' "$log" | sort -u)"
if [ -n "$reported" ]; then
  echo "FAILED: a sanitizer reported a fault in these tests (not run again):"
  printf '  %s\n' $reported
  exit 1
fi
echo "Running the failed tests again, one at a time:"
ctest "$@" --rerun-failed --output-on-failure -j 1 || exit 1
echo "NOTE: the tests named FAILED above passed when run again on their own."
