# SPDX-License-Identifier: BSD-3-Clause
# The gateway's WAN has no address (0.0.0.0: cable out, PPP down): the
# mapping is made and kept, the address published as the gateway says, but
# never as active; the first real address (evented, or found by a refresh)
# makes it active, and the WAN going down again inactive again. The verdict
# line says why 0.0.0.0 is no public address.
meltor_set System.AlternateBoaPort ""
printf '{"externalIP": "0.0.0.0"}\n' >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
nt_until "$NT_WAIT" gw_has_mapping || nt_die "no mapping on the gateway"
nt_until "$NT_WAIT" bus_status_is "false 0.0.0.0" || nt_fail "0.0.0.0 not published as inactive: $(bus_status)"
expect_log 4 "External IP address 0.0.0.0 is not a public address: unspecified (0.0.0.0)"
# The initial event's 0.0.0.0 makes the plug-in ask once more; the refresh
# below is the fence for it.
host_signal USR1
expect_eq "still inactive after the refresh" "$(bus_status)" "false 0.0.0.0"

# The WAN comes up: evented.
gw notify ExternalIPAddress 198.19.0.9 >/dev/null
nt_until "$NT_WAIT" bus_status_is "true 198.19.0.9" || nt_fail "real address not published as active: $(bus_status)"
# Down again, found by a refresh; up again, found by the next one.
gw set-external-ip 0.0.0.0 >/dev/null
host_signal USR1
expect_eq "down again: inactive" "$(bus_status)" "false 0.0.0.0"
gw set-external-ip 198.19.0.10 >/dev/null
host_signal USR1
expect_eq "up again: active" "$(bus_status)" "true 198.19.0.10"

# What the sink got, in order: each address with the flag after it (a
# repetition of the same pair is one), and never "active" after 0.0.0.0.
pairs=$(bus_calls | awk '
    /^SetExternalIPAddress / { ip = $2; next }
    /^SetActive / { p = (ip == "" ? "-" : ip) " " $2; if (p != last) print p; last = p }' | tr '\n' '|')
expect_eq "sink, in order" "$pairs" "- false|0.0.0.0 false|198.19.0.9 true|0.0.0.0 false|198.19.0.10 true|"
expect_eq "no delete while the WAN was down" "$(gw_request_count DeletePortMapping)" 0
expect "the mapping kept" gw_has_mapping
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
