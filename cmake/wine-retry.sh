#!/bin/sh
# wine-retry.sh WINE PROGRAM [ARG...]: runs a Windows program under Wine, as ctest's
# emulator and in .ci/run. Now and then (about once in a few thousand starts, when many
# start at once) Wine fails to start the program at all and exits within milliseconds,
# before the program has run, in one of three ways:
#   - with a non-zero status and no output on either stream;
#   - with status 1 and only its own start-up text, these two lines and nothing else (but
#     empty lines, one of which it sometimes adds):
#       Application could not be started, or no application associated with the specified file.
#       ShellExecuteEx failed: Internal error.
#   - with nothing on standard output and only lines of Wine's client on standard error,
#     "wine client error:0: recvmsg: Connection reset by peer" (its wineserver went away as
#     it connected, seen once when a run started just as the previous runs' server exited).
# Each is Wine's failure, not the program's: no program run this way ends so (a test
# prints its header first, and bwtally prints a message on every path, never those words).
# Those three, and only those, are retried, twice at most; anything else passes through as
# it is. Each retry is noted in ${TMPDIR:-/tmp}/wine-retry.log, never on the program's own
# output.
wine=$1
shift
out=$(mktemp) && err=$(mktemp) && startup=$(mktemp) || exit 125
trap 'rm -f "$out" "$err" "$startup"' EXIT
printf '%s\n' "Application could not be started, or no application associated with the specified file." \
    "ShellExecuteEx failed: Internal error." >"$startup"

# True when the run's whole output is Wine's start-up text: on one stream, the other empty,
# line ends LF or CR LF, empty lines aside.
only_startup_text() {
    for stream in "$out" "$err"; do
        other=$err
        [ "$stream" = "$err" ] && other=$out
        if [ ! -s "$other" ] && tr -d '\r' <"$stream" | sed '/^$/d' | cmp -s - "$startup"; then
            return 0
        fi
    done
    return 1
}

attempt=1
while :; do
    "$wine" "$@" >"$out" 2>"$err"
    status=$?
    if [ "$status" -eq 0 ] || [ "$attempt" -ge 3 ]; then
        break
    fi
    if [ ! -s "$out" ] && [ ! -s "$err" ]; then
        reason="with no output"
    elif [ "$status" -eq 1 ] && only_startup_text; then
        reason="with its ShellExecuteEx start-up failure"
    elif [ ! -s "$out" ] && ! grep -q -v '^wine client error:[0-9]*: ' "$err"; then
        reason="with only its client's error: $(head -n 1 "$err")"
    else
        break
    fi
    echo "$(date -u +%FT%TZ) $wine exited $status $reason before the program ran," \
        "attempt $attempt: $*" >>"${TMPDIR:-/tmp}/wine-retry.log"
    attempt=$((attempt + 1))
    sleep 1
done
cat "$out"
cat "$err" >&2
exit "$status"
