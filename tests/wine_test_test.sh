#!/bin/sh
# The ctest wrapper for Windows test programs starts a program again only
# when it failed having written nothing, and only once. Wine is a stand-in
# first on PATH that plays a plan: "STATUS[:TEXT]" per start, joined by ";".
# usage: wine_test_test.sh WINE_TEST.sh
set -eu
wrapper=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/wine" <<'STUB'
#!/bin/sh
n=$(($(cat "$STUB_DIR/starts" 2>/dev/null || echo 0) + 1))
echo "$n" > "$STUB_DIR/starts"
step=$(echo "$STUB_PLAN" | cut -d';' -f"$n")
case $step in *:*) echo "${step#*:}" ;; esac
exit "${step%%:*}"
STUB
chmod +x "$work/bin/wine"

failures=0
# plan, expected status, expected starts, expected retry notes
check() {
  rm -rf "$work/prefix-output" "$work/starts"
  status=0
  STUB_DIR=$work STUB_PLAN=$1 PATH="$work/bin:$PATH" \
    "$wrapper" "$work/prefix" "$work/program.exe" >"$work/out" 2>&1 || status=$?
  starts=$(cat "$work/starts")
  notes=$(grep -c "starting it once more" "$work/out" || true)
  logged=$(cat "$work/prefix-output/retries.log" 2>/dev/null | wc -l)
  if [ "$status" != "$2" ] || [ "$starts" != "$3" ] || [ "$notes" != "$4" ] ||
     [ "$logged" != "$4" ]; then
    echo "FAIL: plan \"$1\": status $status, starts $starts, notes $notes, logged $logged;" \
         "want $2, $3, $4"
    sed 's/^/  | /' "$work/out"
    failures=$((failures + 1))
  fi
}
check "0:ran"        0 1 0  # a pass is a pass
check "0"            0 1 0  # silent success is not retried
check "3:failed;0"   3 1 0  # a failure with output is the test's own
check "1;0:ran"      0 2 1  # a silent failure never ran: once more
check "1;5"          5 2 1  # and only once
check "1;4:failed;0" 4 2 1  # the second run's verdict stands
# What the program wrote reaches ctest.
check "0:the program's line" 0 1 0
grep -q "the program's line" "$work/out" || { echo "FAIL: output lost"; failures=$((failures + 1)); }
# ... and stays in the log, for a run that ctest ends early.
grep -q "the program's line" "$work/prefix-output/program.log" ||
  { echo "FAIL: no log left"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "PASS"
