# SPDX-License-Identifier: BSD-3-Clause
# miniupnpd as the router for the plug-in's scenarios: sourced after
# tests/e2e/plugin/lib.sh by `tests/e2e/plugin/run-scenario --gateway miniupnpd` (bash).
# shellcheck shell=bash

mgw=${NT_ROOT}/tests/e2e/miniupnpd/miniupnpd-gateway
mgw_pid=""

# mgw_start [--igd2]: miniupnpd up in GATEWAY, ended by nt_cleanup at the latest.
mgw_start() {
    "$mgw" start "$@" || nt_die "miniupnpd did not start"
    mgw_pid=$(cat "$NT_RUN_DIR/miniupnpd.pid")
    nt_pids+=("$mgw_pid")
}
# mgw_stop: SIGTERM (miniupnpd sends ssdp:byebye), waits until it has ended.
mgw_stop() {
    # Not our child (miniupnpd-gateway started it): the topology's first
    # process reaps it.
    "$mgw" stop || nt_fail "miniupnpd did not stop"
    mgw_pid=""
}
# mgw_upnpc ARGS...: upnpc from the device, at miniupnpd's description (no
# SSDP: upnpc waits 2 s for answers that miniupnpd may delay by as much).
mgw_upnpc() { timeout 20 upnpc -u "$("$mgw" url)" "$@" 2>&1; }
# mgw_upnpc_other ARGS...: upnpc from the second LAN host.
mgw_upnpc_other() {
    # shellcheck disable=SC2086
    timeout 20 $NT_OTHER_EXEC upnpc -u "$("$mgw" url)" "$@" 2>&1
}
# mgw_mappings: "PROTO EXTPORT CLIENT:INTPORT DESCRIPTION" per mapping, as
# `upnpc -l` lists them.
mgw_mappings() {
    mgw_upnpc -l | sed -n "s/^ *[0-9][0-9]* \([A-Z]*\) *\([0-9]*\)->\([0-9.:]*\) *'\(.*\)' '[^']*' [0-9]*\$/\1 \2 \3 \4/p"
}
# mgw_dnat: "EXTPORT CLIENT:PORT" per DNAT rule in the gateway's nftables.
mgw_dnat() {
    # shellcheck disable=SC2086
    $NT_GW_EXEC nft list chain inet filter prerouting_miniupnpd |
        sed -n 's/.*dport \([0-9]*\) dnat ip to \([0-9.:]*\).*/\1 \2/p'
}
# mgw_adds PORT: how many AddPortMapping miniupnpd got for that external port.
mgw_adds() {
    local n
    n=$("$mgw" log | grep -c "AddPortMapping: ext port $1 to ") || true
    echo "${n:-0}"
}
# The device's own description for PORT, "%s (%s:%s) %s %s".
mgw_description() { echo "$NT_DEVICE_ID ($NT_DEV_IP:$1) $1 TCP"; }

# mgw_expect_mapping PORT: exactly the device's mapping on PORT, seen by
# upnpc with the exact description and as a DNAT rule.
mgw_expect_mapping() {
    local port=$1 mine
    mine=$(mgw_mappings | grep " $NT_DEV_IP:") || true
    expect "upnpc -l lists the device's mapping: TCP $port $NT_DEV_IP:$port $(mgw_description "$port")" \
        [ "$mine" = "TCP $port $NT_DEV_IP:$port $(mgw_description "$port")" ]
    expect --show mgw_dnat "DNAT rule $port -> $NT_DEV_IP:$port in the gateway's nftables" \
        grep -qx "$port $NT_DEV_IP:$port" <<<"$(mgw_dnat)"
}
# mgw_device_port: the external port of the device's mapping ("" if none).
mgw_device_port() { mgw_mappings | awk -v ip="$NT_DEV_IP:" 'index($3, ip) == 1 {print $2; exit}'; }
mgw_has_device_mapping() { [ -n "$(mgw_device_port)" ]; }
# mgw_log_more REGEX N: more than N lines of the capture match REGEX.
mgw_log_more() { [ "$(nt_log_grep_count "$1")" -gt "$2" ]; }
# mgw_port_is PORT: the device's mapping is on PORT.
mgw_port_is() { [ "$(mgw_device_port)" = "$1" ]; }
# mgw_adds_more PORT N: miniupnpd got more than N AddPortMapping for PORT.
mgw_adds_more() { [ "$(mgw_adds "$1")" -gt "$2" ]; }
# mgw_expect_no_log REGEX: no line of the capture matches.
mgw_expect_no_log() {
    local hits
    hits=$(nt_log_grep "$1") || true
    expect "nothing logged matches /$1/" [ -z "$hits" ]
}
bus_inactive() { [ "$(bus_status | cut -d' ' -f1)" = false ]; }
# wait_published: until the status sink holds the active flag.
wait_published() {
    nt_until "$NT_WAIT" status_published || nt_die "the status was not published as active"
}
