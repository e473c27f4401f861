# A random port from the configured range: mapped on miniupnpd with the
# device's description, published; a refresh adds it again without a
# second "Add port mapping:" line; the stop deletes it on the gateway.
mgw_start
host_start --refresh 0
wait_log_re '^<6> Add port mapping: '
wait_published
port=$(mgw_device_port)
case $port in
    3[0-9][0-9][0-9][0-9]) [ "$port" -ge 30000 ] && [ "$port" -le 30999 ] &&
        nt_pass "port $port from the range 30000-30999" || nt_fail "port $port outside 30000-30999" ;;
    *) nt_fail "no port mapped for the device: '$port'" ;;
esac
mgw_expect_mapping "$port"
expect_log 6 "Add port mapping: $(mgw_description "$port")"
expect_log 6 "External port changed to $port"
expect_log 6 "External IP address changed to $NT_WAN_IP"
[ "$(meltor_get System.AlternateBoaPort)" = "$port" ] &&
    nt_pass "System.AlternateBoaPort = $port" || nt_fail "System.AlternateBoaPort = $(meltor_get System.AlternateBoaPort)"
[ "$(bus_status)" = "true $NT_WAN_IP" ] &&
    nt_pass "published active with $NT_WAN_IP" || nt_fail "published: $(bus_status)"

# Refresh: asked for the address and added again, quietly.
adds=$(mgw_adds "$port")
host_signal USR1
nt_until "$NT_WAIT" mgw_adds_more "$port" "$adds" &&
    nt_pass "refresh sent AddPortMapping for $port again" || nt_fail "no AddPortMapping on refresh"
expect_log 6 "Add port mapping: $(mgw_description "$port")"
mgw_expect_mapping "$port"
[ "$(mgw_mappings | wc -l)" = 1 ] && nt_pass "one mapping on the gateway" ||
    nt_fail "mappings: $(mgw_mappings | tr '\n' ';')"

host_stop
mgw_has_device_mapping && nt_fail "the mapping is still listed after the stop: $(mgw_mappings)" ||
    nt_pass "the stop deleted the mapping"
[ -z "$(mgw_dnat)" ] && nt_pass "no DNAT rule left" || nt_fail "DNAT rules left: $(mgw_dnat)"
[ "$(bus_status | cut -d' ' -f1)" = false ] && nt_pass "inactive published at the stop" ||
    nt_fail "published after the stop: $(bus_status)"
