#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The command line of every program, as GNU tools have it: --help on
# stdout with exit 0, --version with the project's version, --opt=value,
# abbreviations, --, and every usage error in one wording on stderr
# ("NAME: WHAT", the synopsis after it) with exit 2 and nothing on stdout.
# Only usage errors, --help and --version run: nothing reaches a bus or
# brings UPnP up.
# usage: command_line.sh VERSION NAME=PATH...
set -u
# shellcheck source=../../support/testlib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../support/testlib.sh"
version=$1; shift
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus
unset DBUS_SESSION_BUS_ADDRESS MELTOR_STORE POSIXLY_CORRECT

declare -A path
for p in "$@"; do path[${p%%=*}]=${p#*=}; done

# run NAME ARGS...: out, err, rc.
run() {
    local name=$1; shift
    out=$(timeout 20 "${path[$name]}" "$@" 2>"$tmp/err" </dev/null); rc=$?
    err=$(cat "$tmp/err")
}
same() { [ "$1" = "$2" ] || { echo "  got [$1], want [$2]"; return 1; }; }

# usage_error NAME MESSAGE ARGS...: exit 2, nothing on stdout, stderr the
# message then the synopsis.
usage_error() {
    local name=$1 message=$2; shift 2
    run "$name" "$@"
    expect "$name $*: exit 2" same "$rc" 2
    expect "$name $*: nothing on stdout" same "$out" ""
    expect "$name $*: '$name: $message'" same "$(head -n 1 <<<"$err")" "$name: $message"
    expect "$name $*: the synopsis after it" same "$(sed -n 2p <<<"$err" | cut -c1-$((7 + ${#name})))" "usage: $name"
}

for name in "${!path[@]}"; do
    echo "--- $name"
    run "$name" --help
    help=$out
    expect "$name --help: exit 0" same "$rc" 0
    expect "$name --help: the synopsis first, on stdout" same "$(head -n 1 <<<"$out" | cut -d' ' -f1-2)" "usage: $name"
    expect "$name --help: nothing on stderr" same "$err" ""
    run "$name" -h
    expect "$name -h: as --help" same "$rc:$out" "0:$help"
    run "$name" --version
    expect "$name --version: exit 0" same "$rc" 0
    expect "$name --version: the project's version" same "$out" "$name (libnat_traversal) $version"
    expect "$name --version: nothing on stderr" same "$err" ""
    run "$name" --versio
    expect "$name: an abbreviation is the option" same "$rc:$out" "0:$name (libnat_traversal) $version"
    usage_error "$name" "unknown option: --frob" --frob
    usage_error "$name" "unknown option: --frob" --frob=1
    usage_error "$name" "unknown option: -Z" -Z
    usage_error "$name" "option takes no value: --version" --version=1
done

echo "--- each program's own options: --opt=value, --opt value, --"
printf '{}\n' >"$tmp/devices.json"
while IFS='|' read -r name message args; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086
    usage_error "$name" "$message" $args
done <<CASES
nat-traversal|--timeout is for mappings only|--timeout=3 config
nat-traversal|--timeout is for mappings only|config --timeout 3
nat-traversal|--timeout: not a number of seconds in 1-120: 0|mappings --timeout=0
nat-traversal|option needs a value: --interface|mappings --interface
nat-traversal|unknown command: --json|-- --json
nat-traversal|ambiguous option: --ver (--version, --verbose)|--ver config
upnp-host|--refresh: not a number of seconds in 0-31536000: soon|--refresh=soon --interface=nt-x
upnp-host|--max-content: not a number of bytes in 1-67108864: 0|--interface nt-x --max-content 0
upnp-host|unexpected argument: --stderr|--interface=nt-x -- --stderr
upnp-host|option needs a value: --plugin|--interface=nt-x --plugin
upnp-host|--interface is required|--refresh=5
device-services|unexpected argument: --check|--config=$tmp/devices.json -- --check
device-services|option needs a value: --config|--check --config
meltor-param|option needs a value: --store|--store
meltor-param|unknown command: --list|--store=$tmp/p -- --list
syslog-sink|unexpected argument: x|--socket=$tmp/s --out=$tmp/o -- x
syslog-sink|--out is required|--socket=$tmp/s
syslog-sink|option needs a value: --stamped|--socket $tmp/s --out $tmp/o --stamped
CASES

run device-services --check --config="$tmp/devices.json"
expect "device-services --config=FILE: read" same "$rc:$out" "0:device-services: configuration is valid"
run meltor-param --store="$tmp/params" -- set A -5
expect "meltor-param -- set A -5: set" same "$rc:$err" "0:"
run meltor-param --store "$tmp/params" get A
expect "meltor-param: a value starting with '-' read back" same "$rc:$out" "0:-5"
run meltor-param --store "$tmp/params" set B --x
expect "meltor-param: options end at the command" same "$rc:$(cat "$tmp/params" | tr '\n' ' ')" "0:A=-5 B=--x "

echo "--- syslog-sink --socket=PATH --out=FILE"
"${path[syslog-sink]}" --socket="$tmp/log" --out="$tmp/lines" >"$tmp/ready" &
sink=$!
for _ in $(seq 100); do grep -q '^ready$' "$tmp/ready" && break; sleep 0.05; done
expect "syslog-sink: ready on --socket=PATH" test -S "$tmp/log"
kill -TERM "$sink"
wait "$sink"; rc=$?
expect "syslog-sink: exit 0 after SIGTERM" same "$rc" 0

nt_verdict
