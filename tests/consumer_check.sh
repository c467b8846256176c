#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds a tiny project of someone
# else's against the installed package, and runs it.
#   consumer_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/tests/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/log" 2>&1 ||
  { cat "$work/log"; exit 1; }
cmake --build "$work/consumer" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
out=$("$work/consumer/consumer")
[ "$out" = "1341 1 1" ] || { echo "consumer printed: $out"; exit 1; }
echo "consumer_check: built and ran against the installed package"
