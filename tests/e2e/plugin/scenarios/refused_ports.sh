# SPDX-License-Identifier: BSD-3-Clause
# The gateway refuses three of the range's four ports with 718 (held by
# something its listing does not show): the retries never ask for a port
# this setup was refused, so the fourth port is mapped within the four adds
# (the first and three retries), in every setup (ten: the draws are random).
bus_config "$(bus_default_config true 30000 30003)"
gw_start
gw refuse-ports 30000,30001,30002 >/dev/null
for round in 1 2 3 4 5 6 7 8 9 10; do
    # The published port would be the configured one next time.
    meltor_set System.AlternateBoaPort ""
    gw clear-requests >/dev/null
    mark=$(nt_log_lines)
    host_start --refresh 0
    wait_active PORT
    expect_eq "round $round: mapped on the free port" "$PORT" 30003
    ports=$(gw_requests AddPortMapping | jq -r '.args[1][1]' | tr '\n' ' ')
    expect "round $round: no port asked for twice ($ports)" \
        [ "$(tr ' ' '\n' <<<"$ports" | sed '/^$/d' | sort | uniq -d)" = "" ]
    expect "round $round: at most four adds ($ports)" [ "$(wc -w <<<"$ports")" -le 4 ]
    expect_eq "round $round: not refused" "$(nt_log_count_since "$mark" 4 "Failed to set up portmapping!")" 0
    host_stop
    expect_eq "round $round: gateway after stop" "$(gw_mappings)" ""
done
