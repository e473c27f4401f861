# SPDX-License-Identifier: BSD-3-Clause
# A router whose owner turned UPnP off and left PCP and NAT-PMP on
# (miniupnpd, enable_upnp=no, enable_natpmp=yes): no IGD answers the
# search, so the plug-in maps its port at the router with PCP, publishes it
# as for UPnP within 10 s of the host's start, and its stop deletes it
# (no rule left on the router).
mgw_start --pcp-only
t0=$(date +%s%N)
host_start --refresh 0
wait_published
elapsed=$((($(date +%s%N) - t0) / 1000000))
echo "published via PCP $elapsed ms after the host's start"
expect "published within 10 s of the host's start (was $elapsed ms)" [ "$elapsed" -le 10000 ]
port=$(meltor_get System.AlternateBoaPort)
case $port in
    3[0-9][0-9][0-9][0-9]) expect "port $port from the range 30000-30999" between "$port" 30000 30999 ;;
    *) nt_fail "no port published: '$port'" ;;
esac
expect --show 'nt_log_grep Port.mapping.via' "the log names the protocol" \
    nt_log_has 6 "Port mapping via PCP: $NT_WAN_IP:$port to $NT_DEV_IP:$port for 7200 s"
expect "published active with $NT_WAN_IP" [ "$(bus_status)" = "true $NT_WAN_IP" ]
expect --show 'mgw_dnat' "DNAT rule $port -> $NT_DEV_IP:$port on the router" \
    grep -qx "$port $NT_DEV_IP:$port" <<<"$(mgw_dnat)"
expect "no IGD exchange at all" [ "$(nt_log_grep_count '^<6> (Found gateway|Add port mapping)')" = 0 ]

host_stop
expect --show 'mgw_dnat' "the stop deleted it on the router" [ -z "$(mgw_dnat)" ]
expect --show 'bus_status' "inactive published at the stop" \
    [ "$(bus_status | cut -d' ' -f1)" = false ]
