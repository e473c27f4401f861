#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# upnp-host against recording plug-ins, in a private network namespace with
# a veth pair of its own (pupnp never comes up on the machine's network):
# usage errors, load failures, and which entry each signal calls, in order,
# from one thread.
#
# usage: host-test.sh UPNP_HOST FAKE_PLUGIN_DIR
set -eu
host=$1 plugins=$2

if [ -z "${NT_HOST_TEST_INNER:-}" ]; then
    if [ "$(id -u)" = 0 ]; then ns="unshare -n"; else ns="unshare -r -n"; fi
    $ns true 2>/dev/null || { echo "SKIP: no network namespace"; exit 77; }
    NT_HOST_TEST_INNER=1 exec $ns "$0" "$@"
fi

# pupnp binds the interface's IPv6 address too; a tentative one (duplicate
# address detection still running) fails that bind.
echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
ip link set lo up
ip link add name nt-h0 type veth peer name nt-h1
ip addr add 198.18.9.2/24 dev nt-h0
ip addr add 198.18.9.1/24 dev nt-h1
ip link set nt-h0 up
ip link set nt-h1 up
ip route add default via 198.18.9.1

work=$(mktemp -d /tmp/nt-host-test.XXXXXX)
pid=""
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../support/testlib.sh
. "$(dirname "$0")/../../support/testlib.sh"

# expect_exit WANT GREP_TEXT ARGS...: runs the host, checks status and stderr:
# with --stderr the message shows once (syslog's echo); without it, and with
# stderr no terminal, it still reaches stderr, so a missing syslog hides nothing.
expect_exit() {
    want=$1 text=$2; shift 2
    rc=0
    "$host" --stderr "$@" >"$work/out" 2>&1 </dev/null || rc=$?
    if [ "$rc" != "$want" ]; then
        nt_fail "$* exited $rc, want $want"; cat "$work/out"
    elif [ "$(grep -cF -- "$text" "$work/out")" != 1 ]; then
        nt_fail "$* did not say \"$text\" once"; cat "$work/out"
    else
        nt_pass "$* -> $rc, \"$text\""
    fi
    rc=0
    "$host" "$@" >/dev/null 2>"$work/err" </dev/null || rc=$?
    if [ "$rc" != "$want" ] || [ "$(grep -cF -- "upnp-host: " "$work/err")" != 1 ] ||
       ! grep -qF -- "$text" "$work/err"; then
        nt_fail "without --stderr: $* exited $rc, want $want and \"$text\" on stderr once"; cat "$work/err"
    else
        nt_pass "without --stderr: $* -> $rc, stderr \"$(cat "$work/err")\""
    fi
}

# wait_record COUNT ENTRY: until ENTRY was recorded COUNT times (bounded).
wait_record() {
    i=0
    n=0
    while n=$(grep -c "^$2 " "$work/record" 2>/dev/null) || true; [ "${n:-0}" -lt "$1" ]; do
        i=$((i + 1))
        if [ $i -gt 200 ]; then
            nt_fail "no $1x $2 in record"
            cat "$work/record" "$work/host.log" 2>/dev/null
            exit 1
        fi
        sleep 0.05
    done
}

expect_exit 2 "--interface is required" --plugin "$plugins/fake-plugin.so"
expect_exit 2 "--refresh: not a number of seconds in 0-31536000: soon" --interface nt-h0 --refresh soon
expect_exit 1 "cannot load plug-in $work/none.so" --interface nt-h0 --plugin "$work/none.so"
printf 'not a shared object\n' >"$work/text.so"
expect_exit 1 "cannot load plug-in $work/text.so" --interface nt-h0 --plugin "$work/text.so"
expect_exit 1 "has no initLib" --interface nt-h0 --plugin "$plugins/fake-plugin-noinit.so"
expect_exit 1 "has version 2, expected 1" --interface nt-h0 --plugin "$plugins/fake-plugin-v2.so"
expect_exit 1 "cannot start UPnP on nt-none0" --interface nt-none0 --plugin "$plugins/fake-plugin.so"
expect_exit 1 "cannot start UPnP on lo" --interface lo --plugin "$plugins/fake-plugin.so"
expect --show 'cat "$work/record"' "no entry called by a failed start" not [ -e "$work/record" ]

# Signals -> entries, one thread, clean exit.
NT_FAKE_PLUGIN_RECORD=$work/record NT_FAKE_PLUGIN_ALARM=1 \
    "$host" --stderr --interface nt-h0 --plugin "$plugins/fake-plugin.so" --refresh 0 \
    >"$work/host.log" 2>&1 </dev/null &
pid=$!
wait_record 1 start
# start armed alarm(1): the host reloads on it.
wait_record 1 reload
kill -USR1 $pid; wait_record 1 refresh
kill -HUP $pid; wait_record 2 reload
kill -USR1 $pid; wait_record 2 refresh
kill -TERM $pid
rc=0; wait $pid || rc=$?; pid=""
[ $rc = 0 ] || nt_fail "host exited $rc after SIGTERM"
order=$(cut -d' ' -f1 "$work/record" | tr '\n' ' ')
expect "entry order: init start reload refresh reload refresh stop exit" \
    [ "$order" = "init start reload refresh reload refresh stop exit " ]
threads=$(awk '$2 != $3' "$work/record")
expect "all entries on the main thread" [ -z "$threads" ]
for line in "host: reload (alarm)" "host: reload (SIGHUP)" "host: refresh (SIGUSR1)" \
            "host: stopping (SIGTERM)" "host: stopped" "host: UPnP up on nt-h0 at 198.18.9.2:"; do
    expect --show 'cat "$work/host.log"' "logged \"$line\"" grep -qF "$line" "$work/host.log"
done

# Periodic refresh, and SIGINT stops as SIGTERM does.
rm -f "$work/record"
NT_FAKE_PLUGIN_RECORD=$work/record \
    "$host" --stderr --interface nt-h0 --plugin "$plugins/fake-plugin.so" --refresh 1 \
    >"$work/host.log" 2>&1 </dev/null &
pid=$!
wait_record 2 refresh
kill -INT $pid
rc=0; wait $pid || rc=$?; pid=""
[ $rc = 0 ] || nt_fail "host exited $rc after SIGINT"
expect --show 'cat "$work/record"' "SIGINT: stop, exit" [ "$(tail -n 2 "$work/record" | cut -d' ' -f1 | tr '\n' ' ')" = "stop exit " ]
expect "periodic refresh logged" grep -qF "host: refresh (period)" "$work/host.log"

nt_verdict upnp-host
