#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks what was installed, builds a
# tiny project of someone else's against the installed package (each
# installed header alone, and a program), and runs the program.
#   consumer_check.sh native BUILD_DIR SOURCE_DIR [CXX...]   (each compiler in turn; default c++)
#   consumer_check.sh windows BUILD_DIR SOURCE_DIR TOOLCHAIN EMULATOR...
set -euo pipefail
mode=$1 build=$2 source=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null

# Only the public headers, all under the named root.
outside=$(cd "$work/prefix/include" && find . -type f ! -path './qor/*')
[ -z "$outside" ] || { echo "installed outside include/qor: $outside"; exit 1; }
internal=$(cd "$work/prefix/include" && find . -type f \( -name '*_os.h' -o -name 'os_env.h' -o -name 'win.h' \
  -o -name 'os_error.h' -o -name 'json_text.h' -o -name 'native_handle.h' -o -name 'sockaddr_convert.h' \) )
[ -z "$internal" ] || { echo "internal headers installed: $internal"; exit 1; }
# The OS layer is not API: the installed headers need none of it (each is
# compiled alone below, where only the installed tree is on the path).
[ ! -e "$work/prefix/include/qor/platform" ] || { echo "the platform layer was installed"; exit 1; }
# Nor does any installed header name it, or offer anything for tests: what
# tests hand the code goes through the internal headers.
named=$(grep -rlE 'platform::|internal\.h' "$work/prefix/include" || true)
[ -z "$named" ] || { echo "installed headers name the internal layer: $named"; exit 1; }
said=$(grep -rliwE 'tests?' "$work/prefix/include" || true)
[ -z "$said" ] || { echo "installed headers speak of tests: $said"; exit 1; }

# The packages: the programs' archive holds the programs and the README
# only; the development files come in an archive of their own.
(cd "$build" && cpack -B "$work/pack" >"$work/log" 2>&1) || { cat "$work/log"; exit 1; }
for component in programs development; do
  archive=$(find "$work/pack" -maxdepth 1 -name "*-$component.*" \( -name '*.zip' -o -name '*.tar.gz' \))
  [ -n "$archive" ] || { echo "no $component archive: $(ls "$work/pack")"; exit 1; }
  listing=$(cmake -E tar tf "$archive" | sed -E 's|^[^/]*/||' | grep -v '/$' | sort)
  if [ "$component" = programs ]; then
    unexpected=$(grep -vE '^(bin/(sync_prompt_render|sync_prompt_doctor|owlery)(\.exe)?|share/doc/.*/(README\.md|docs/.*))$' <<<"$listing" || true)
    [ "$(grep -c '^bin/' <<<"$listing")" = 3 ] || { echo "programs archive lacks a program: $listing"; exit 1; }
  else
    unexpected=$(grep -E '^bin/' <<<"$listing" || true)
    grep -q '^include/qor/sync_prompt\.h$' <<<"$listing" || { echo "development archive lacks the headers"; exit 1; }
  fi
  [ -z "$unexpected" ] || { echo "$component archive holds: $unexpected"; exit 1; }
done

# build_and_run NAME RUN... CMAKE_ARGS...: configures, builds, runs.
build_and_run() {
  local name=$1 dir="$work/consumer-$1"
  shift
  local -a run=()
  while [ "$1" != "--" ]; do run+=("$1"); shift; done
  shift
  cmake -S "$source/tests/consumer" -B "$dir" -G Ninja "$@" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
  cmake --build "$dir" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
  local out status=0
  out=$("${run[@]}" "$dir/consumer$exe" 2>"$work/run-err" | tr -d '\r') || status=$?
  if [ $status -ne 0 ] || [ "$out" != "1341 1 1" ]; then
    echo "consumer ($name) exited with $status and printed: $out"
    cat "$work/run-err"
    exit 1
  fi
  echo "consumer_check: $name built each installed header alone and ran against the installed package"
}

if [ "$mode" = windows ]; then
  toolchain=$1
  shift
  exe=.exe
  build_and_run mingw "$@" -- -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -Dqor_common_DIR="$work/prefix/lib/cmake/qor_common"
else
  exe=
  compilers=("$@")
  [ ${#compilers[@]} -gt 0 ] || compilers=(c++)
  for cxx in "${compilers[@]}"; do
    command -v "$cxx" >/dev/null || { echo "consumer_check: no $cxx here"; exit 1; }
    build_and_run "$cxx" -- -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix"
  done
  # The examples an agent author starts from: the C++ agent built against
  # this install, and the Python agent over the installed owlery.
  bash "$source/examples/run_examples.sh" "$work/prefix" "$work/prefix/bin/owlery"
fi
