# SPDX-License-Identifier: BSD-3-Clause
# The router loses power with the device's mapping active: miniupnpd ends
# without a bye-bye and comes back empty (no leases, no rules, a new HTTP
# port, so a new description URL). With no host call at all the plug-in
# learns it from miniupnpd's announcement or its refused subscription
# renewal, publishes the inactive state and maps the device again, within
# 120 s of the restart.
mgw_start
host_start --refresh 0
wait_log_re '^<6> Add port mapping: '
wait_published
first=$(mgw_device_port)
mgw_expect_mapping "$first"

bus_mark
mark=$(nt_log_lines)
"$mgw" crash || nt_die "miniupnpd did not crash"
mgw_pid=""
mgw_start
t0=$(date +%s)
nt_until 120 mgw_has_device_mapping || nt_fail "the device is not mapped again within 120 s of the restart"
nt_say "mapped again $(($(date +%s) - t0)) s after the restart"
nt_until "$NT_WAIT" status_published || nt_fail "not published as active again"
port=$(mgw_device_port)
mgw_expect_mapping "$port"
expect --show bus_calls_since "the inactive state was published meanwhile" \
    grep -q '^SetActive false' <<<"$(bus_calls_since)"
expect_eq "published" "$(bus_status)" "true $NT_WAN_IP"
expect_eq "no host call" "$(nt_log_since "$mark" | grep -c '^<6> host: refresh' || true)" 0
expect --show 'mgw_mappings' "one mapping on the gateway" [ "$(mgw_mappings | wc -l)" = 1 ]
host_stop
expect --show mgw_mappings "the stop deleted it" not mgw_has_device_mapping
