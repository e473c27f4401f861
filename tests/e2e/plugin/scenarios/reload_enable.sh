# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Traversal off at init, then a reload turns it on: the reload registers
# the client (as init does) and searches, so the router is found, the port
# mapped and the active state published; a refresh then works as usual.
# Stop deletes the mapping and publishes the inactive state.
bus_config "$(bus_default_config false)"
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
expect_log 7 "NAT traversal: 0"
# A search goes out before the start entry returns, and nothing reaches the
# gateway but in answer to one: none is the fence.
expect_eq "searches while off" "$(gw_request_count M-SEARCH)" 0
expect_eq "requests while off" "$(gw dump-requests | jq '[.[] | select(.method != "M-SEARCH")] | length')" 0

bus_config "$(bus_default_config true)"
host_signal HUP
expect_log 7 "NAT traversal: 1"
nt_until "$NT_WAIT" gw_has_mapping || nt_die "nothing mapped after the reload"
nt_pass "mapped after the reload"
wait_active PORT
expect_eq "mapping" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "subscriptions" "$(gw_request_count SUBSCRIBE)" 1

gw clear-requests >/dev/null
host_signal USR1
expect_log 3 "Error sending search request: -100" 0
expect_eq "refresh: address asked" "$(gw_request_count GetExternalIPAddress)" 1
expect_eq "refresh: add renewed" "$(gw_request_count AddPortMapping)" 1

host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
expect_eq "last sink call" "$(bus_calls | tail -1)" "SetActive false"
expect_eq "sink after stop" "$(bus_status | cut -d' ' -f1)" false
expect_no_log_re '^<[0-3]> '
