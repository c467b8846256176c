#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a while:
#   fuzz.sh [SECONDS]     (default 20 per target; the test command's smoke run)
# Each starts from its committed seed corpus (fuzz/corpus/NAME); new inputs go
# to build/fuzz/corpus/NAME, findings to build/fuzz/findings. Exit 0 when no
# target found anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir=$root/build/fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -G Ninja -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_WERROR=ON \
    -DQOR_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
fi
targets=(settings_fuzz agent_id_fuzz socket_address_fuzz)
ninja -C "$dir" "${targets[@]}" | grep -v -e '^ninja: no work to do' -e '^ninja: Entering directory' | tail -n 3 || true
ninja -C "$dir" "${targets[@]}" >/dev/null
mkdir -p "$dir/findings"
status=0
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  mkdir -p "$dir/corpus/$name"
  log=$dir/$t.log
  if "$dir/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" \
      "$dir/corpus/$name" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $t: ${seconds} s, $execs executions, no finding"
  else
    echo "fuzz $t: FOUND A FAULT (input kept in $dir/findings)"
    grep -E 'property broken|ERROR|SUMMARY' "$log" | head -n 5
    status=1
  fi
done
exit $status
