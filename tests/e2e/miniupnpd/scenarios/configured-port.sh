# SPDX-License-Identifier: BSD-3-Clause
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
expect --show 'mgw_mappings' "the stale mapping on $stale was deleted" \
    [ "$(mgw_mappings | wc -l)" = 1 ]
expect --show mgw_dnat "no DNAT rule for $stale" not grep -q "^$stale " <<<"$(mgw_dnat)"
expect_log 6 "Add port mapping: $(mgw_description 31234)"
expect_log 6 "External port changed to 31234" 0
expect --show 'meltor_get System.AlternateBoaPort' "System.AlternateBoaPort stays 31234" \
    [ "$(meltor_get System.AlternateBoaPort)" = 31234 ]

# Reload with a changed port.
meltor_set System.AlternateBoaPort 31500
mark=$(nt_log_lines)
host_signal HUP
wait_log_since "$mark" 6 "Restarting..."
nt_until "$NT_WAIT" mgw_port_is 31500 ||
    nt_fail "the mapping did not move to 31500: $(mgw_mappings | tr '\n' ';')"
wait_published
mgw_expect_mapping 31500
expect --show 'mgw_mappings' "31234 was deleted" \
    [ "$(mgw_mappings | wc -l)" = 1 ]
expect --show 'mgw_dnat' "only the DNAT rule for 31500" \
    [ "$(mgw_dnat)" = "31500 $NT_DEV_IP:31500" ]
expect_log 6 "Add port mapping: $(mgw_description 31500)"
host_stop
expect --show 'mgw_mappings' "nothing left after the stop" [ -z "$(mgw_mappings)" ]
