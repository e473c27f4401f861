# SPDX-License-Identifier: BSD-3-Clause
# The configured port is taken by another LAN host: the plug-in draws a
# random port instead and leaves the other host's mapping alone.
mgw_start
out=$(mgw_upnpc_other -e "other host" -a "$NT_OTHER_IP" 31234 31234 TCP) || true
grep -q "is redirected to internal $NT_OTHER_IP:31234" <<<"$out" || nt_die "the other host could not map 31234: $out"
meltor_set System.AlternateBoaPort 31234
host_start --refresh 0
wait_log_re '^<6> Add port mapping: '
wait_published
expect_log 6 "External port 31234 already in use!"
port=$(mgw_device_port)
random_other_port() { [ -n "$port" ] && [ "$port" != 31234 ] && between "$port" 30000 30999; }
expect "a random port instead: '$port', not 31234, in 30000-30999" random_other_port
mgw_expect_mapping "$port"
expect --show mgw_mappings "the other host's mapping is untouched" \
    grep -qxF "TCP 31234 $NT_OTHER_IP:31234 other host" <<<"$(mgw_mappings)"
expect_log 6 "External port changed to $port"
expect --show 'meltor_get System.AlternateBoaPort' "System.AlternateBoaPort = $port" \
    [ "$(meltor_get System.AlternateBoaPort)" = "$port" ]
host_stop
expect "after the stop only the other host's mapping is left" \
    [ "$(mgw_mappings)" = "TCP 31234 $NT_OTHER_IP:31234 other host" ]
