# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Registration and release stay paired across reloads: traversal turned off
# by a reload that does not restart (torn down at once: mapping deleted,
# inactive published), then a reload that changes the port (and restarts, if anything is left to restart). An
# event on the old subscription afterwards reaches nothing (pupnp refuses
# it, or the plug-in ignores it): nothing is published. The host's final
# stop and exit touch the gateway no more, and the host exits 0.
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active PORT
sid=$(gw subscriptions | jq -r '.[0].sid')
callback=$(gw_sub_callback "$sid")

bus_config "$(bus_default_config false)"
host_signal HUP
expect_log 6 "Restarting..." 0
expect --show gw_mappings "mapping deleted by the disabling reload" nt_until "$NT_WAIT" gw_has_no_mapping

gw clear-requests >/dev/null
bus_mark
meltor_set System.AlternateBoaPort 31235
host_signal HUP
expect_eq "actions of the restart" "$(gw dump-requests | jq -c '[.[] | select(.action) | .action]')" "[]"
expect_eq "mapping after the restart" "$(gw_mappings)" ""

# Its answer is the fence (200: our callback has returned; 412: none ran).
code=$(raw_notify_at "$callback" "$sid" ExternalIPAddress 198.19.0.66)
case $code in 200|412) nt_pass "event on the old subscription: $code" ;;
    *) nt_fail "event on the old subscription: $code" ;; esac
expect_log 6 "External IP address changed to 198.19.0.66" 0
expect --show 'bus_calls_since' "nothing active published after the restart" \
    not grep -qE "SetActive true|SetExternalIPAddress" <<<"$(bus_calls_since)"

host_signal USR1
host_stop
expect_eq "actions after the restart" "$(gw dump-requests | jq -c '[.[] | select(.action) | .action]')" "[]"
expect_eq "mapping at the end" "$(gw_mappings)" ""
expect_eq "sink" "$(bus_status | cut -d' ' -f1)" false
