#!/usr/bin/env bash
# Regenerates the golden reports of the case runner from the reference
# harness (Rust's libtest, from rustc --test) for the command lines in
# runner_commands.txt. Needs rustc; the tests that read the goldens do not.
# Differences we keep on purpose are normalised here:
#  - the elapsed time becomes "finished in X.XXs";
#  - the panic text of the failing case becomes our failure message.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rustc --test -o "$work/ref" "$here/reference_cases.rs" 2>/dev/null
rm -rf "$here/runner"
mkdir -p "$here/runner"
n=0
while IFS= read -r line; do
  n=$((n + 1))
  id=$(printf '%02d' "$n")
  read -r -a args <<<"$line"
  # An argument written as --x= keeps its empty value.
  status=0
  (cd "$work" && env -u RUST_BACKTRACE ./ref "${args[@]}" >"$work/out" 2>"$work/err") || status=$?
  printf '%s\n' "$status" "${args[@]}" >"$here/runner/$id.cmd"
  for stream in out err; do
    perl -0pe 's/finished in [0-9]+\.[0-9]+s/finished in X.XXs/g;
               s/thread .gamma_fails. \([0-9]+\) panicked at [^\n]*:\ngamma went wrong\nnote: run with `RUST_BACKTRACE=1` environment variable to display a backtrace\n/gamma went wrong\n/g' \
      "$work/$stream" >"$here/runner/$id.$stream"
  done
done <"$here/runner_commands.txt"
echo "wrote $n golden reports to $here/runner"
