#!/usr/bin/env bash
# ci_stages_test.sh REPO: each CI stage in REPO/.ci stops at the first command that fails
# and fails itself, wherever that command stands (bash's set -e does not stop a list at a
# failure before its last `&&`). cmake, ctest and cpack are stand-ins that note each call
# and fail when their words match the case's pattern; nothing is built. The stages run
# from a copy of .ci in a folder of the test's own, so that what they remove or make
# never touches the repository's build trees.
set -euo pipefail
repo=$(realpath "$1")
dir=$(mktemp -d "${TMPDIR:-/tmp}/bwtally-ci-stages-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin" "$dir/repo"
cp -r "$repo/.ci" "$dir/repo/.ci"
mkdir "$dir/repo/packaging" "$dir/repo/build"
cp "$repo/packaging/release" "$dir/repo/packaging/"
# The version .ci/packages reads from the tested tree, before it runs packaging/release.
echo "CMAKE_PROJECT_VERSION:STATIC=0.0.0" >"$dir/repo/build/CMakeCache.txt"
for tool in cmake ctest cpack; do
    cat >"$dir/bin/$tool" <<STANDIN
#!/usr/bin/env bash
echo "$tool \$*" >>"$dir/calls"
if [[ "$tool \$*" =~ \$FAIL_ON ]]; then exit 1; fi
exit 0
STANDIN
    chmod +x "$dir/bin/$tool"
done

# The other tools the stages and the release try before their first cmake, as stand-ins
# that succeed: a machine with only the README's packages has none of them, and this test
# is about where each stage stops, not about them.
# The release's compile probes are stand-ins too, g++'s included: a real compile there,
# among a loaded machine's parallel tests, once failed the probe and hid where the stage
# stops. Each reads its input, as a compiler does: the probe pipes its program in, under
# pipefail, and a stand-in gone before the pipe was written failed it now and then.
for tool in dpkg-buildflags dpkg-deb dpkg-shlibdeps rpmbuild groff g++ aarch64-linux-gnu-g++ \
    arm-linux-gnueabihf-g++ s390x-linux-gnu-g++ x86_64-w64-mingw32-g++-posix \
    i686-w64-mingw32-g++-posix; do
    printf '#!/bin/sh\n[ -t 0 ] || cat >/dev/null\nexit 0\n' >"$dir/bin/$tool"
    chmod +x "$dir/bin/$tool"
done
printf '#!/bin/sh\necho "export CPPFLAGS= CXXFLAGS= LDFLAGS="\n' >"$dir/bin/dpkg-buildflags"
# The Windows stage builds the C++ converter's libraries before its first cmake: a stand-in
# that succeeds, as the tools above.
mkdir "$dir/repo/windows"
printf '#!/bin/sh\nexit 0\n' >"$dir/repo/windows/build-libraries.sh"

failed=0
# expect STAGE PATTERN [STEP]: the stage fails, the first call matching PATTERN (an
# extended regular expression over "TOOL WORDS...") is the last call of a stand-in, and no
# command of the stage's runs after it, or after STEP, the stage's own command that made
# that call (a script of its own): its trace (bash -x) ends there, or goes on only in the
# stage's EXIT trap.
expect() {
    local stage=$1 pattern=$2 step=${3:-$2} last after
    rm -f "$dir/calls"
    set +e
    (cd "$dir/repo" && FAIL_ON=$pattern PATH="$dir/bin:$PATH" bash -x ".ci/$stage") \
        >"$dir/out" 2>"$dir/trace"
    local status=$?
    set -e
    last=$(tail -n 1 "$dir/calls" 2>/dev/null || true)
    # The trace after the failing call, up to the EXIT trap if the stage has one.
    after=$(grep '^+' "$dir/trace" | sed 's/^+* //' | awk -v pattern="$step" '
        found && /^stop_wineservers$/ { exit }
        found && /^[A-Za-z_][A-Za-z_0-9]*(\[[^]]*\])?=$/ { next } # the failed $(...) assignment itself
        found { print }
        !found && $0 ~ pattern { found = 1 }')
    if [ "$status" -eq 0 ] || ! [[ "$last" =~ $pattern ]] || [ -n "$after" ]; then
        echo "FAILED: .ci/$stage with a failing '$pattern': status $status, last call '$last'"
        sed 's/^/  ran after it: /' <<<"$after"
        tail -n 5 "$dir/out" | sed 's/^/  | /'
        grep -v '^+' "$dir/trace" | tail -n 5 | sed 's/^/  stderr: /'
        failed=1
    else
        echo "ok: .ci/$stage stops at '$last' ($(wc -l <"$dir/calls") calls), status $status"
    fi
}

expect native '^cmake --preset default'
expect native '^cmake --build --preset default'
expect sanitizers '^cmake --preset asan'
expect sanitizers '^cmake --build --preset asan'
expect builds '^cmake --preset default'
expect windows '^cmake --preset windows'
expect cross '^cmake --preset armhf'
expect cross '^ctest --preset s390x'
expect packages '^cmake --preset default' '^packaging/release'
exit "$failed"
