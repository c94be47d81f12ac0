#!/usr/bin/env bash
# Runs a cross-built test program as wine-run.sh does, with Wine's heap
# checks on (WINEDEBUG=warn+heap: freed blocks are filled with a pattern, and
# freeing what is no heap block is reported), and fails when the program
# fails or Wine reports any misuse of its heap, which the program itself may
# never notice: a destructor that runs on freed memory and frees what it
# finds there, say.
set -u
output=$(WINEDEBUG=warn+heap "$(dirname "${BASH_SOURCE[0]}")/wine-run.sh" "$@" 2>&1)
status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || exit "$status"
if grep -q ':warn:heap:' <<<"$output"; then
  echo "Wine reported misuse of its heap: the lines with ':warn:heap:' above" >&2
  exit 1
fi
