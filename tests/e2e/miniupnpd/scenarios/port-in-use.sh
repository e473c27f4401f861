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
[ -n "$port" ] && [ "$port" != 31234 ] && [ "$port" -ge 30000 ] && [ "$port" -le 30999 ] &&
    nt_pass "a random port instead: $port" || nt_fail "the device got port '$port'"
mgw_expect_mapping "$port"
mgw_mappings | grep -qxF "TCP 31234 $NT_OTHER_IP:31234 other host" &&
    nt_pass "the other host's mapping is untouched" || nt_fail "mappings: $(mgw_mappings | tr '\n' ';')"
expect_log 6 "External port changed to $port"
[ "$(meltor_get System.AlternateBoaPort)" = "$port" ] && nt_pass "System.AlternateBoaPort = $port" ||
    nt_fail "System.AlternateBoaPort = $(meltor_get System.AlternateBoaPort)"
host_stop
[ "$(mgw_mappings)" = "TCP 31234 $NT_OTHER_IP:31234 other host" ] &&
    nt_pass "after the stop only the other host's mapping is left" || nt_fail "left: $(mgw_mappings | tr '\n' ';')"
