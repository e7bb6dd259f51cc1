#!/bin/sh
# The launcher may import only KERNEL32 and the C runtime: any other DLL
# costs start-up time (USER32 alone adds about half a run under Wine) or
# would have to travel with the executable.
# usage: check_imports.sh LAUNCHER.exe
set -eu
imports=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print $3}')
echo "imports:" $imports
status=0
for dll in $imports; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll|msvcrt.dll) ;;
    *) echo "FAIL: unexpected import $dll"; status=1 ;;
  esac
done
echo "$imports" | grep -qi '^kernel32\.dll$' || { echo "FAIL: no KERNEL32 import"; status=1; }
exit $status
