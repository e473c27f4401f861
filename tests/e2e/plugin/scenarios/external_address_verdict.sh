# SPDX-License-Identifier: BSD-3-Clause
# Behind a second NAT the gateway's external address is not a public one.
# It is published as ever (Active keeps its meaning), and the plug-in says
# once per address, at priority 4, why it is not public; `nat-traversal
# status` shows the same verdict. A public address gets no such line.
printf '{"externalIP": "100.64.1.2"}\n' >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_active PORT
shared="External IP address 100.64.1.2 is not a public address: shared address space of a carrier-grade NAT (100.64.0.0/10)"
expect_eq "published as ever" "$(bus_status)" "true 100.64.1.2"
expect_log 4 "$shared"
host_signal USR1
expect_log 4 "$shared"
tool=$(nt_bin nat-traversal)
out=$("$tool" status) || nt_fail "nat-traversal status failed"
expect_eq "status: verdict line" "$(grep '^address verdict' <<<"$out")" \
    "address verdict   100.64.1.2 is not public: shared address space of a carrier-grade NAT (100.64.0.0/10)"
out=$("$tool" --json status) || nt_fail "nat-traversal --json status failed"
expect_eq "status JSON: verdict" "$(jq -r .publishedExternalIPAddressVerdict <<<"$out")" shared

sid=$(gw subscriptions | jq -r '.[0].sid')
# An event only makes the plug-in ask: the gateway's answer is published.
gw set-external-ip 192.168.7.7 >/dev/null
gw_raw_notify "$sid" ExternalIPAddress 192.168.7.7 101 >/dev/null
expect_eq "private address published" "$(bus_status)" "true 192.168.7.7"
expect_log 4 "External IP address 192.168.7.7 is not a public address: private (192.168.0.0/16)"
gw_raw_notify "$sid" ExternalIPAddress 192.168.7.7 102 >/dev/null
expect_log 4 "External IP address 192.168.7.7 is not a public address: private (192.168.0.0/16)"

gw set-external-ip 93.184.216.34 >/dev/null
gw_raw_notify "$sid" ExternalIPAddress 93.184.216.34 103 >/dev/null
expect_eq "public address published" "$(bus_status)" "true 93.184.216.34"
expect_eq "no verdict line for it" "$(nt_log_grep_count '^<4> External IP address 93\.184\.216\.34 ')" 0
out=$("$tool" status) || nt_fail "nat-traversal status failed"
expect_eq "status: public" "$(grep '^address verdict' <<<"$out")" "address verdict   93.184.216.34 is public"
out=$("$tool" --json status) || nt_fail "nat-traversal --json status failed"
expect_eq "status JSON: public" "$(jq -r .publishedExternalIPAddressVerdict <<<"$out")" public
host_stop
