# SPDX-License-Identifier: BSD-3-Clause
# The gateway makes the mapping but its answer to AddPortMapping is lost:
# the connection is closed, or no answer comes within pupnp's 30 s. The
# plug-in counts the add as failed and draws a new port; the mapping it may
# have made is ours (same description) and is deleted before it goes on, so
# no open port that nobody knows of stays on the gateway, while the host
# runs or after it exits.
meltor_set System.AlternateBoaPort ""
gw_start
for mode in drop stall; do
    gw clear-requests >/dev/null
    gw misbehave AddPortMapping "$mode" >/dev/null
    mark=$(nt_log_lines)
    host_start --refresh 0
    gw_wait_request AddPortMapping 1
    port=$(gw_requests AddPortMapping | jq -r '.args[1][1]' | head -1)
    nt_until 45 nt_log_has_since "$mark" 4 "Failed to set up portmapping!" ||
        nt_fail "$mode: the add never ended"
    expect --show 'gw_mappings' "$mode: the lost add's mapping was deleted" \
        nt_until 10 gw_has_no_mapping
    expect_eq "$mode: deletes of port $port" \
        "$(gw_requests DeletePortMapping | jq -r --arg p "$port" 'select(.args[1][1] == $p) | .args[2][1]')" TCP
    expect_eq "$mode: sink" "$(bus_status | cut -d' ' -f1)" false
    host_stop
    expect_eq "$mode: gateway after exit" "$(gw_mappings)" ""
    gw misbehave AddPortMapping off >/dev/null
done
