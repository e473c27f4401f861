# SPDX-License-Identifier: BSD-3-Clause
# A random port from the configured range: mapped on miniupnpd with the
# device's description, published; a refresh adds it again without a
# second "Add port mapping:" line; the stop deletes it on the gateway.
mgw_start
host_start --refresh 0
wait_log_re '^<6> Add port mapping: '
wait_published
port=$(mgw_device_port)
case $port in
    3[0-9][0-9][0-9][0-9]) expect "port $port from the range 30000-30999" between "$port" 30000 30999 ;;
    *) nt_fail "no port mapped for the device: '$port'" ;;
esac
mgw_expect_mapping "$port"
expect_log 6 "Add port mapping: $(mgw_description "$port")"
expect_log 6 "External port changed to $port"
expect_log 6 "External IP address changed to $NT_WAN_IP"
expect "System.AlternateBoaPort = $port" [ "$(meltor_get System.AlternateBoaPort)" = "$port" ]
expect "published active with $NT_WAN_IP" [ "$(bus_status)" = "true $NT_WAN_IP" ]

# Refresh: asked for the address and added again, quietly.
adds=$(mgw_adds "$port")
host_signal USR1
expect "refresh sent AddPortMapping for $port again" nt_until "$NT_WAIT" mgw_adds_more "$port" "$adds"
expect_log 6 "Add port mapping: $(mgw_description "$port")"
mgw_expect_mapping "$port"
expect --show 'mgw_mappings' "one mapping on the gateway" \
    [ "$(mgw_mappings | wc -l)" = 1 ]

host_stop
expect --show mgw_mappings "the stop deleted the mapping" not mgw_has_device_mapping
expect --show 'mgw_dnat' "no DNAT rule left" [ -z "$(mgw_dnat)" ]
expect --show 'bus_status' "inactive published at the stop" \
    [ "$(bus_status | cut -d' ' -f1)" = false ]
