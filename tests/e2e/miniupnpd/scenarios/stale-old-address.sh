# SPDX-License-Identifier: BSD-3-Clause
# The device's mapping from an earlier run names an older address of the
# device (its address changed since). miniupnpd's secure mode refuses to
# delete another host's mapping (606), and that mapping keeps the configured
# port: the add fails ("Failed to set up portmapping!") and nothing is
# published. The plug-in then draws a random port and arms the 60 s alarm;
# what follows (the host's reload) is not waited for here.
mgw_start
old=$NT_OTHER_IP
out=$(mgw_upnpc_other -e "$NT_DEVICE_ID ($old:31234) 31234 TCP" -a "$old" 31234 31234 TCP) || true
grep -q "is redirected to internal $old:31234" <<<"$out" || nt_die "could not place the old mapping: $out"
meltor_set System.AlternateBoaPort 31234
host_start --refresh 0
wait_log 4 "Failed to set up portmapping!"
expect_log 3 "UpnpSendAction failed: 606"
expect_log 3 "UpnpSendAction failed: 718"
expect_log 6 "Add port mapping: $(mgw_description 31234)"
expect --show mgw_mappings "no mapping for the device" not mgw_has_device_mapping
expect --show mgw_mappings "the old mapping stays" \
    grep -qxF "TCP 31234 $old:31234 $NT_DEVICE_ID ($old:31234) 31234 TCP" <<<"$(mgw_mappings)"
expect --show 'bus_status' "inactive" bus_inactive
host_stop
