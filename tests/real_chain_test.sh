#!/bin/sh
# The launcher started under Wine with Wine's own rundll32 and url.dll: the
# address must reach the desktop's opener (here a stand-in xdg-open first on
# the Unix PATH) unchanged, and the launcher must print nothing.
# usage: real_chain_test.sh PREFIX LAUNCHER.exe ADDRESS
set -eu
prefix=$1
launcher=$2
address=$3
tools=$(cd "$(dirname "$0")/../tools" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/xdg-open" <<OPENER
#!/bin/sh
printf '%s' "\$*" > "$work/opened.partial" && mv "$work/opened.partial" "$work/opened"
OPENER
chmod +x "$work/xdg-open"

# Standard output on a file: a Wine child can hold a pipe open after the
# launcher has ended.
status=0
PATH="$work:$PATH" "$tools/wine-run" "$prefix" "$launcher" >"$work/stdout" 2>/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: launcher exit status $status"
  exit 1
fi
if [ -s "$work/stdout" ]; then
  echo "FAIL: launcher printed: $(cat "$work/stdout")"
  exit 1
fi
waited=0
while [ ! -f "$work/opened" ] && [ "$waited" -lt 600 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
if [ ! -f "$work/opened" ]; then
  echo "FAIL: xdg-open was never called"
  exit 1
fi
opened=$(cat "$work/opened")
if [ "$opened" != "$address" ]; then
  echo "FAIL: xdg-open got '$opened', expected '$address'"
  exit 1
fi
echo "PASS: xdg-open got $opened"
