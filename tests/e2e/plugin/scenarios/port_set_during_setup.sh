# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# The user sets System.AlternateBoaPort while the setup for the port read at
# start is still under way, at each of its steps (the gateway answers that
# step slowly), and sends the host's reload: the setup's publication leaves
# the user's value in the store, and the reload (waiting meanwhile) takes
# it, so the mapping ends on the user's port. Without a reload from the host
# the plug-in's alarm brings the same.
gw_start
mapped_on() { [ "$(gw_mappings)" = "TCP $1 $NT_DEV_IP:$1 $(our_description "$1")" ]; }
check_step() { # KEY (the request's method or action) MODE [no-reload]
    local key=$1 mode=$2 mark
    gw misbehave "$([ "$key" = GET ] && echo description || echo "$key")" "$mode" >/dev/null
    gw clear-requests >/dev/null
    meltor_set System.AlternateBoaPort 31000
    mark=$(nt_log_lines)
    host_start --refresh 0
    gw_wait_request "$key" 1
    meltor_set System.AlternateBoaPort 31777
    [ "${3:-}" = no-reload ] || host_signal HUP
    expect --show gw_mappings "$key: mapped on the user's port" \
        nt_until "$NT_WAIT" mapped_on 31777
    expect --show 'bus_status' "$key: active" nt_until "$NT_WAIT" bus_status_is "true 198.19.0.7"
    expect_eq "$key: store" "$(meltor_get System.AlternateBoaPort)" 31777
    expect --show "nt_log_since $mark" "$key: left in the store" \
        nt_log_has_since "$mark" 6 'System.AlternateBoaPort changed to 31777 since it was read: not overwritten'
    gw misbehave "$([ "$key" = GET ] && echo description || echo "$key")" off >/dev/null
    host_stop
    expect_eq "$key: gateway after stop" "$(gw_mappings)" ""
}
check_step GET slow:2500
check_step GetExternalIPAddress slow:2500
# (The subscription is asked for, not waited for: it is no step.)
check_step GetGenericPortMappingEntry slow:2500
check_step AddPortMapping slow:2500
check_step AddPortMapping slow:2500 no-reload
