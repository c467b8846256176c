#!/usr/bin/env bash
# Configures (once) and builds one or both targets:
#   build.sh [linux|windows|all]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}

build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$dir" "$@" >/dev/null
  fi
  ninja -C "$dir" | grep -v -e '^ninja: no work to do' -e '^ninja: Entering directory' | tail -n 3 || true
  # Propagate a build failure (the pipe above hides ninja's status).
  ninja -C "$dir" >/dev/null
}

# Our own builds are optimised as a user's Release build is, and treat
# warnings as errors.
common=(-DCMAKE_BUILD_TYPE=Release -DQOR_WERROR=ON)
case $which in
  linux) build "$root/build/linux" "${common[@]}" ;;
  windows) build "$root/build/windows" "${common[@]}" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" ;;
  all)
    build "$root/build/linux" "${common[@]}"
    build "$root/build/windows" "${common[@]}" --toolchain "$root/cmake/mingw-w64-x86_64.cmake"
    ;;
  *) echo "usage: build.sh [linux|windows|all]" >&2; exit 2 ;;
esac
