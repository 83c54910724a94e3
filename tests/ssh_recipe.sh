#!/usr/bin/env bash
# ssh_recipe.sh README BWTALLY: runs the README's commands for counting across machines,
# as written, against two ssh servers that it starts on this machine's loopback addresses
# 127.0.0.2 and 127.0.0.3 (keys made for the test, nothing else on the network), over a
# folder of good and bad files, and checks that each prints byte for byte what the same
# command without the workers prints on one machine, with the same status, and that both
# workers were used. Everything it makes is in a folder of its own, removed at the end,
# and the servers it started are stopped. Exits 77 (skipped) when sshd, ssh, GNU parallel
# or rsync is missing, or when sshd refuses this user's account.
set -euo pipefail
readme=$(realpath "$1")
bwtally=$(realpath "$2")

for tool in /usr/sbin/sshd ssh ssh-keygen parallel rsync; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/bwtally-ssh-recipe-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

# Keys for the servers and for the client, made for this run.
ssh-keygen -q -t ed25519 -N '' -C bwtally-test-host -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C bwtally-test-client -f "$dir/client_key"
cp "$dir/client_key.pub" "$dir/authorized_keys"
port=$((20000 + $$ % 20000))
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd # the privilege separation folder sshd needs as root

# One server on each address; its logins get a home of their own in the test's folder,
# where parallel's --workdir ... puts what it sends, and on PATH a bwtally that notes the
# file in ran-a or ran-b, then is the built program.
for worker in a:127.0.0.2 b:127.0.0.3; do
    name=${worker%%:*} address=${worker#*:}
    mkdir -p "$dir/home-$name" "$dir/bin-$name"
    printf '#!/bin/sh\necho "$1" >>%s\nexec %s "$@"\n' "$dir/ran-$name" "$bwtally" >"$dir/bin-$name/bwtally"
    chmod +x "$dir/bin-$name/bwtally"
    cat >"$dir/sshd_config-$name" <<EOF
ListenAddress $address:$port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd-$name.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
MaxStartups 100
MaxSessions 100
SetEnv PATH=$dir/bin-$name:/usr/bin:/bin HOME=$dir/home-$name
EOF
    /usr/sbin/sshd -D -e -f "$dir/sshd_config-$name" 2>"$dir/sshd-$name.log" &
    pids+=($!)
    echo "[$address]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$dir/known_hosts"
done
cat >"$dir/ssh_config" <<EOF
Host worker-a
    HostName 127.0.0.2
Host worker-b
    HostName 127.0.0.3
Host worker-*
    Port $port
    User $(id -un)
    IdentityFile $dir/client_key
    IdentitiesOnly yes
    UserKnownHostsFile $dir/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
EOF
# parallel, and the rsync it runs, reach the workers through this configuration; its
# notice about citing it is acknowledged in a home of the test's own.
export PARALLEL_SSH="ssh -F $dir/ssh_config" HOME="$dir/home"
mkdir -p "$HOME/.parallel" && touch "$HOME/.parallel/will-cite"
# A worker that never answers: skipped when sshd refused this account itself (a shell such
# as nologin, a locked or unknown account, a user sshd's rules leave out), which says
# nothing of the README; any other cause fails.
never_answered() {
    if grep -qiE 'not allowed|invalid user|account is locked|shell .* (does not exist|is not executable)|refused' "$dir"/sshd-*.log; then
        echo "skipped: sshd does not let $(id -un) log in here:"
        cat "$dir"/sshd-*.log
        exit 77
    fi
    echo "FAILED: $1 never answered"
    cat "$dir"/sshd-*.log
    exit 1
}
for worker in worker-a worker-b; do
    for attempt in $(seq 50); do
        $PARALLEL_SSH "$worker" true 2>/dev/null && break
        [ "$attempt" -lt 50 ] || never_answered "$worker"
        sleep 0.2
    done
done

# The folder: good images, refused ones, names with a blank and in capitals, a subfolder.
work=$dir/work
mkdir -p "$work/scans/sub"
sample=$(dirname "$readme")/examples/disc.bmp
cp "$sample" "$work/scans/disc.bmp"
cp "$sample" "$work/scans/page 1.bmp"
cp "$sample" "$work/scans/sub/PAGE2.BMP"
head -c 100 "$sample" >"$work/scans/short.bmp"         # fichier trop court
head -c 40 "$sample" >"$work/scans/sub/tiny.bmp"       # trop petit
printf 'workers' >"$work/scans/notes.txt"               # not a .bmp: never listed
printf '%s\n' worker-a worker-b >"$work/workers"
refused=2

# The README's block, one command a line once continuation lines are joined; the example
# `workers` file is replaced by the test's own.
commands=$(sed -n '/^### Counting across machines/,/^## /p' "$readme" | sed -n '/^```sh$/,/^```$/p' |
    sed '1d;$d' | grep -v '^#' | grep -v '> workers$' | sed -e ':a' -e '/|$/{N;s/|\n */| /;ba' -e '}')
[ "$(grep -c 'sshloginfile' <<<"$commands")" -eq 2 ] || { echo "FAILED: the README's two commands not found"; exit 1; }

failed=0
while IFS= read -r command; do
    # The same command on one machine: without the workers and what serves them.
    local_command=$(sed -E 's/ --sshloginfile [^ ]+| --workdir [^ ]+| --transferfile [^ ]+| --cleanup//g' <<<"$command")
    set +e
    (cd "$work" && bash -c "$command") >"$dir/across.out" 2>"$dir/across.err"
    across=$?
    (cd "$work" && PATH="$(dirname "$bwtally"):$PATH" bash -c "$local_command") >"$dir/local.out" 2>"$dir/local.err"
    one=$?
    set -e
    if ! cmp -s "$dir/across.out" "$dir/local.out" || [ "$across" -ne "$one" ] ||
        [ "$across" -ne "$refused" ] || [ -s "$dir/across.err" ] ||
        [ "$(grep -c 'Image 64x32' "$dir/across.out")" -ne 3 ]; then
        failed=1
        echo "FAILED: $command"
        echo "  status $across across machines, $one on one, $refused files refused"
        diff "$dir/local.out" "$dir/across.out" | sed 's/^/  /' || true
        sed 's/^/  stderr: /' "$dir/across.err"
    else
        echo "ok: $command"
        echo "  the same $(wc -l <"$dir/across.out") lines as on one machine, status $across"
    fi
done <<<"$commands"

# Files sent were removed again from each worker.
if [ -n "$(find "$dir"/home-a "$dir"/home-b -name '*.bmp' -o -name '*.BMP')" ]; then
    echo "FAILED: files left on a worker:"
    find "$dir"/home-a "$dir"/home-b -type f
    failed=1
fi
# Both workers counted, every file of both commands once.
for name in a b; do
    [ -s "$dir/ran-$name" ] || { echo "FAILED: worker-$name counted nothing"; failed=1; }
done
if [ "$(cat "$dir"/ran-* | wc -l)" -ne 10 ]; then
    echo "FAILED: the workers counted $(cat "$dir"/ran-* | wc -l) files, not 2 x 5"
    failed=1
fi
exit "$failed"
