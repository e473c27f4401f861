# SPDX-License-Identifier: BSD-3-Clause
# Active, then a reload turns traversal off with the port unchanged: the
# traversal is torn down at once (the mapping deleted, the inactive state
# published). While off, a refresh asks the gateway nothing; stop and exit
# add nothing and publish nothing active. A reload that turns traversal off
# and changes the port at once (a restart into disabled) tears down too.
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active PORT

bus_config "$(bus_default_config false)"
gw clear-requests >/dev/null
bus_mark
mark=$(nt_log_lines)
host_signal HUP
expect_log 7 "NAT traversal: 0"
expect_log 6 "NAT traversal turned off"
expect --show 'gw_mappings' "mapping deleted by the reload" nt_until "$NT_WAIT" gw_has_no_mapping
expect_eq "deletes" "$(gw_requests DeletePortMapping | jq -c '[.args[1][1], .args[2][1]]')" '["31234","TCP"]'
expect --show 'bus_calls_since' "inactive published" \
    grep -qx "SetActive false" <<<"$(bus_calls_since)"
expect_eq "sink" "$(bus_status | cut -d' ' -f1)" false

# Off now: a refresh does nothing.
gw clear-requests >/dev/null
host_signal USR1
expect_eq "requests of a refresh while off" "$(gw dump-requests | jq 'length')" 0

bus_mark
host_stop
expect_eq "actions at stop and exit" \
    "$(gw dump-requests | jq -c '[.[] | select(.action) | .action]')" "[]"
expect_eq "gateway after exit" "$(gw_mappings)" ""
expect --show bus_calls_since "nothing active published at stop" not grep -q "SetActive true" <<<"$(bus_calls_since)"
expect_eq "sink after exit" "$(bus_status | cut -d' ' -f1)" false
expect "host stopped" nt_log_has 6 "host: stopped"
expect_eq "lines after the reload at priority 3 or worse" \
    "$(nt_log_since "$mark" | grep -E '^<[0-3]> ' || true)" ""

# A restart into disabled: port changed and traversal off in one reload.
bus_config "$(bus_default_config true)"
meltor_set System.AlternateBoaPort 31234
gw clear-requests >/dev/null
host_start --refresh 0
wait_active PORT
bus_config "$(bus_default_config false)"
meltor_set System.AlternateBoaPort 31235
host_signal HUP
expect --show 'gw_mappings' "restart into disabled: mapping deleted" \
    nt_until "$NT_WAIT" gw_has_no_mapping
expect_eq "restart into disabled: adds" "$(gw_request_count AddPortMapping)" 1
expect_eq "restart into disabled: sink" "$(bus_status | cut -d' ' -f1)" false
host_stop
expect_eq "gateway at the end" "$(gw_mappings)" ""
