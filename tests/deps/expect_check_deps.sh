#!/usr/bin/env bash
# Runs the dependency check on a fixture tree and passes only when it exits with the
# expected status and prints the expected line (exactly, as one whole line).
# Usage: expect_check_deps.sh <python3> <check-deps> <root> <status> <line>
set -u
python=$1 check=$2 root=$3 want_status=$4 want_line=$5
output=$("$python" "$check" "$root")
status=$?
printf '%s\n' "$output"
if [ "$status" -ne "$want_status" ]; then
  echo "expected exit status $want_status, got $status"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -qxF -- "$want_line"; then
  echo "expected the line: $want_line"
  exit 1
fi
