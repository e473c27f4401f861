#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The private bus helper: the command sees only the private bus, gets its
# exit status back, may take the bus down, and nothing is left afterwards.
# usage: private_bus.sh PRIVATE_BUS DEVICE_SERVICES BUS_LINGER
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
pb=$1 svc=$2 linger=$3
command -v dbus-daemon >/dev/null 2>&1 || { echo "dbus-daemon is not installed: skipping"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# What the command sees, written out for inspection afterwards.
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DBUS_STARTER_BUS_TYPE=session \
    "$pb" --services "$svc" -- sh -c '
        env | grep "^DBUS_" >"$0/env"
        echo "$NT_PRIVATE_BUS_PID $NT_DEVICE_SERVICES_PID" >"$0/pids"
        echo "$NT_PRIVATE_BUS_DIR" >"$0/dir"
        busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s com.zarn.Net1 >"$0/owned"
        exit 3' "$tmp" >"$tmp/log" 2>&1
rc=$?
expect --show 'cat "$tmp/log"' "the command's exit status comes back" [ $rc = 3 ]
dir=$(cat "$tmp/dir")
expect_out "only DBUS_SYSTEM_BUS_ADDRESS is left, on the private socket" \
    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket" sh -c "sed 's/,guid=.*//' '$tmp/env'"
expect_out "the services were up" "b true" cat "$tmp/owned"
for p in $(cat "$tmp/pids"); do
    if kill -0 "$p" 2>/dev/null; then nt_fail "pid $p still running"; else nt_pass "pid $p ended"; fi
done
expect "scratch directory removed" not [ -e "$dir" ]

# Bus down in the middle: the command goes on, private-bus cleans up.
"$pb" --services "$svc" -- sh -c '
    kill "$NT_PRIVATE_BUS_PID"
    i=0; while kill -0 "$NT_PRIVATE_BUS_PID" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
    echo "$NT_PRIVATE_BUS_PID $NT_DEVICE_SERVICES_PID" >"$0/pids"
    busctl --system list >/dev/null 2>&1 && exit 9
    exit 0' "$tmp" >"$tmp/log" 2>&1
rc=$?
expect --show 'cat "$tmp/log"' "bus down mid-command: command's status" [ $rc = 0 ]
for p in $(cat "$tmp/pids"); do
    if kill -0 "$p" 2>/dev/null; then nt_fail "pid $p still running after bus down"; else nt_pass "pid $p ended after bus down"; fi
done

# device-services dying under a successful command is reported.
"$pb" --services "$svc" -- sh -c 'kill -KILL "$NT_DEVICE_SERVICES_PID"; exit 0' >"$tmp/log" 2>&1
rc=$?
if [ $rc = 1 ] && grep -q 'device-services ended with status' "$tmp/log"; then
    nt_pass "a crashed device-services fails the run"
else
    nt_fail "crashed device-services: status $rc: $(cat "$tmp/log")"
fi

# A bad configuration stops the run before the command.
echo '{"upnp": 1}' >"$tmp/bad.json"
"$pb" --services "$svc" --config "$tmp/bad.json" -- sh -c 'touch "$0/ran"' "$tmp" >"$tmp/log" 2>&1
rc=$?
if [ $rc = 1 ] && [ ! -e "$tmp/ran" ] && grep -q 'upnp: must be an object' "$tmp/log"; then
    nt_pass "bad configuration: set-up fails, command not run"
else
    nt_fail "bad configuration: status $rc, ran=$([ -e "$tmp/ran" ] && echo yes): $(cat "$tmp/log")"
fi

# waits (bounded) until pid $1 has gone.
gone() {
    i=0
    while kill -0 "$1" 2>/dev/null; do
        [ $i -ge 200 ] && return 1
        sleep 0.05; i=$((i + 1))
    done
}

# A client still connected after a successful command is reported.
"$pb" --services "$svc" -- sh -c '"$1" >"$0/linger" & while ! grep -q . "$0/linger"; do sleep 0.05; done; exit 0' \
    "$tmp" "$linger" >"$tmp/log" 2>&1
rc=$?
if [ $rc = 1 ] && grep -q '1 client(s) still connected' "$tmp/log"; then
    nt_pass "a client left on the bus fails the run"
else
    nt_fail "client left on the bus: status $rc: $(cat "$tmp/log")"
fi
if gone "$(cat "$tmp/linger")"; then nt_pass "the lingering client ended with the bus"; else nt_fail "lingering client still runs"; fi

# Stopped from outside, it ends the command and everything it started.
mkfifo "$tmp/fifo"
"$pb" --services "$svc" -- sh -c 'echo "$$ $NT_PRIVATE_BUS_PID $NT_DEVICE_SERVICES_PID" >"$0/pids.tmp"; mv "$0/pids.tmp" "$0/pids2"; exec cat <>"$0/fifo"' \
    "$tmp" >/dev/null 2>&1 &
outer=$!
i=0
while [ ! -e "$tmp/pids2" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
kill -TERM "$outer"
wait "$outer"
rc=$?
expect "stopped from outside: status $rc" [ $rc != 0 ]
for p in $(cat "$tmp/pids2" 2>/dev/null || echo missing); do
    if [ "$p" != missing ] && gone "$p"; then nt_pass "pid $p ended"; else nt_fail "pid $p still running after TERM"; fi
done

expect_out "the command reads the caller's standard input" "through" \
    sh -c "echo through | '$pb' --services '$svc' -- cat 2>/dev/null"

# A bare bus without the services.
expect_out "--no-services: a bare bus" "b false" \
    "$pb" --no-services -- busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s com.zarn.UPnP
nt_verdict
