# SPDX-License-Identifier: BSD-3-Clause
# A router that answers only a search for InternetGatewayDevice:2 (its own
# type; not the :1 search that a version-2 device should answer too): found
# by the second search, mapped through WANIPConnection:2, and the root-device
# search is never sent. What each search costs in datagrams is printed.
meltor_set System.AlternateBoaPort ""
printf '{"description": {"variant": "ip2"}}\n' >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
gw answer-only urn:schemas-upnp-org:device:InternetGatewayDevice:2 >/dev/null
host_start --refresh 0
wait_active PORT
expect_log 6 "WAN connection service: urn:schemas-upnp-org:service:WANIPConnection:2 (IGD:2)"
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "one setup" "$(gw_request_count AddPortMapping)" 1
# Both searches, each in pupnp's two copies (the mapping can be made before
# the second copy goes).
gw_wait_quiet
searches() { gw_requests M-SEARCH | jq -r '"\(.st) MX \(.mx)"' | sort | uniq -c | sed 's/^ *//' | tr '\n' '|'; }
expect_eq "searches" "$(searches)" \
    "2 urn:schemas-upnp-org:device:InternetGatewayDevice:1 MX 30|2 urn:schemas-upnp-org:device:InternetGatewayDevice:2 MX 5|"
# The fence: the IGD:2 search's end, which finds the traversal active.
nt_until $((NT_WAIT)) nt_log_has 7 "Ignoring the end of the gateway search: the traversal is active" ||
    nt_fail "the IGD:2 search's end never came"
expect_eq "no root-device search" "$(gw_requests M-SEARCH | jq -r .st | grep -c '^upnp:rootdevice$' || true)" 0
expect_log 6 "No answer from the router to the gateway search within 5 s: searching for root devices" 0
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
