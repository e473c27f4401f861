# SPDX-License-Identifier: BSD-3-Clause
# miniupnpd without force_igd_desc_v1 describes itself as IGD v2
# (WANIPConnection:2 only). The plug-in looks for the v1 service types only:
# it logs "No connected IP or PPP service found for device %s" at priority 4,
# maps nothing, stays inactive, and tries again at each search answer
# (pupnp sends each M-SEARCH twice and miniupnpd answers both, so one
# search may give the message twice) and at each refresh.
mgw_start --igd2
udn=uuid:${NT_MINIUPNPD_UUID:-9c0e6a2e-4b1d-4f7a-8d3c-1e5f00c0ffee}
host_start --refresh 0
no_service="No connected IP or PPP service found for device $udn"
wait_log 4 "$no_service"
mgw_expect_no_log "^<6> Found gateway: (\$|[^h]|h[^t])"
expect "every answer came from miniupnpd's description" \
    [ "$(nt_log_grep_count '^<6> Found gateway: ')" = "$(nt_log_count 6 "Found gateway: $("$mgw" url)")" ]
mgw_expect_no_log '^<6> Add port mapping: '
expect --show 'mgw_dnat' "nothing mapped on the gateway" [ -z "$(mgw_dnat)" ]
expect --show 'bus_status' "inactive" [ "$(bus_status | cut -d' ' -f1)" = false ]
before=$(nt_log_count 4 "$no_service")
host_signal USR1
wait_log 4 "$no_service" $((before + 1))
nt_pass "the refresh searched and tried again"
mgw_expect_no_log '^<6> Add port mapping: '
host_stop
