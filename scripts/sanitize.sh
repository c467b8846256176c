#!/usr/bin/env bash
# Builds and runs the tests under sanitizers (clang):
#  - AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests, the
#    program and the spool stress tool;
#  - ThreadSanitizer: the program and the unit tests that the tsan column
#    of tests/suites.txt names.
# Every process writes its reports to files (children included), and any
# report fails the run. Exit 0 when everything passed with no report.
#   sanitize.sh [build|run] [asan|tsan]
#                             only build, or only run what was built (the
#                             test command builds while the Wine tests run);
#                             only the one tree; both and both by default

set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
what=${1:-all}
case $what in
  all|build|run) ;;
  *) echo "usage: sanitize.sh [build|run] [asan|tsan]" >&2; exit 2 ;;
esac
trees=(asan tsan)
case ${2:-} in
  "") ;;
  asan|tsan) trees=("$2") ;;
  *) echo "usage: sanitize.sh [build|run] [asan|tsan]" >&2; exit 2 ;;
esac

# Each phase prints its wall time for the test command's table.
# shellcheck source=lib/phases.sh
. "$root/scripts/lib/phases.sh"

# build PRESET TARGET...: the sanitizer tree of the preset, only those
# targets.
build() {
  local preset=$1
  shift
  phase "build $preset" "$root/scripts/build.sh" "$preset" -- "$@"
}

# check NAME COMMAND...: runs COMMAND with the sanitizers' reports going to a
# fresh directory, then fails on its exit status or on any report there.
check() {
  local name=$1
  shift
  local out logs
  out=$(mktemp)
  # Every user may write there: the permission tests re-run the test binary
  # as nobody.
  logs=$(mktemp -d)
  chmod 1777 "$logs"
  export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=1"
  local rc=0 reports=() f
  "$@" >"$out" 2>&1 || rc=$?
  # LeakSanitizer notes a thread it could not stop as it was ending ("Unable
  # to get registers from thread N.") and goes on: a file of such lines alone
  # is no report (a leak it then finds is still one).
  for f in "$logs"/*; do
    [ -e "$f" ] || continue
    if grep -qvE '^==[0-9]+==Unable to get registers from thread [0-9]+\.$' "$f"; then reports+=("$f"); fi
  done
  if [ $rc -ne 0 ]; then
    echo "sanitize [$name]: FAILED (exit status)"
    tail -n 120 "$out"
    status=1
  elif [ ${#reports[@]} -gt 0 ]; then
    echo "sanitize [$name]: FAILED (sanitizer report)"
    cat "${reports[@]}" | head -n 60
    status=1
  else
    echo "sanitize [$name]: clean"
    grep '^skipped' "$out" || true
  fi
  rm -rf "$out" "$logs"
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
}

asan=$root/build/asan
tsan=$root/build/tsan
asan_targets=(unit_tests sync_prompt_render sync_prompt_doctor spool_stress fake_gh settings_kill settings_fuzz agent_id_fuzz
              socket_address_fuzz)
tsan_targets=(unit_tests sync_prompt_render fake_gh)

# tsan_filter: the GoogleTest filter of the unit tests the ThreadSanitizer
# run takes, from the tsan column of tests/suites.txt ("all": the whole
# suite; patterns: those tests of it).
tsan_filter() {
  awk '!/^[ \t]*(#|$)/ && $5 != "-" {
         n = split($5 == "all" ? "*" : $5, tests, ",")
         for (i = 1; i <= n; i++) filter = filter (filter == "" ? "" : ":") $1 "." tests[i]
       }
       END { print filter }' "$root/tests/suites.txt"
}

# shards PROGRAM ARGS...: runs a GoogleTest binary as eight shards side by
# side. Its tests mostly wait (on peers, on deadlines), so eight share the
# machine's two cores with little load (four took 21 s, eight 18 s: the
# longest test alone takes 8 s), and the longest waits no longer add up in
# one process. Fails when any fails, showing what each printed.
shards() {
  local n=8 outs=() pids=() rc=0 i
  for ((i = 0; i < n; i++)); do
    outs+=("$(mktemp)")
    GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i "$@" >"${outs[$i]}" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    wait "${pids[$i]}" || rc=1
    echo "-- shard $i of $n --"
    cat "${outs[$i]}"
    rm -f "${outs[$i]}"
  done
  return $rc
}

# render_in_time TREE ARGS...: the program with the stand-in gh. Its Unset
# case needs gh to answer within the probe's 500 ms, which an instrumented
# stand-in on a loaded machine can miss: a failed run counts only when the
# stand-in, measured right after, started and ended within 250 ms;
# otherwise it is run again, three times at most, and then skipped saying
# so (the sanitizers' reports count either way).
render_in_time() {
  local dir=$1 i ms
  shift
  for i in 1 2 3; do
    env PATH="$dir/fakegh" FAKE_GH_MODE=ok "$dir/sync_prompt_render" "$@" && return 0
    ms=$(FAKE_GH_MODE=measure "$dir/fakegh/gh" 2>/dev/null || true)
    if [ -n "$ms" ] && [ "$ms" -le 250 ]; then return 1; fi
  done
  echo "skipped: machine too loaded to test a 500 ms deadline (stand-in took ${ms:-?} ms)"
}

asan_checks() {
  check "asan+ubsan unit_tests" shards "$asan/unit_tests" --gtest_brief=1
  check "asan+ubsan sync_prompt_render" render_in_time "$asan"
  check "asan+ubsan spool_stress" "$asan/spool_stress" --procs 4 --enqueues 20 --rounds 3
  check "asan+ubsan settings_kill" "$asan/settings_kill" --kills 20
}
tsan_checks() {
  check "tsan unit_tests" "$tsan/unit_tests" --gtest_brief=1 --gtest_filter="$(tsan_filter)"
  check "tsan sync_prompt_render" render_in_time "$tsan" --test-threads 3
}

# A tree that failed to build is not run.
if [ "$what" != run ]; then
  # A failed build leaves a mark, so that a later "run" does not run what
  # an earlier build left.
  for tree in "${trees[@]}"; do
    dir=$root/build/$tree
    targets_var="${tree}_targets[@]"
    if build "$tree" "${!targets_var}"; then
      rm -f "$dir/.qor-build-failed"
    else
      mkdir -p "$dir" && touch "$dir/.qor-build-failed"
      echo "sanitize: the $tree build failed"
      status=1
    fi
  done
fi
if [ "$what" != build ]; then
  for tree in "${trees[@]}"; do
    dir=$root/build/$tree
    if [ -x "$dir/unit_tests" ] && [ ! -e "$dir/.qor-build-failed" ]; then
      phase "tests $tree" "${tree}_checks"
    else
      echo "sanitize: $tree not run (no build)"
      status=1
    fi
  done
fi
exit $status
