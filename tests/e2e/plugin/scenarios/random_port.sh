# SPDX-License-Identifier: BSD-3-Clause
# Idle -> Setting up -> Active with a random port from the range, then
# stop: Active -> Idle (mapping deleted, inactive published) -> Down.
# The store holds the parameter, empty: no port configured.
meltor_set System.AlternateBoaPort ""
gw_start
host_start --refresh 0
wait_active PORT
expect "port $PORT in 30000-30999" between "$PORT" 30000 30999
expect_eq "gateway mappings" "$(gw_mappings)" "TCP $PORT $NT_DEV_IP:$PORT $(our_description "$PORT")"
expect_log 6 "Found gateway: $GW_LOCATION" 1
expect_log 6 "Add port mapping: $(our_description "$PORT")"
expect_log 6 "External IP address changed to 198.19.0.7"
expect_log 6 "External port changed to $PORT"
expect_log 7 "Device ID: $NT_DEVICE_ID"
expect_eq "store" "$(meltor_get System.AlternateBoaPort)" "$PORT"
expect_eq "the store names the protocol" "$(meltor_get System.NatTraversalProtocol)" UPnP
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "first sink call (init publishes inactive)" "$(bus_calls | head -1)" "SetActive false"
expect "address published" grep -qx "SetExternalIPAddress 198.19.0.7" <<<"$(bus_calls)"
expect_eq "subscriptions" "$(gw_request_count SUBSCRIBE)" 1
expect_eq "adds" "$(gw_request_count AddPortMapping)" 1
add=$(gw_requests AddPortMapping | jq -c '.args')
expect_eq "AddPortMapping arguments" "$add" \
    "[[\"NewRemoteHost\",\"\"],[\"NewExternalPort\",\"$PORT\"],[\"NewProtocol\",\"TCP\"],[\"NewInternalPort\",\"$PORT\"],[\"NewInternalClient\",\"$NT_DEV_IP\"],[\"NewEnabled\",\"1\"],[\"NewPortMappingDescription\",\"$(our_description "$PORT")\"],[\"NewLeaseDuration\",\"0\"]]"
expect_log 4 "${NT_WAN_VERDICT#<4> }"
expect_eq "no other problem logged" "$(nt_log_grep '^<[0-4]> ' | grep -vxF "$NT_WAN_VERDICT" || true)" ""

host_stop
expect_eq "deletes" "$(gw_requests DeletePortMapping | jq -c '[.args[1][1], .args[2][1]]')" "[\"$PORT\",\"TCP\"]"
expect_eq "gateway after stop" "$(gw_mappings)" ""
expect_eq "last sink call" "$(bus_calls | tail -1)" "SetActive false"
expect_eq "sink after stop" "$(bus_status)" "false 198.19.0.7"
# Published values stay in the store after the stop.
expect_eq "store after stop" "$(meltor_get System.AlternateBoaPort)" "$PORT"
expect_eq "no protocol in the store after the stop" "$(meltor_get System.NatTraversalProtocol)" ""
