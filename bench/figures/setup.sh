# SPDX-License-Identifier: BSD-3-Clause
# Setup latency, split: from the host's start to the publication, each step
# stamped where it happens (the fake gateway's request log, the plug-in's
# and the host's log lines as the syslog sink received them, the store
# file's time), against `upnpc -a` (with its own discovery, and with -u
# LOCATION) and the same exchanges made over bare sockets (nt-netbench
# bare), alternating. The router holds NT_BENCH_SETUP_MAPPINGS mappings of
# another host. Writes setup.tsv: round tool step us (steps in order).
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/setup.tsv
: >"$out"
stamped=${NT_SYSLOG_STAMPED:?the bench runs with a stamped syslog}
k=${NT_BENCH_SETUP_MAPPINGS:-10}
printf '{"externalIP": "198.19.0.7", "mappings": %s}\n' "$(mappings_json "$k")" >"$NT_WORK/setup.json"
gw_start --scenario "$NT_WORK/setup.json"
# The publication ends with SetActive(true) on the bus: dbus-monitor stamps
# each call as the bus daemon delivers it.
dbus-monitor --system "type='method_call',interface='com.zarn.UPnP.Internal.NATTraversal',member='SetActive'" \
    >"$NT_WORK/monitor.txt" 2>&1 &
nt_pids+=($!)
nt_until 5 grep -q 'member=NameAcquired\|NameAcquired' "$NT_WORK/monitor.txt" || true

# us_of KEY: arrival of the first request of that action or method, in µs.
us_of() { jq -r --arg k "$1" '[.[] | select(.action == $k or .method == $k)][0].us // empty' "$NT_WORK/reqs.json"; }
# log_us TEXT: when the first line containing TEXT after the mark arrived.
log_us() {
    tail -n +"$((mark + 1))" "$stamped" | grep -F -m1 -- "$1" | awk '{ split($1, t, "."); printf "%d%06d\n", t[1], t[2] }'
}
# active_since US: when the first SetActive(true) after US went over the bus.
active_since() {
    awk -v t0="$1" '/member=SetActive/ { if (match($0, /time=[0-9]+\.[0-9]+/)) { split(substr($0, RSTART + 5, RLENGTH - 5), t, "."); us = t[1] t[2] } next }
        us != "" && /boolean true/ && us + 0 >= t0 + 0 { print us; found = 1; exit }
        { us = "" } END { exit !found }' "$NT_WORK/monitor.txt"
}
emit() { printf '%s\t%s\t%s\t%s\n' "$r" "$1" "$2" "$3" >>"$out"; }
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

round_plugin() {
    local port t0 up msearch found desc ip sub list add logged pub
    : >"$MELTOR_STORE"
    gw clear-requests >/dev/null
    mark=$(wc -l <"$stamped")
    t0=$(now_us)
    host_start --refresh 0
    wait_active port
    gw dump-requests >"$NT_WORK/reqs.json"
    up=$(log_us "host: UPnP up on")
    msearch=$(us_of M-SEARCH)
    found=$(log_us "Found gateway: ")
    desc=$(us_of GET)
    ip=$(us_of GetExternalIPAddress)
    sub=$(us_of SUBSCRIBE)
    list=$(us_of GetGenericPortMappingEntry)
    add=$(us_of AddPortMapping)
    logged=$(log_us "External port changed to ")
    # Published: SetActive(true) reached the bus (writeConfig's last call).
    nt_until 5 active_since "$t0" >/dev/null || nt_die "no SetActive(true) on the bus"
    pub=$(active_since "$t0")
    for v in up msearch found desc ip sub list add logged pub; do
        [ -n "${!v}" ] || nt_die "setup round $r: no time for $v"
    done
    emit plugin "host start -> UPnP up" $((up - t0))
    emit plugin "UPnP up -> M-SEARCH" $((msearch - up))
    emit plugin "M-SEARCH -> search answer" $((found - msearch))
    emit plugin "search answer -> description" $((desc - found))
    emit plugin "description -> GetExternalIPAddress" $((ip - desc))
    emit plugin "GetExternalIPAddress -> SUBSCRIBE" $((sub - ip))
    emit plugin "SUBSCRIBE -> listing" $((list - sub))
    emit plugin "listing -> AddPortMapping" $((add - list))
    emit plugin "AddPortMapping -> answer (status logged)" $((logged - add))
    emit plugin "status logged -> published (SetActive)" $((pub - logged))
    emit plugin "start -> AddPortMapping" $((add - t0))
    emit plugin "total" $((pub - t0))
    host_stop
    gw_mappings | grep -q "$NT_DEVICE_ID" && nt_die "the host's stop left its mapping"
    return 0
}

# round_upnpc NAME [upnpc options]: upnpc -a from its start to the add.
round_upnpc() {
    local name=$1 t0 line add; shift
    gw clear-requests >/dev/null
    t0=$(now_us)
    line=$(netbench exec "$NT_WORK/upnpc.out" -- upnpc -i "$@" -e bench -a "$NT_DEV_IP" 5000 5000 TCP)
    [ "$(kv rc "$line")" = 0 ] || nt_die "upnpc -a failed: $(tail -n 5 "$NT_WORK/upnpc.out")"
    gw dump-requests >"$NT_WORK/reqs.json"
    add=$(us_of AddPortMapping)
    [ -n "$add" ] || nt_die "upnpc sent no AddPortMapping"
    emit "$name" "start -> AddPortMapping" $((add - t0))
    emit "$name" "exchanges" "$(gw_http_requests gw)"
    netbench exec "$NT_WORK/upnpc.out" -- upnpc -i -u "$GW_LOCATION" -d 5000 TCP >/dev/null
}

round_bare() {
    local line step
    line=$(netbench bare "$GW_LOCATION" 5001)
    for step in search description GetExternalIPAddress SUBSCRIBE listing AddPortMapping total; do
        emit bare "$step" "$(kv "$step" "$line")"
    done
}

tools="plugin upnpc-u bare upnpc"
for ((r = 1; r <= NT_BENCH_ROUNDS; r++)); do
    for tool in $tools; do
        case $tool in
            plugin) round_plugin ;;
            upnpc-u) round_upnpc upnpc-u -u "$GW_LOCATION" ;;
            upnpc) round_upnpc upnpc ;;
            bare) round_bare ;;
        esac
    done
    # The next round starts with the next tool.
    tools="${tools#* } ${tools%% *}"
done
gw_stop
nt_pass "setup: $NT_BENCH_ROUNDS rounds"
