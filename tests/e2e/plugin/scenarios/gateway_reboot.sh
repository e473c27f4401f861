# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# The router restarts without a bye-bye (a power cut) and comes back empty.
# With no host call at all the plug-in learns it from the router's own
# announcement or from its refused subscription renewal, finds its mapping
# gone (GetSpecificPortMappingEntry), publishes the inactive state and maps
# the same port again; when the description moved, it searches again.
# Announcements that are not the router's change nothing, nor does the
# router's own while the mapping is still there.
printf '{"subscriptionTimeout": 30}\n' >"$NT_WORK/gw-scenario.json"
NT_WAIT=30
meltor_set System.AlternateBoaPort ""
gw_start --scenario "$NT_WORK/gw-scenario.json"
udn=uuid:fa4e0001-0000-4000-8000-000000000001
# Another device announces the router's UDN from its own address (ignored);
# the router announces itself with another LOCATION while our mapping is
# there (checked, kept).
printf '{"udn": "%s"}\n' "$udn" >"$NT_WORK/twin-scenario.json"
gw_start_as twin 198.18.0.5 --scenario "$NT_WORK/twin-scenario.json"
twin_loc=$GW_LAST_LOCATION
host_start --refresh 0
wait_active PORT
first=$PORT
# The setup's own read of the lease it got is no check.
gw_wait_request GetSpecificPortMappingEntry 1
gw clear-requests >/dev/null
mapped() { [ "$(gw_mappings)" = "TCP $first $NT_DEV_IP:$first $(our_description "$first")" ]; }
checks() { gw_request_count GetSpecificPortMappingEntry; }

bus_mark
mark=$(nt_log_lines)
announce() { gw_at "$1" alive >/dev/null; }
fence_ssdp announce twin
gw set-location "http://{ip}:{port}/rootDesc.xml?elsewhere" >/dev/null
fence_ssdp announce gw
wait_log_since "$mark" 6 "Checking port mapping $first on the gateway after an announcement from $(gw location | jq -r .)"
gw set-location default >/dev/null
gw_wait_request GetSpecificPortMappingEntry 1
host_signal USR1 # a fence: the check's outcome is in before the refresh runs
expect_no_log_re "Checking port mapping .* from ${twin_loc//./\\.}"
expect_eq "checks" "$(checks)" 1
expect "still mapped" mapped
expect_eq "sink: only the refresh's publication" "$(bus_calls_since | sed -n 's/^SetActive //p' | tr '\n' ' ')" "true "
expect_eq "twin: HTTP requests" "$(gw_http_requests twin)" 0

# The restart, announced: the same port is mapped again.
bus_mark
mark=$(nt_log_lines)
gw reboot >/dev/null
wait_log_since "$mark" 6 "Port mapping $first lost on the gateway: setting it up again"
nt_until "$NT_WAIT" mapped || nt_fail "announced restart: not mapped again"
nt_until "$NT_WAIT" status_published || nt_fail "announced restart: not published again"
actives=$(bus_calls_since | sed -n 's/^SetActive //p' | tr '\n' ' ')
expect "announced restart: inactive, then active: $actives" grep -qE '^false (true )+$' <<<"$actives"
expect_eq "announced restart: subscriptions" "$(gw subscriptions | jq length)" 1

# The restart, silent: the next renewal is refused (412) and tells it.
mark=$(nt_log_lines)
gw reboot quiet >/dev/null
wait_log_since "$mark" 6 "Checking port mapping $first on the gateway after a refused subscription renewal"
wait_log_since "$mark" 6 "Port mapping $first lost on the gateway: setting it up again"
nt_until "$NT_WAIT" mapped || nt_fail "silent restart: not mapped again"
nt_until "$NT_WAIT" status_published || nt_fail "silent restart: not published again"

# The restart with a new description URL: a new search, then mapped again.
mark=$(nt_log_lines)
gw set-location "http://{ip}:{port}/rootDesc.xml?rebooted" >/dev/null
gw reboot >/dev/null
wait_log_since "$mark" 6 "Gateway's description moved: searching for it again"
wait_log_since "$mark" 6 "Found gateway: $(gw location | jq -r .)"
nt_until "$NT_WAIT" mapped || nt_fail "moved: not mapped again"
nt_until "$NT_WAIT" status_published || nt_fail "moved: not published again"
expect_eq "no host call meanwhile" "$(nt_log_grep_count '^<6> host: refresh \(SIGUSR1\)')" 1
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
