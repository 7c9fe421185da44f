#!/usr/bin/env bash
# scripts/ctest_rerun.sh on a small test directory: a test that fails once and then passes alone
# passes the run; one that fails twice fails it; one whose first failure carries a sanitizer
# report fails it without a second try, whichever sanitizer wrote it.
# ctest_rerun_test.sh PATH-OF-ctest_rerun.sh
set -uo pipefail
runner="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A test directory with one test that prints `text` and fails on its first run only (`times` 1) or
# on every run (`times` 2).
make_dir() {
  local dir="$1" text="$2" times="$3"
  mkdir -p "$dir"
  printf '%s\n' "$text" >"$dir/text"
  local script="n=\$(cat $dir/runs 2>/dev/null || echo 0); echo \$((n + 1)) >$dir/runs; cat $dir/text;"
  script+=" [ \$n -ge $(($times)) ]"
  printf 'add_test(the_test "/bin/sh" "-c" "%s")\n' "${script//\"/\\\"}" >"$dir/CTestTestfile.cmake"
}

check() {
  local name="$1" text="$2" times="$3" want_rc="$4" want_runs="$5"
  local dir="$work/$name"
  make_dir "$dir" "$text" "$times"
  bash "$runner" --test-dir "$dir" >"$dir/out" 2>&1
  local rc=$(($? != 0))
  local runs
  runs="$(cat "$dir/runs")"
  if [ "$rc" != "$want_rc" ] || [ "$runs" != "$want_runs" ]; then
    echo "FAIL $name: exit $rc after $runs runs (want exit $want_rc after $want_runs runs)"
    cat "$dir/out"
    failures=$((failures + 1))
  fi
}

# name             output of the test                                     fails  failed runs
check plain_once     "expected 1, got 2"                                          1     0  2
check plain_twice    "expected 1, got 2"                                          2     1  2
check asan           "==12==ERROR: AddressSanitizer: heap-use-after-free"        1     1  1
check leak           "==12==ERROR: LeakSanitizer: detected memory leaks"         1     1  1
check tsan           "WARNING: ThreadSanitizer: data race (pid=12)"              1     1  1
check ubsan          "a.cpp:3:5: runtime error: signed integer overflow"         1     1  1

[ "$failures" = 0 ] && echo "all cases passed"
exit $((failures > 0))
