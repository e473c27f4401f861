# SPDX-License-Identifier: BSD-3-Clause
# Only TCP ports reach the gateway, the store and the bus. A configured port
# (System.AlternateBoaPort) is used only as a decimal number in 1-65535;
# otherwise a priority-4 line names it and a random port of the range is
# mapped as when none is configured. A port range is used only when both
# ends are in 1-65535 (reversed ends are put in order); otherwise the
# default range 32768-65535, with a priority-4 line.
gw_start
# As a real router takes them: miniupnpd keeps the low 16 bits of a port.
gw flavour miniupnpd >/dev/null

# run_case WHAT LOW HIGH: one run of the host; checks the mapped port is in
# LOW-HIGH and is what the gateway, the store and the bus were given.
run_case() {
    local what=$1 low=$2 high=$3 bad="" mark p
    gw clear-requests >/dev/null
    bus_clear_calls >/dev/null
    mark=$(nt_log_lines)
    host_start --refresh 0
    settled() { status_published || nt_log_has_since "$mark" 4 "Failed to set up portmapping!"; }
    nt_until "$NT_WAIT" settled || nt_fail "$what: setup never ended"
    # Every port any request carried.
    while IFS= read -r p; do
        [[ $p =~ ^[1-9][0-9]{0,4}$ ]] && [ "$p" -le 65535 ] || bad="$bad \"$p\""
    done < <(gw dump-requests | jq -r '.[] | .args // [] | .[] | select(.[0] | test("Port$")) | .[1]')
    expect_eq "$what: ports outside 1-65535 sent" "$bad" ""
    if status_published && gw_has_mapping; then
        wait_active PORT
        expect "$what: port $PORT in $low-$high" between "$PORT" "$low" "$high"
        expect_eq "$what: store" "$(meltor_get System.AlternateBoaPort)" "$PORT"
        expect_eq "$what: mapping" "$(gw_mappings)" "TCP $PORT $NT_DEV_IP:$PORT $(our_description "$PORT")"
    else
        nt_fail "$what: nothing mapped"
    fi
    host_stop
    expect_eq "$what: gateway after stop" "$(gw_mappings)" ""
    expect_eq "$what: sink after stop" "$(bus_status | cut -d' ' -f1)" false
}

# Configured ports that are no TCP ports: the range of the bus (30000-30999).
for value in 70000 -1 ' 8080x' 0x7a69 99999999999999999999; do
    meltor_set System.AlternateBoaPort "$value"
    mark=$(nt_log_lines)
    run_case "configured \"$value\"" 30000 30999
    expect_eq "configured \"$value\": priority-4 lines" "$(warnings_since "$mark")" \
        "<4> Configured external port is not a port in 1-65535, using a random one: $value"
done

# Port ranges with an end outside 1-65535: the default range.
meltor_set System.AlternateBoaPort ""
for range in "70000 70010" "0 0" "4294967295 4294967295" "0 30010" "30000 65536"; do
    set -- $range
    bus_config "$(bus_default_config true "$1" "$2")"
    mark=$(nt_log_lines)
    run_case "range ($1, $2)" 32768 65535
    expect_eq "range ($1, $2): priority-4 lines" "$(warnings_since "$mark")" \
        "<4> Port range $1-$2 is not within 1-65535; using 32768-65535"
    meltor_set System.AlternateBoaPort ""
done

# Reversed ends are put in order, silently.
bus_config "$(bus_default_config true 31010 31000)"
mark=$(nt_log_lines)
run_case "range (31010, 31000)" 31000 31010
expect_eq "range (31010, 31000): priority-4 lines" "$(warnings_since "$mark" | grep -c . || true)" 0
