# SPDX-License-Identifier: BSD-3-Clause
# Setting up -> Refused: the gateway refuses the add. Nothing is published,
# a fresh random port is drawn and the retry alarm armed; refresh leaves
# Refused alone. The host's reload on SIGALRM restarts the plug-in, since
# the configured port differs from the fresh one, and the new add succeeds.
meltor_set System.AlternateBoaPort 31234
gw_start
gw fail-add 718 >/dev/null
host_start --refresh 0
wait_log 4 "Failed to set up portmapping!"
expect_log 6 "Add port mapping: $(our_description 31234)"
expect_eq "gateway after refusal" "$(gw_mappings)" ""
expect_eq "sink calls after refusal" "$(bus_calls | tr '\n' '|')" "SetActive false|"
expect_eq "store untouched" "$(meltor_get System.AlternateBoaPort)" 31234

gw clear-requests >/dev/null
host_signal USR1
expect_eq "refresh in Refused: requests to the gateway" "$(gw dump-requests | jq 'length')" 0

gw fail-add off >/dev/null
mark=$(nt_log_lines)
# The plug-in armed alarm(60); sending the signal now stands in for the wait.
host_signal ALRM
expect "restarted on the alarm" nt_log_has_since "$mark" 6 "Restarting..."
wait_active PORT
expect_eq "port after retry" "$PORT" 31234
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
