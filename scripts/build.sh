#!/usr/bin/env bash
# Configures (when needed) and builds with the CMake presets (CMakePresets.json):
#   build.sh [PRESET...] [-- TARGET...]
# PRESET is linux, windows, asan (with the fuzz targets), tsan or all (linux and windows, the
# default). With targets, only those are built.
# A tree is configured when it has none yet or when CMakePresets.json changed
# since (CMake itself reconfigures when a CMakeLists.txt changes). A failing
# step prints its whole output; a passing build prints its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

presets=()
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; targets=("$@"); break ;;
    all) presets+=(linux windows) ;;
    linux|windows|asan|tsan) presets+=("$1") ;;
    *) echo "usage: build.sh [linux|windows|asan|tsan|all]... [-- TARGET...]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#presets[@]} -gt 0 ] || presets=(linux windows)

# run LOG COMMAND...: runs quietly; on failure shows everything it printed.
run() {
  local log=$1
  shift
  if ! (cd "$root" && "$@") >"$log" 2>&1; then
    cat "$log" >&2
    return 1
  fi
}

build() {
  local preset=$1 dir=$root/build/$1 log
  log=$(mktemp)
  local want
  want=$(sha256sum "$root/CMakePresets.json" | cut -d' ' -f1)
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.qor-preset" 2>/dev/null)" != "$want" ]; then
    if ! run "$log" cmake --preset "$preset"; then
      rm -f "$log"
      echo "build.sh: configuring $preset failed" >&2
      return 1
    fi
    echo "$want" >"$dir/.qor-preset"
  fi
  local args=(cmake --build --preset "$preset")
  [ ${#targets[@]} -eq 0 ] || args+=(--target "${targets[@]}")
  if ! run "$log" "${args[@]}"; then
    rm -f "$log"
    echo "build.sh: the $preset build failed" >&2
    return 1
  fi
  grep -v -e '^ninja: no work to do' -e '^ninja: Entering directory' "$log" | tail -n 1 || true
  rm -f "$log"
}

for preset in "${presets[@]}"; do
  build "$preset"
done
