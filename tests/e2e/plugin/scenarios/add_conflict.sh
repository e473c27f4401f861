# SPDX-License-Identifier: BSD-3-Clause
# The add is refused with 718 (ConflictInMappingEntry: another host took the
# port after the listing, or the gateway does not list every mapping): a new
# port is drawn at once and added, at most three more times, each retry said
# at priority 6 with both ports; then the refused path with its alarm.
meltor_set System.AlternateBoaPort ""
gw_start
add_ports() { gw_requests AddPortMapping | jq -r '.args[1][1]'; }
# expect_retries WHAT ADDS MARK
expect_retries() {
    local ports i n
    mapfile -t ports < <(add_ports)
    expect_eq "$1: adds" "${#ports[@]}" "$2"
    for ((i = 1; i < ${#ports[@]}; i++)); do
        expect "$1: retry $i said" nt_log_has_since "$3" 6 \
            "External port ${ports[$((i - 1))]} taken on the gateway (718), trying ${ports[$i]}"
    done
    n=$(nt_log_since "$3" | grep -cE '^<6> External port [0-9]+ taken on the gateway') || true
    expect_eq "$1: retry lines" "$n" $(($2 - 1))
}

# Two conflicts, then the add goes through: no alarm, the last port mapped.
mark=$(nt_log_lines)
gw fail-add 718 2 >/dev/null
host_start --refresh 0
wait_active PORT
expect_retries "two conflicts" 3 "$mark"
expect_eq "mapped on the last port" "$PORT" "$(add_ports | tail -n 1)"
expect_log 4 "Failed to set up portmapping!" 0
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""

# Every add conflicts: four adds, then refused (nothing published).
mark=$(nt_log_lines)
gw clear-requests >/dev/null
gw fail-add 718 >/dev/null
bus_mark
host_start --refresh 0
wait_log 4 "Failed to set up portmapping!"
expect_retries "always 718" 4 "$mark"
expect_eq "always 718: sink" "$(bus_calls_since | tr '\n' '|')" "SetActive false|"
host_stop
