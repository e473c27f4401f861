# SPDX-License-Identifier: BSD-3-Clause
# The device's mapping from an earlier run names an older address of the
# device (its address changed since). miniupnpd's secure mode refuses to
# delete another host's mapping (606), and that mapping keeps the configured
# port: the add of that port gets 718 (ConflictInMappingEntry), so a random
# port is drawn at once and mapped; the old mapping is left alone.
mgw_start
old=$NT_OTHER_IP
out=$(mgw_upnpc_other -e "$NT_DEVICE_ID ($old:31234) 31234 TCP" -a "$old" 31234 31234 TCP) || true
grep -q "is redirected to internal $old:31234" <<<"$out" || nt_die "could not place the old mapping: $out"
meltor_set System.AlternateBoaPort 31234
host_start --refresh 0
wait_log_re '^<6> External port 31234 taken on the gateway \(718\), trying [0-9]+$'
wait_published
expect_log 3 "UpnpSendAction failed: 606"
expect_log 3 "UpnpSendAction failed: 718"
expect_log 6 "Add port mapping: $(mgw_description 31234)"
expect_log 4 "Failed to set up portmapping!" 0
port=$(mgw_device_port)
expect "mapped on a random port of the range: $port" between "$port" 30000 30999
expect_log 6 "External port 31234 taken on the gateway (718), trying $port"
mgw_expect_mapping "$port"
expect --show mgw_mappings "the old mapping stays" \
    grep -qxF "TCP 31234 $old:31234 $NT_DEVICE_ID ($old:31234) 31234 TCP" <<<"$(mgw_mappings)"
expect_eq "published" "$(bus_status)" "true $NT_WAN_IP"
host_stop
