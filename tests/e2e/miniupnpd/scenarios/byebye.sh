# SPDX-License-Identifier: BSD-3-Clause
# miniupnpd stops (it sends ssdp:byebye): "Bye bye IGD", the inactive state
# published. Once it is back, a refresh searches again and maps again; the
# mapping it kept (its rules stay in nftables, its lease file restores them)
# is the device's stale one and is replaced.
mgw_start
host_start --refresh 0
wait_log_re '^<6> Add port mapping: '
wait_published
first=$(mgw_device_port)
mgw_expect_mapping "$first"

bus_clear_calls
mark=$(nt_log_lines)
mgw_stop
wait_log_since "$mark" 6 "Bye bye IGD"
expect --show bus_status "inactive published after the bye-bye" nt_until "$NT_WAIT" bus_inactive
expect --show 'bus_calls' "SetActive(false) called" \
    grep -q "^SetActive .*false" <<<"$(bus_calls)"
byes=$(nt_log_since "$mark" | grep -cxF "<6> Bye bye IGD") || true
nt_say "note: \"Bye bye IGD\" logged $byes time(s) for one miniupnpd stop"

# A search from one of the restarts may still be answered once miniupnpd is
# back, before the refresh: either way the device must be mapped again.
adds=$(nt_log_grep_count '^<6> Add port mapping: ')
mgw_start
host_signal USR1
nt_until "$NT_WAIT" mgw_log_more '^<6> Add port mapping: ' "$adds" ||
    nt_fail "no new mapping after miniupnpd came back and a refresh"
wait_published
port=$(mgw_device_port)
mgw_expect_mapping "$port"
expect --show 'mgw_mappings' "one mapping of the device (was $first, now $port)" \
    [ "$(mgw_mappings | wc -l)" = 1 ]
expect --show 'mgw_dnat' "one DNAT rule" [ "$(mgw_dnat | wc -l)" = 1 ]
host_stop
expect --show 'mgw_mappings' "nothing left after the stop" [ -z "$(mgw_mappings)" ]
