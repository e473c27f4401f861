# SPDX-License-Identifier: BSD-3-Clause
# Another host's mapping on the configured port, TCP or UDP, makes the
# worker draw a random port; the other mapping stays untouched.
random_other_port() { [ "$PORT" != 31234 ] && between "$PORT" 30000 30999; }
# other_mapping_kept PROTO: the other host's mapping is still there, as it was.
other_mapping_kept() {
    gw mappings | jq -e --arg p "$1" '[.[] | select(.protocol == $p and .externalPort == "31234" and .description == "someone else")] | length == 1' >/dev/null
}
meltor_set System.AlternateBoaPort 31234
gw_start
for proto in UDP TCP; do
    other="{\"remoteHost\":\"\",\"externalPort\":\"31234\",\"protocol\":\"$proto\",\"internalPort\":\"22\",\"internalClient\":\"198.18.0.77\",\"enabled\":\"1\",\"description\":\"someone else\",\"leaseDuration\":\"0\"}"
    gw set-mappings "[$other]" >/dev/null
    gw clear-requests >/dev/null
    mark=$(nt_log_lines)
    host_start --refresh 0
    wait_active PORT
    expect "$proto in use: random port $PORT, not 31234, in 30000-30999" random_other_port
    expect_eq "$proto: in-use message" "$(nt_log_count_since "$mark" 6 "External port 31234 already in use!")" 1
    expect_eq "$proto: port change" "$(nt_log_count_since "$mark" 6 "External port changed to $PORT")" 1
    expect --show 'gw mappings' "$proto: other mapping kept" other_mapping_kept "$proto"
    expect_eq "$proto: store" "$(meltor_get System.AlternateBoaPort)" "$PORT"
    host_stop
    expect_eq "$proto: deletes" "$(gw_requests DeletePortMapping | jq -r '.args[1][1]')" "$PORT"
    # The next run starts from the configured port again.
    meltor_set System.AlternateBoaPort 31234
done
