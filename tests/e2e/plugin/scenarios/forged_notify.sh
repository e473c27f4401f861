# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Another host of the LAN (198.18.0.3) that learnt our SID sends a NOTIFY
# with another address and a SEQ far ahead of the gateway's. Its address is
# never published: the plug-in asks the router, whose answer stands. The
# router's own next event, now behind the forged SEQ, is refused as old,
# but its new address still makes the plug-in ask, and the router's answer
# is published.
gw_start
host_start --refresh 0
wait_active PORT
nt_until "$NT_WAIT" nt_log_has 6 "External IP address changed to 198.19.0.7" || nt_die "not published"
sid=$(gw subscriptions | jq -r '.[0].sid')
cb=$(gw_sub_callback "$sid")
next=$(gw subscriptions | jq -r '.[0].seq')
forged=$((next + 2147483646))
$NT_GW_EXEC ip addr add 198.18.0.3/24 dev "$NT_GW_IF" || nt_die "cannot add 198.18.0.3"
gw clear-requests >/dev/null
bus_mark
body='<?xml version="1.0"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><ExternalIPAddress>203.0.113.66</ExternalIPAddress></e:property></e:propertyset>'
# The answer is the fence: pupnp answers once our callback has returned.
code=$($NT_GW_EXEC curl -s -o /dev/null -w '%{http_code}' --interface 198.18.0.3 -X NOTIFY \
    -H 'Content-Type: text/xml; charset="utf-8"' -H 'NT: upnp:event' -H 'NTS: upnp:propchange' \
    -H "SID: $sid" -H "SEQ: $forged" --data-binary "$body" --max-time 10 "$cb")
expect_eq "forged NOTIFY answered" "$code" 200
expect_eq "the router asked" "$(gw_request_count GetExternalIPAddress)" 1
expect_eq "nothing published for the forged address" "$(bus_calls_since)" ""
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"

gw notify ExternalIPAddress 198.19.0.9 >/dev/null
expect_eq "the router's next event refused as old" \
    "$(nt_log_grep_count "^<7> Ignoring event $next of subscription uuid:[-0-9a-f]+: not after $forged\$")" 1
wait_log 6 "External IP address changed to 198.19.0.9"
expect_eq "the router asked again" "$(gw_request_count GetExternalIPAddress)" 2
expect --show bus_status "the router's address published" nt_until "$NT_WAIT" bus_status_is "true 198.19.0.9"
host_stop
expect --show bus_calls "the forged address never published" not grep -q 203.0.113.66 <<<"$(bus_calls)"
expect_log 6 "External IP address changed to 203.0.113.66" 0
