#!/usr/bin/env bash
# scripts/fuzz.sh [seconds] [target]  — builds every fuzz target with clang + libFuzzer and runs
# each one (or only the one named) for the given number of seconds (60 by default) on its seed
# corpus. Crashes land in fuzz/artifacts/<target>/ and should become regression cases in
# fuzz/regressions/<target>/. A target with a dictionary fuzz/dict/<target>.dict is given it.
# At the end it names the targets whose coverage did not grow past what their corpus gave them:
# their seeds and dictionaries are worth a look.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
only="${2:-}"
# The longest input each target is given: what its input can be at most (a link packet reaches
# 65,500 bytes, a datagram 65,535), 4096 bytes for the others.
max_len() {
  case "$1" in
    link_packet) echo 65500 ;;
    sipmsg | sipmgr | sipcall | siptcpframe | sipscan | rtm_frames) echo 65536 ;;
    rtm_events) echo 21000 ;;
    configkinds) echo 16384 ;;
    *) echo 4096 ;;
  esac
}
bash scripts/build.sh fuzz
status=0
flat=()
mkdir -p build/fuzz/logs
for exe in build/fuzz/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  target="${name#fuzz_}"
  if [ -n "$only" ] && [ "$target" != "$only" ]; then continue; fi
  corpus="fuzz/corpus/$target"
  work="build/fuzz/corpus-work/$target"
  mkdir -p "$work" "fuzz/artifacts/$name"
  dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  echo "== $name (${seconds}s)"
  # One input may take at most 10 s: a slower one is reported as a hang.
  log="build/fuzz/logs/$name.log"
  if ! "$exe" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 "${dict[@]}" \
    -artifact_prefix="fuzz/artifacts/$name/" "$work" "$corpus" 2>&1 | tee "$log"; then
    status=1
  fi
  # "INITED cov: N ft: N" once the corpus is read, "DONE   cov: N ft: N" at the end.
  inited="$(grep -o 'INITED  *cov: [0-9]* ft: [0-9]*' "$log" | tail -1 | tr -s ' ' | cut -d' ' -f3,5 || true)"
  finished="$(grep -o 'DONE  *cov: [0-9]* ft: [0-9]*' "$log" | tail -1 | tr -s ' ' | cut -d' ' -f3,5 || true)"
  if [ -n "$inited" ] && [ -n "$finished" ] && [ "${inited%% *}" = "${finished%% *}" ]; then
    flat+=("$name (cov ${inited%% *}, features ${inited##* } -> ${finished##* })")
  fi
done
if [ ${#flat[@]} -gt 0 ]; then
  echo "== no coverage gained past the corpus in ${seconds}s:"
  printf '  %s\n' "${flat[@]}"
fi
exit $status
