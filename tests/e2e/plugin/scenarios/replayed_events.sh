# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# A NOTIFY of our subscription whose SEQ does not come after the last one
# counted (the same SEQ again, an older one, or 0 once the initial event was
# counted) is said at priority 7. Its other address, like any event's, only
# makes the plug-in ask the gateway, whose answer stands: nothing is
# published. The gateway's next event in sequence is still followed.
gw_start
host_start --refresh 0
wait_active PORT
nt_until "$NT_WAIT" nt_log_has 6 "External IP address changed to 198.19.0.7" || nt_die "no initial event"

gw notify ExternalIPAddress 198.19.0.66 >/dev/null
wait_log 6 "External IP address changed to 198.19.0.66"
seq=$(gw subscriptions | jq -r '.[0].seq')
sid=$(gw subscriptions | jq -r '.[0].sid')
cb=$(gw_sub_callback "$sid")
last=$((seq - 1))
asked=$(gw_request_count GetExternalIPAddress)
# Each answer is the fence: pupnp answers once our callback has returned.
for replay in "$last" $((last - 1)) 0; do
    mark=$(nt_log_lines)
    bus_mark
    # Sent as the gateway's, which itself still says 198.19.0.66.
    expect_eq "replay with SEQ $replay: answered" "$(raw_notify_at "$cb" "$sid" ExternalIPAddress 198.19.0.77 "$replay")" 200
    asked=$((asked + 1))
    expect_eq "replay with SEQ $replay: the gateway asked" "$(gw_request_count GetExternalIPAddress)" "$asked"
    expect_eq "replay with SEQ $replay: refused" \
        "$(nt_log_since "$mark" | grep -cE "^<7> Ignoring event $replay of subscription uuid:[-0-9a-f]+: not after $last\$")" 1
    expect_eq "replay with SEQ $replay: published" "$(bus_calls_since)" ""
    expect_eq "replay with SEQ $replay: sink" "$(bus_status)" "true 198.19.0.66"
done
expect_log 6 "External IP address changed to 198.19.0.77" 0

gw notify ExternalIPAddress 198.19.0.88 >/dev/null
wait_log 6 "External IP address changed to 198.19.0.88"
expect --show bus_status "the next event in sequence is taken" nt_until "$NT_WAIT" bus_status_is "true 198.19.0.88"
host_stop
