#!/bin/sh
# The launcher imports KERNEL32.dll and nothing else: no C runtime (it has
# none), and no other system DLL, which would cost start-up time (USER32
# alone adds about half a run under Wine).
# usage: check_imports.sh LAUNCHER.exe
set -eu
imports=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print $3}')
echo "imports:" $imports
if [ "$imports" != "KERNEL32.dll" ]; then
  echo "FAIL: the launcher must import exactly KERNEL32.dll"
  exit 1
fi
