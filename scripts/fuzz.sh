#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in the asan tree: the library there
# carries the fuzzer's coverage too) and runs them side by side for a while:
#   fuzz.sh [SECONDS]     (default 20 per target; the test command's smoke run)
# Each starts from its committed seed corpus (fuzz/corpus/NAME); new inputs go
# to build/asan/corpus/NAME, findings to build/asan/findings. Exit 0 when no
# target found anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir=$root/build/asan
targets=(settings_fuzz agent_id_fuzz socket_address_fuzz)
# Each phase prints its wall time for the test command's table.
# shellcheck source=lib/phases.sh
. "$root/scripts/lib/phases.sh"
phase "build fuzz" "$root/scripts/build.sh" asan -- "${targets[@]}"
start=$SECONDS
mkdir -p "$dir/findings"
# The targets run side by side; each reports when all have ended.
pids=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  mkdir -p "$dir/corpus/$name"
  "$dir/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" \
    "$dir/corpus/$name" "$root/fuzz/corpus/$name" >"$dir/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log=$dir/$t.log
  if wait "${pids[$i]}"; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $t: ${seconds} s, $execs executions, no finding"
  else
    echo "fuzz $t: FOUND A FAULT (input kept in $dir/findings)"
    grep -E 'property broken|ERROR|SUMMARY' "$log" | head -n 5
    status=1
  fi
done
phase_done fuzzing "$start"
exit $status
