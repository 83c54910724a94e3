#!/bin/sh
# wine-retry.sh WINE PROGRAM [ARG...]: runs a Windows program under Wine, as ctest's
# emulator and in .ci/run. Now and then (about once in a few thousand starts, when many
# start at once) Wine exits with a non-zero status within milliseconds, writing nothing at
# all, before the program has run: Wine's own start-up failure, not the program's. No
# program run this way ends without output: a test prints its header first, and bwtally
# prints a message on every path. So a failure with no output on either stream, and only
# that, is retried, twice at most; anything else passes through as it is. Each retry is
# noted in ${TMPDIR:-/tmp}/wine-retry.log, never on the program's own output.
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
attempt=1
while :; do
    "$wine" "$@" >"$out" 2>"$err"
    status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -ge 3 ]; then
        break
    fi
    echo "$(date -u +%FT%TZ) $wine exited $status with no output before the program ran," \
        "attempt $attempt: $*" >>"${TMPDIR:-/tmp}/wine-retry.log"
    attempt=$((attempt + 1))
    sleep 1
done
cat "$out"
cat "$err" >&2
exit "$status"
