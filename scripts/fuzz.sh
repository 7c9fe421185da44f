#!/usr/bin/env bash
# scripts/fuzz.sh [seconds]  — builds every fuzz target with clang + libFuzzer and runs each one
# for the given number of seconds (60 by default) on its seed corpus. Crashes land in
# fuzz/artifacts/<target>/ and should become regression cases in fuzz/regressions/<target>/.
# A target with a dictionary fuzz/dict/<target>.dict is given it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/build.sh fuzz
status=0
for exe in build/fuzz/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  corpus="fuzz/corpus/${name#fuzz_}"
  work="build/fuzz/corpus-work/${name#fuzz_}"
  mkdir -p "$work" "fuzz/artifacts/$name"
  dict=()
  [ -f "fuzz/dict/${name#fuzz_}.dict" ] && dict=(-dict="fuzz/dict/${name#fuzz_}.dict")
  echo "== $name (${seconds}s)"
  if ! "$exe" -max_total_time="$seconds" "${dict[@]}" -artifact_prefix="fuzz/artifacts/$name/" "$work" "$corpus"; then
    status=1
  fi
done
exit $status
