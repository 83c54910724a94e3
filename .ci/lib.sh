# Shared by the CI stages (.ci/run calls them in order; each also runs alone from the
# repository's root, once .ci/install has run). Sourced, never run.
#
# Every stage runs under `set -euo pipefail` and writes one command a line: bash does not
# stop at a failing command before the last `&&` of a list, nor inside a function called
# from an `if` or `||`, so stages use neither for commands that must succeed; and a
# command substitution stops at its first failure too (inherit_errexit).
set -euo pipefail
shopt -s inherit_errexit # and inside $(...) too
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n==== %s\n' "$*"; }

conformance() {
    if [ -d ../shared/testdata/bmpsuite ]; then
        step "conformance corpus: $*"
        ../shared/conformance/check "$@"
    else
        step "conformance corpus skipped: ../shared is not here"
    fi
}

# Runs the command and prints what it printed, then "status N" with its exit status, which
# may be any: a failure of the command is what the caller compares, never a reason to stop.
with_status() {
    local status=0
    "$@" || status=$?
    echo "status $status"
}

sample_report=$'\nexamples/disc.bmp\nImage 64x32, soit 2048 pixels, 720 noir, 1328 blanc, total 2048\n'

# Runs the command on the sample image: its exact output and status 0, or CI fails.
expect_sample_report() {
    local expected=$1 got
    shift
    got=$(with_status "$@" examples/disc.bmp)
    if [ "$got" != "${expected}status 0" ]; then
        printf 'unexpected output from %s: %q\n' "$*" "$got"
        exit 1
    fi
    echo "$* examples/disc.bmp: the sample's report, status 0"
}

# Fails unless the listing names every one of the paths that follow it.
expect_listed() {
    local listing=$1
    shift
    for entry in "$@"; do
        if ! grep -qF -- "$entry" <<<"$listing"; then
            echo "missing from the package: $entry"
            exit 1
        fi
    done
}

# expect_field GOT WANTED WHAT: a package's field is the one wanted, or CI fails.
expect_field() {
    if [ "$1" != "$2" ]; then
        echo "$3: '$1', not '$2'"
        exit 1
    fi
}

# A build tree's program needs only the C library, and its POPCNT kernel holds the
# instruction (x86-64: no call into libgcc's __popcountdi2, whatever the optimiser inlined).
expect_lean_program() {
    local program=$1 needed calls
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    if [ "$needed" != "libc.so.6 " ]; then
        echo "$program needs $needed, not libc.so.6 alone"
        exit 1
    fi
    calls=$(objdump -d "$program" | grep -c '__popcountdi2' || true)
    if [ "$calls" -ne 0 ]; then
        echo "$program calls __popcountdi2 $calls times: the POPCNT kernel lost its instruction"
        exit 1
    fi
    echo "$program: needs only libc.so.6, POPCNT inline ($(objdump -d "$program" | grep -c 'popcnt ') instructions)"
}
