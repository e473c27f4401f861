# SPDX-License-Identifier: BSD-3-Clause
# The lifecycle soak (scripts/soak; not a CTest test): cycle after cycle of
# reload, refresh, plug-in and host restart, bye-bye and alive with search
# answers still in flight, and Enabled turned off and on, against the fake
# gateway, run by tests/e2e/plugin/run-scenario over an ASan+UBSan build.
# After each cycle, once the gateway is quiet: exactly one mapping of ours,
# the same port in the store, active with the gateway's address on the bus
# (with traversal on); nothing mapped and inactive (with it off). At the
# end: stopped, nothing mapped, inactive published, and no sanitizer report
# (leaks but pupnp's known ones, tests/lsan.supp).
#
# NT_SOAK_CYCLES (default 200), NT_SOAK_DEADLINE (epoch seconds: no cycle
# starts after it), NT_SOAK_TOGGLE=0 leaves Enabled alone.
cycles=${NT_SOAK_CYCLES:-200}
deadline=${NT_SOAK_DEADLINE:-0}
toggle=${NT_SOAK_TOGGLE:-1}
kinds=(reload-new-port refresh byebye-alive restart-during-search random-port host-restart enabled-off-on)
[ "$toggle" = 1 ] || unset 'kinds[6]'
kinds=("${kinds[@]}")
external_ip=198.19.0.7

# "N PORTS | ACTIVE IP | STORE": what the gateway, the bus and the store hold.
soak_state() {
    local ports
    ports=$(gw mappings | jq -r '[.[] | .externalPort] | join(",")')
    printf '%s | %s | %s\n' "${ports:--}" "$(bus_status)" "$(meltor_get System.AlternateBoaPort || echo -)"
}
soak_active() {
    local ports
    ports=$(gw mappings | jq -r --arg d "$NT_DEVICE_ID" \
        'if length == 1 and (.[0].description | contains($d)) then .[0].externalPort else empty end')
    [ -n "$ports" ] && [ "$(bus_status)" = "true $external_ip" ] &&
        [ "$(meltor_get System.AlternateBoaPort)" = "$ports" ]
}
soak_inactive() {
    [ -z "$(gw_mappings)" ] && [ "$(bus_status | cut -d' ' -f1)" = false ]
}
# soak_settle WHAT: the gateway quiet, then the state WHAT (active|inactive).
soak_settle() {
    gw_wait_quiet
    nt_until "$NT_WAIT" "soak_$1" ||
        nt_die "cycle $cycle (${kind:-start}): not $1 after settling: $(soak_state)"
}
enabled_config() { bus_config "$(bus_default_config "$1")"; }

printf '{"subscriptionTimeout": 30}\n' >"$NT_WORK/soak-gateway.json"
gw_start --scenario "$NT_WORK/soak-gateway.json"
host_start --refresh 0
soak_settle active

started=$(date +%s)
cycle=0
while [ "$cycle" -lt "$cycles" ]; do
    if [ "$deadline" != 0 ] && [ "$(date +%s)" -ge "$deadline" ]; then
        nt_say "soak: time is up after $cycle cycles"
        break
    fi
    cycle=$((cycle + 1))
    kind=${kinds[$((cycle % ${#kinds[@]}))]}
    gw clear-requests >/dev/null
    case $kind in
    reload-new-port)
        meltor_set System.AlternateBoaPort $((31000 + cycle % 900))
        host_signal HUP
        ;;
    refresh)
        host_signal USR1
        ;;
    byebye-alive)
        # The search after the bye-bye is answered late; a refresh and the
        # alive come in while the answer is on its way.
        gw ssdp-delay 700 >/dev/null
        gw byebye >/dev/null
        gw alive >/dev/null
        host_signal USR1
        ;;
    restart-during-search)
        gw ssdp-delay 900 >/dev/null
        gw byebye >/dev/null
        meltor_set System.AlternateBoaPort $((32000 + cycle % 900))
        host_signal HUP
        ;;
    random-port)
        # 0 is no port: a restart to a random one, or (where that means
        # "any port") the one in use kept. The refresh publishes it again.
        meltor_set System.AlternateBoaPort 0
        host_signal HUP
        host_signal USR1
        ;;
    host-restart)
        host_stop
        soak_settle inactive
        host_start --refresh 0
        ;;
    enabled-off-on)
        enabled_config false
        host_signal HUP
        soak_settle inactive
        enabled_config true
        host_signal HUP
        ;;
    esac
    soak_settle active
    gw ssdp-delay 0 >/dev/null
    [ $((cycle % 10)) != 0 ] || nt_say "soak: $cycle cycles, $(($(date +%s) - started)) s: $(soak_state)"
done
kind=end

host_stop
soak_settle inactive
expect_eq "gateway after the last stop" "$(gw_mappings)" ""
expect_eq "published at the end" "$(bus_status | cut -d' ' -f1)" false
reports=$(grep -h -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$NT_WORK"/host.log || true)
expect_eq "sanitizer reports of upnp-host" "$reports" ""
nt_say "soak: $cycle cycles in $(($(date +%s) - started)) s"
