#!/bin/sh
# Runs a Windows test program under Wine for ctest, in the build's prefix.
# usage: wine_test.sh PREFIX PROGRAM.exe [ARGS...]
#
# The program's output goes to a file, PREFIX-output/PROGRAM.log, and is
# copied to this script's output when the program ends: no Wine process
# holds ctest's pipe, and a program that ctest ends for taking too long
# leaves its log behind.
#
# N.B. Wine can fail to start a process at all. A test program writes a
# line before its first test, so one that ends with a failure status having
# written nothing never ran; it is started once more, and the retry is told
# in the output and in PREFIX-output/retries.log. A program that fails
# after writing anything is never retried.
set -u
if [ $# -lt 2 ]; then
  echo "usage: wine_test.sh PREFIX PROGRAM.exe [ARGS...]" >&2
  exit 2
fi
prefix=$1
program=$2
wine_run=$(cd "$(dirname "$0")/../tools" && pwd)/wine-run
logs=$prefix-output
mkdir -p "$logs"
log=$logs/$(basename "$program" .exe).log

attempt=1
while :; do
  started=$(date +%s%N)
  status=0
  "$wine_run" "$@" >"$log" 2>&1 || status=$?
  elapsed=$((($(date +%s%N) - started) / 1000000))
  cat "$log"
  if [ "$status" -eq 0 ] || [ -s "$log" ] || [ "$attempt" -eq 2 ]; then
    exit "$status"
  fi
  note="wine_test.sh: $(basename "$program") ended with status $status after $elapsed ms having written nothing: Wine did not start it; starting it once more"
  echo "$note"
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) $note" >>"$logs/retries.log"
  attempt=2
done
