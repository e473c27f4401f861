# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# A failed renewal with no gateway chosen ("IGD restarted") takes the restart
# path: inactive published, a new search, and a new setup. A refused
# subscription does not stop that setup.
printf '{"subscriptionTimeout": 15}\n' >"$NT_WORK/gw-scenario.json"
NT_WAIT=30
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_active PORT
# Bye-bye while search answers are slow (8 s): Idle until they come, the
# old subscription still alive; its renewal (5 s after it was made) fails.
gw ssdp-delay 8000 >/dev/null
gw byebye >/dev/null
wait_log 6 "Bye bye IGD"
gw_wait_request DeletePortMapping 1
nt_until "$NT_WAIT" test "$(gw_mappings)" = "" || nt_die "mapping not deleted"
gw misbehave SUBSCRIBE http:412 >/dev/null
bus_mark
wait_log 6 "IGD restarted"
wait_log_re '^<4> Error in UpnpSubscribe: '
wait_active PORT
expect --show 'bus_calls_since' "inactive published first" \
    grep -qx "SetActive false" <<<"$(bus_calls_since | head -1)"
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_log 6 "Add port mapping: $(our_description "$PORT")" 2
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
