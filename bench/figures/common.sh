# SPDX-License-Identifier: BSD-3-Clause
# Shared by the figures of scripts/bench (bash, sourced after
# tests/e2e/plugin/lib.sh inside run-scenario: the namespaces, the private
# bus, the captured syslog). Results go to $NT_BENCH_OUT as tab-separated
# lines; scripts/bench turns them into the table and the plots.
NT_BENCH_OUT=${NT_BENCH_OUT:?NT_BENCH_OUT must name the results directory}
NT_BENCH_ROUNDS=${NT_BENCH_ROUNDS:-7}
netbench() { "$(nt_bin nt-netbench)" "$@"; }

# Every SOAP exchange is its own connection, closed by the control point:
# a listing of 1,000 leaves 1,001 sockets in TIME_WAIT in the device namespace.
echo 1 >/proc/sys/net/ipv4/tcp_tw_reuse 2>/dev/null || true
# pupnp 1.8.4's UpnpInit2 fails (-203) while a socket in TIME_WAIT holds
# local port 49152, its HTTP port (measured): the figures' outgoing
# connections keep below it.
echo "32768 49151" >/proc/sys/net/ipv4/ip_local_port_range

# mappings_json N: N mappings of another LAN host, as a scenario's list.
mappings_json() {
    local i sep=""
    printf '['
    for ((i = 0; i < $1; i++)); do
        printf '%s{"externalPort": "%d", "internalPort": "%d", "internalClient": "198.18.0.9", "protocol": "TCP", "description": "bench %d"}' \
            "$sep" $((40000 + i)) $((40000 + i)) "$i"
        sep=,
    done
    printf ']'
}

# gw_stop: the router quits (its requests stay recorded in the run directory).
gw_stop() {
    [ -n "$gw_pid" ] || return 0
    gw quit >/dev/null 2>&1 || kill "$gw_pid" 2>/dev/null
    nt_wait_gone "$gw_pid" 10 || kill -KILL "$gw_pid" 2>/dev/null
    wait "$gw_pid" 2>/dev/null || true
    gw_pid=""
}

# kv KEY LINE: the value of KEY=VALUE in LINE.
kv() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
