# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# An address event while the worker is still setting up (the gateway takes
# 6 s to answer the add): the event waits for the worker, nothing is
# published before the mapping is active, then the worker publishes the
# address it asked for, and the event, handled after it, makes the plug-in
# ask the gateway again, whose answer stands: the evented address, which
# the gateway itself never reported, is never published.
printf '{"initialEvent": false}\n' >"$NT_WORK/gw-scenario.json"
meltor_set System.AlternateBoaPort 31234
gw_start --scenario "$NT_WORK/gw-scenario.json"
gw misbehave AddPortMapping slow:6000 >/dev/null
host_start --refresh 0
gw_wait_request AddPortMapping 1
sid=$(gw subscriptions | jq -r '.[0].sid')
[ -n "$sid" ] && [ "$sid" != null ] || nt_die "no subscription before the add"

callback=$(gw_sub_callback "$sid")
raw_notify_at "$callback" "$sid" ExternalIPAddress 198.19.0.8 >"$NT_WORK/notify.code" &
notify_pid=$!
nt_pids+=("$notify_pid")
# pupnp has read the NOTIFY: an event handled ahead of the worker would
# publish now.
fence_notify_read "$callback"
expect_eq "sink calls while the add is outstanding" "$(bus_calls | tr '\n' '|')" "SetActive false|"
expect_log 6 "External IP address changed to 198.19.0.8" 0

wait "$notify_pid"
expect_eq "NOTIFY answered" "$(cat "$NT_WORK/notify.code")" 200
expect_eq "address asked by the setup, then after the event" "$(gw_request_count GetExternalIPAddress)" 2
expect_eq "order of the address lines" \
    "$(nt_log_grep '^<6> External IP address changed to ' | tr '\n' '|')" \
    "<6> External IP address changed to 198.19.0.7|"
expect_eq "sink calls" "$(bus_calls | tr '\n' '|')" \
    "SetActive false|SetExternalIPAddress 198.19.0.7|SetActive true|"
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "store" "$(meltor_get System.AlternateBoaPort)" 31234
expect_eq "mapping" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
