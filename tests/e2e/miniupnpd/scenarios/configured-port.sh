# A configured port (System.AlternateBoaPort): the device's stale mapping
# from an earlier run is deleted on start, the configured port is mapped
# unchanged; a reload with another configured port moves the mapping.
mgw_start
stale=30500
out=$(mgw_upnpc -e "$(mgw_description "$stale")" -a "$NT_DEV_IP" "$stale" "$stale" TCP) || true
[ "$(mgw_device_port)" = "$stale" ] || nt_die "could not place the stale mapping: $out"

meltor_set System.AlternateBoaPort 31234
host_start --refresh 0
wait_log_re '^<6> Add port mapping: '
wait_published
mgw_expect_mapping 31234
[ "$(mgw_mappings | wc -l)" = 1 ] && nt_pass "the stale mapping on $stale was deleted" ||
    nt_fail "mappings: $(mgw_mappings | tr '\n' ';')"
mgw_dnat | grep -q "^$stale " && nt_fail "the stale DNAT rule for $stale is left" ||
    nt_pass "no DNAT rule for $stale"
expect_log 6 "Add port mapping: $(mgw_description 31234)"
expect_log 6 "External port changed to 31234" 0
[ "$(meltor_get System.AlternateBoaPort)" = 31234 ] && nt_pass "System.AlternateBoaPort stays 31234" ||
    nt_fail "System.AlternateBoaPort = $(meltor_get System.AlternateBoaPort)"

# Reload with a changed port.
meltor_set System.AlternateBoaPort 31500
mark=$(nt_log_lines)
host_signal HUP
wait_log_since "$mark" 6 "Restarting..."
nt_until "$NT_WAIT" mgw_port_is 31500 ||
    nt_fail "the mapping did not move to 31500: $(mgw_mappings | tr '\n' ';')"
wait_published
mgw_expect_mapping 31500
[ "$(mgw_mappings | wc -l)" = 1 ] && nt_pass "31234 was deleted" ||
    nt_fail "mappings after the reload: $(mgw_mappings | tr '\n' ';')"
[ "$(mgw_dnat)" = "31500 $NT_DEV_IP:31500" ] && nt_pass "only the DNAT rule for 31500" ||
    nt_fail "DNAT rules after the reload: $(mgw_dnat | tr '\n' ';')"
expect_log 6 "Add port mapping: $(mgw_description 31500)"
host_stop
[ -z "$(mgw_mappings)" ] && nt_pass "nothing left after the stop" || nt_fail "left: $(mgw_mappings)"
