# SPDX-License-Identifier: BSD-3-Clause
# Reload: an unchanged port only reloads the configuration; a changed port
# restarts the plug-in, which moves the mapping to the new port.
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active PORT
gw clear-requests >/dev/null
host_signal HUP
expect_log 6 "Restarting..." 0
expect_log 7 "External port: 31234" 2
expect_eq "requests after a reload without change" "$(gw dump-requests | jq 'length')" 0

meltor_set System.AlternateBoaPort 31235
host_signal HUP
expect_log 6 "Restarting..." 1
# The configuration is loaded twice in a restarting reload.
expect_log 7 "External port: 31235" 2
gw_wait_request AddPortMapping 1
nt_until "$NT_WAIT" test "$(gw_mappings)" = "TCP 31235 $NT_DEV_IP:31235 $(our_description 31235)" ||
    nt_fail "mappings after restart: $(gw_mappings)"
expect_eq "old mapping deleted" "$(gw_requests DeletePortMapping | jq -r '.args[1][1]')" 31234
wait_active PORT
expect_eq "store" "$(meltor_get System.AlternateBoaPort)" 31235
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
