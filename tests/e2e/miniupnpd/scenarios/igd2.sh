# SPDX-License-Identifier: BSD-3-Clause
# miniupnpd as IGD v2 (force_igd_desc_v1=no): WANIPConnection:2 is its only
# connection service, in the v2 tree. It answers the plug-in's v1 search
# (echoing the v1 type) and its v2 one, the plug-in finds no v1 service, takes
# WANIPConnection:2 and drives it with the v1 actions: mapped, published,
# added again by a refresh, deleted by the stop.
mgw_start --igd2
host_start --refresh 0
wait_log_re '^<6> Add port mapping: '
wait_published
port=$(mgw_device_port)
case $port in
    3[0-9][0-9][0-9][0-9]) expect "port $port from the range 30000-30999" between "$port" 30000 30999 ;;
    *) nt_fail "no port mapped for the device: '$port'" ;;
esac
mgw_expect_mapping "$port"
expect_log 6 "WAN connection service: urn:schemas-upnp-org:service:WANIPConnection:2 (IGD:2)"
expect_log 6 "Add port mapping: $(mgw_description "$port")"
expect_log 6 "External IP address changed to $NT_WAN_IP"
mgw_expect_no_log '^<4> No connected IP or PPP service found'
expect "published active with $NT_WAN_IP" [ "$(bus_status)" = "true $NT_WAN_IP" ]
expect --show '"$mgw" log | grep -i soapaction' "the actions named WANIPConnection:2" \
    grep -q 'urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping' <<<"$("$mgw" log)"

adds=$(mgw_adds "$port")
host_signal USR1
expect "refresh sent AddPortMapping for $port again" nt_until "$NT_WAIT" mgw_adds_more "$port" "$adds"
mgw_expect_mapping "$port"

host_stop
expect --show mgw_mappings "the stop deleted the mapping" not mgw_has_device_mapping
expect --show 'mgw_dnat' "no DNAT rule left" [ -z "$(mgw_dnat)" ]
# Both IGD versions are searched for; miniupnpd answers at once, so the
# root-device search is never sent.
searched=$("$mgw" log | sed -n "s/.*SSDP M-SEARCH from $NT_DEV_IP:[0-9]* ST: //p" | sort -u | tr '\n' ' ')
expect_eq "the search targets" "$searched" \
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1 urn:schemas-upnp-org:device:InternetGatewayDevice:2 "
