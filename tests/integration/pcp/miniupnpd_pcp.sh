#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The client against Debian's miniupnpd with UPnP off and PCP / NAT-PMP on:
# map, renew and delete over PCP, then the same over NAT-PMP; the
# gateway's nftables show each mapping come and go, and natpmpc, from
# the device, reads the external address the client was given. Then a
# power cut of the router between a map and its renewal: the renewal
# maps again and reports the epoch that went back.
# usage: topology -- miniupnpd_pcp.sh PCP-PROBE
set -u
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../../e2e/miniupnpd
# shellcheck source=../../e2e/miniupnpd/lib.sh
here=$e2e . "$e2e/lib.sh"

if ! command -v natpmpc >/dev/null 2>&1; then
    echo "miniupnpd_pcp: natpmpc is missing (scripts/setup installs it)" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

dir=$NT_RUN_DIR/miniupnpd-pcp
mkdir -p "$dir"
cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=${NT_WAN_IF:-nt-wan0}
listening_ip=${NT_GW_IF:-nt-lan0}
enable_upnp=no
enable_natpmp=yes
secure_mode=yes
# The epoch counts from the daemon's start: a restart sets it back.
system_uptime=no
clean_ruleset_interval=0
uuid=9c0e6a2e-4b1d-4f7a-8d3c-1e5f00c0ffee
lease_file=$dir/leases
allow 1024-65535 198.18.0.0/15 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
# start_miniupnpd: in the foreground (-d) in GATEWAY, its PID where
# topology ends it, back once UDP 5351 is bound (10 s at most).
start_miniupnpd() {
    local quiet=""
    [ -e /dev/log ] && quiet="unshare -m --propagation private sh -c 'mount --bind /dev/null /dev/log && exec \"\$@\"' quiet"
    # shellcheck disable=SC2086
    eval exec $quiet $NT_GW_EXEC miniupnpd -d -f '"$dir/miniupnpd.conf"' -P '"$dir/pid"' \
        '>>"$dir/log"' '2>&1' '</dev/null' &
    miniupnpd_pid=$!
    echo "$miniupnpd_pid" >"$NT_RUN_DIR/miniupnpd.pid"
    for _ in $(seq 100); do
        # shellcheck disable=SC2086
        $NT_GW_EXEC ss -Hlun 'sport = :5351' | grep -q . && return 0
        sleep 0.1
    done
    cat "$dir/log" >&2
    nt_die "miniupnpd serves no 5351"
}
# crash_miniupnpd: a power cut: SIGKILL, and the kernel's rules gone.
crash_miniupnpd() {
    kill -KILL "$miniupnpd_pid"
    wait "$miniupnpd_pid" 2>/dev/null
    rm -f "$dir/leases" "$dir/pid"
    for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
        # shellcheck disable=SC2086
        $NT_GW_EXEC nft flush chain inet filter "$chain" || nt_die "cannot flush $chain"
    done
}
: >"$dir/log"
start_miniupnpd

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
# miniupnpd labels a PCP mapping with its nonce as three 32-bit words
# printed in the host's order (little-endian on every target we run).
as_words() { sed -E 's/(..)(..)(..)(..)/\4\3\2\1/g' <<<"$1"; }

# run_probe LABEL PORT [--natpmp]: map, renew, delete, checking nftables
# between the steps.
run_probe() {
    local label=$1 port=$2 out map renew del
    shift 2
    note "$label"
    coproc PROBE { timeout 60 "$probe" "$@" "$NT_GW_IP" "$NT_DEV_IP" "$port" 2>"$dir/probe-$label.log"; }
    read -r -t 30 map <&"${PROBE[0]}"
    expect "$label: mapped" grep -q "^map rc=0 protocol=$label " <<<"$map"
    expect "$label: the WAN address, the port asked" \
        grep -q " external=$NT_WAN_IP:$port " <<<"$map"
    expect "$label: the lifetime asked" grep -q " lifetime=3600 " <<<"$map"
    last_map=$map
    expect --show "$NT_GW_EXEC nft list ruleset" "$label: DNAT rule on the gateway" \
        grep -qx "$port $NT_DEV_IP:$port" <<<"$(gw_dnat)"
    out=$(pp timeout 20 natpmpc -g "$NT_GW_IP" 2>&1)
    expect "$label: natpmpc reads the same external address" \
        grep -q "Public IP address : $(field external "$map" | cut -d: -f1)\$" <<<"$out"
    echo renew >&"${PROBE[1]}"
    read -r -t 30 renew <&"${PROBE[0]}"
    expect "$label: renewed, same port" grep -q "^renew rc=0 protocol=$label external=$NT_WAN_IP:$port " <<<"$renew"
    expect "$label: the same nonce" test "$(field nonce "$map")" = "$(field nonce "$renew")"
    expect "$label: no state lost" grep -q " lost=0\$" <<<"$renew"
    expect "$label: still one DNAT rule" test "$(gw_dnat | grep -c "^$port ")" = 1
    echo delete >&"${PROBE[1]}"
    read -r -t 30 del <&"${PROBE[0]}"
    expect "$label: deleted" grep -q "^delete rc=0 " <<<"$del"
    expect "$label: the DNAT rule is gone" not grep -q "^$port " <<<"$(gw_dnat)"
    exec {PROBE[1]}>&-
    wait "$PROBE_PID" 2>/dev/null
}

last_map=""
run_probe pcp 5000
expect "miniupnpd made a PCP mapping with the client's nonce" \
    grep -qF "PCP MAP: added mapping TCP 5000->$NT_DEV_IP:5000 'PCP MAP $(as_words "$(field nonce "$last_map")")'" "$dir/log"
run_probe natpmp 5001 --natpmp
expect "miniupnpd made a NAT-PMP mapping" \
    grep -qF "NAT-PMP port mapping request : 5001->$NT_DEV_IP:5001 tcp lifetime=3600s" "$dir/log"
expect "and removed it on the delete" grep -qF "NAT-PMP TCP port 5001 mapping removed" "$dir/log"

note "router reboot"
sleep 3 # an epoch of 3 s or more, so that going back to 0 shows
coproc PROBE { timeout 60 "$probe" "$NT_GW_IP" "$NT_DEV_IP" 5002 2>"$dir/probe-reboot.log"; }
read -r -t 30 map <&"${PROBE[0]}"
expect "reboot: mapped over PCP" grep -q "^map rc=0 protocol=pcp " <<<"$map"
crash_miniupnpd
expect "reboot: the rule is gone with the power" not grep -q "^5002 " <<<"$(gw_dnat)"
start_miniupnpd
echo renew >&"${PROBE[1]}"
read -r -t 30 renew <&"${PROBE[0]}"
expect "reboot: the renewal maps again" grep -q "^renew rc=0 protocol=pcp external=$NT_WAN_IP:5002 " <<<"$renew"
expect "reboot: and says the server lost its state" grep -q " lost=1\$" <<<"$renew"
expect "reboot: the rule is back" grep -qx "5002 $NT_DEV_IP:5002" <<<"$(gw_dnat)"
echo delete >&"${PROBE[1]}"
read -r -t 30 del <&"${PROBE[0]}"
expect "reboot: deleted" grep -q "^delete rc=0 " <<<"$del"
exec {PROBE[1]}>&-
wait "$PROBE_PID" 2>/dev/null

if [ "$nt_failures" -gt 0 ]; then
    echo "=== miniupnpd's log:"
    tail -n 60 "$dir/log"
    tail -n 20 "$dir"/probe-*.log
fi
[ -n "${NT_SHOW_LOG:-}" ] && cat "$dir/log"
nt_verdict miniupnpd_pcp
