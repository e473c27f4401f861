# SPDX-License-Identifier: BSD-3-Clause
# With no configured port (System.AlternateBoaPort absent from the store),
# a refused add is retried after the alarm: the host's reload on SIGALRM
# tries the setup again with the port drawn after the refusal, and the
# mapping is made.
gw_start
gw fail-add 606 >/dev/null
host_start --refresh 0
wait_log 4 "Failed to set up portmapping!"
expect_eq "gateway after refusal" "$(gw_mappings)" ""
expect_eq "adds" "$(gw_request_count AddPortMapping)" 1

gw fail-add off >/dev/null
# The plug-in armed alarm(60); sending the signal now stands in for the wait.
host_signal ALRM
expect "retried after the alarm" nt_until "$NT_WAIT" gw_has_mapping
expect_log 6 "Retrying the port mapping"
if gw_has_mapping; then
    wait_active PORT
    expect_eq "adds" "$(gw_request_count AddPortMapping)" 2
    expect_eq "store" "$(meltor_get System.AlternateBoaPort)" "$PORT"
    expect_eq "mapping" "$(gw_mappings)" "TCP $PORT $NT_DEV_IP:$PORT $(our_description "$PORT")"
    expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
fi
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
