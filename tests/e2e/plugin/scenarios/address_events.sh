# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Evented ExternalIPAddress: a new address is published; "0.0.0.0" makes the
# plug-in ask the gateway and publish what it answers; other variables and
# other prefixes are not read.
gw_start
host_start --refresh 0
wait_active PORT
sid=$(gw subscriptions | jq -r '.[0].sid')

gw notify ExternalIPAddress 198.19.0.8 >/dev/null
wait_log 6 "External IP address changed to 198.19.0.8"
expect --show bus_status "sink follows the event" nt_until "$NT_WAIT" bus_status_is "true 198.19.0.8"

gw set-external-ip 198.19.0.11 >/dev/null
gw clear-requests >/dev/null
expect_eq "NOTIFY 0.0.0.0 answered" "$(gw_raw_notify "$sid" ExternalIPAddress 0.0.0.0 200)" 200
wait_log 6 "External IP address changed to 198.19.0.11"
expect_eq "asked the gateway" "$(gw_request_count GetExternalIPAddress)" 1
expect_log 6 "External IP address changed to 0.0.0.0" 0
expect_eq "sink" "$(bus_status)" "true 198.19.0.11"

bus_mark
# The answer is the fence: pupnp answers once our callback has returned.
expect_eq "other variable answered" "$(gw_raw_notify "$sid" PortMappingNumberOfEntries 5 201)" 200
expect_eq "nothing published for another variable" "$(bus_calls_since)" ""
expect_eq "mapping kept" "$(gw_mappings | wc -l)" 1
host_stop
