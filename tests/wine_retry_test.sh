#!/usr/bin/env bash
# wine_retry_test.sh WINE_RETRY: cmake/wine-retry.sh against a stand-in for wine that plays
# one scripted outcome per start. Wine's three start-up failures are retried, at most
# twice; any other run, failing or not, is run once, its output and status passed on.
set -euo pipefail
retry=$(realpath "$1")
dir=$(mktemp -d "${TMPDIR:-/tmp}/bwtally-wine-retry-XXXXXX")
trap 'rm -rf "$dir"' EXIT
export TMPDIR=$dir # the retry log goes here, not into the machine's

# The stand-in: start N plays the Nth line of $dir/plan, "STATUS OUT ERR" with \n in the
# texts and - for nothing; it notes each start in $dir/starts.
cat >"$dir/wine" <<'STANDIN'
#!/usr/bin/env bash
dir=$(dirname "$0")
echo start >>"$dir/starts"
n=$(wc -l <"$dir/starts")
line=$(sed -n "${n}p" "$dir/plan")
[ -n "$line" ] || line=$(tail -n 1 "$dir/plan")
IFS='|' read -r status out err <<<"$line"
[ "$out" = - ] || printf '%b' "$out"
[ "$err" = - ] || printf '%b' "$err" >&2
exit "$status"
STANDIN
chmod +x "$dir/wine"

startup='Application could not be started, or no application associated with the specified file.\r\nShellExecuteEx failed: Internal error.\r\n'
report='\r\nok.bmp\r\nImage 8x1, soit 8 pixels, 4 noir, 4 blanc, total 8\r\n'
failed=0
# expect NAME STARTS STATUS OUT ERR PLAN...: the plan's outcomes, one a start; then the
# number of starts, the final status and the exact output that the caller must see.
expect() {
    local name=$1 starts=$2 status=$3 out=$4 err=$5
    shift 5
    printf '%s\n' "$@" >"$dir/plan"
    rm -f "$dir/starts"
    set +e
    "$retry" "$dir/wine" program.exe arg >"$dir/out" 2>"$dir/err"
    local got=$?
    set -e
    local got_starts
    got_starts=$(wc -l <"$dir/starts")
    if [ "$got" -ne "$status" ] || [ "$got_starts" -ne "$starts" ] ||
        ! cmp -s "$dir/out" <(printf '%b' "$out") || ! cmp -s "$dir/err" <(printf '%b' "$err"); then
        echo "FAILED: $name: status $got (want $status), $got_starts starts (want $starts)"
        od -c "$dir/out" | head -5
        od -c "$dir/err" | head -5
        failed=1
    else
        echo "ok: $name"
    fi
}

expect "silent start-up failure, then the run" 2 0 "$report" "" "1|-|-" "0|$report|-"
expect "ShellExecuteEx failure, then the run" 2 0 "$report" "" "1|$startup|-" "0|$report|-"
expect "ShellExecuteEx failure on standard error" 2 0 "$report" "" "1|-|$startup" "0|$report|-"
expect "ShellExecuteEx failure and an empty line, then the run" 2 0 "$report" "" \
    "1|$startup\n|-" "0|$report|-"
expect "client error, then the run" 2 0 "$report" "" \
    "1|-|wine client error:0: recvmsg: Connection reset by peer\n" "0|$report|-"
expect "start-up failures, retried twice at most" 3 5 "" "" "5|-|-"
expect "a refusal is run once, its status kept" 1 1 '\r\nErreur: openread !\r\n' "" \
    '1|\r\nErreur: openread !\r\n|-' "0|$report|-"
expect "a failing test is run once, never passed on a second try" 1 1 '[  FAILED  ] x\n' "" \
    '1|[  FAILED  ] x\n|-' '0|[  PASSED  ] 1 test.\n|-'
expect "a failure with output on standard error only is run once" 1 2 "" 'bwtally: Erreur\r\n' \
    '2|-|bwtally: Erreur\r\n' "0|$report|-"
expect "a run that passes is run once" 1 0 "$report" "" "0|$report|-"
exit "$failed"
