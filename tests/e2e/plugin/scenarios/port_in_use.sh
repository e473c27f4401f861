# Another host's mapping on the configured port, TCP or UDP, makes the
# worker draw a random port; the other mapping stays untouched.
meltor_set System.AlternateBoaPort 31234
gw_start
for proto in UDP TCP; do
    other="{\"remoteHost\":\"\",\"externalPort\":\"31234\",\"protocol\":\"$proto\",\"internalPort\":\"22\",\"internalClient\":\"198.18.0.77\",\"enabled\":\"1\",\"description\":\"someone else\",\"leaseDuration\":\"0\"}"
    gw set-mappings "[$other]" >/dev/null
    gw clear-requests >/dev/null
    mark=$(nt_log_lines)
    host_start --refresh 0
    wait_active
    [ "$PORT" != 31234 ] && [ "$PORT" -ge 30000 ] && [ "$PORT" -le 30999 ] &&
        nt_pass "$proto in use: random port $PORT" || nt_fail "$proto in use: port $PORT"
    expect_eq "$proto: in-use message" "$(nt_log_count_since "$mark" 6 "External port 31234 already in use!")" 1
    expect_eq "$proto: port change" "$(nt_log_count_since "$mark" 6 "External port changed to $PORT")" 1
    gw mappings | jq -e --arg p "$proto" '[.[] | select(.protocol == $p and .externalPort == "31234" and .description == "someone else")] | length == 1' >/dev/null &&
        nt_pass "$proto: other mapping kept" || nt_fail "$proto: other mapping changed: $(gw mappings)"
    expect_eq "$proto: store" "$(meltor_get System.AlternateBoaPort)" "$PORT"
    host_stop
    expect_eq "$proto: deletes" "$(gw_requests DeletePortMapping | jq -r '.args[1][1]')" "$PORT"
    # The next run starts from the configured port again.
    meltor_set System.AlternateBoaPort 31234
done
