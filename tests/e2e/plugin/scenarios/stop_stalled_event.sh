# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Active, then a "0.0.0.0" event makes the plug-in ask the gateway for its
# address, and from then on every SOAP action stalls (the gateway still
# makes a delete whose answer it never sends). SIGTERM makes the host exit
# within one pupnp exchange (30 s, plus a margin), and the mapping does not
# outlive it.
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active PORT
sid=$(gw subscriptions | jq -r '.[0].sid')
gw clear-requests >/dev/null
gw misbehave '*' stall >/dev/null
# The NOTIFY is answered only once the plug-in's callback returns: send it
# in the background (curl gives up after 10 s).
cb=$(gw_sub_callback "$sid")
(raw_notify_at "$cb" "$sid" ExternalIPAddress 0.0.0.0 >/dev/null || true) &
nt_pids+=($!)
gw_wait_request GetExternalIPAddress 1
host_stop_within 40
expect_eq "gateway after exit" "$(gw_mappings)" ""
expect_eq "sink after exit" "$(bus_status | cut -d' ' -f1)" false
