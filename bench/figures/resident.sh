# SPDX-License-Identifier: BSD-3-Clause
# The resident cost on a device: upnp-host as the demo runs it (the demo's
# world: the fake gateway as the router, device-services on the private
# bus, the sink keeping the published address; --refresh 300), with
# traversal enabled (Active: the mapping made and published) and with it
# disabled (the host and pupnp up, no client), then NT_BENCH_IDLE seconds
# of idle, read from outside: CPU time (utime+stime of every thread),
# context switches (voluntary and not, summed over the threads alive at
# each end), threads, RSS and PSS at the end; and what the gateway got
# meanwhile. The two kinds alternate over the rounds. Writes resident.tsv:
# kind round idle_s cpu_us switches threads rss_kb pss_kb anon_kb gateway_requests.
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/resident.tsv
: >"$out"
idle=${NT_BENCH_IDLE:-60}
rounds=${NT_BENCH_RESIDENT_ROUNDS:-2}
gw_start
# Run time to the nanosecond (schedstat) of the threads alive at each end:
# stat's utime+stime count in clock ticks, too coarse for a minute of idle.
cpu_us() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n / 1000 }'; }
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
field() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/$3"; }

round_kind() {
    local kind=$1 c0 s0 r0 c1 s1 r1 port
    if [ "$kind" = enabled ]; then
        bus_config "$(bus_default_config true | sed '1s/^{/{"sinkSetsExternalIPAddress": true, /')"
    else
        bus_config "$(bus_default_config false | sed '1s/^{/{"sinkSetsExternalIPAddress": true, /')"
    fi
    : >"$MELTOR_STORE"
    host_start --refresh 300
    if [ "$kind" = enabled ]; then
        wait_active port
    else
        # Nothing to wait for but the start itself; no search may go out.
        sleep 1
    fi
    r0=$(gw dump-requests | jq length)
    c0=$(cpu_us "$host_pid") s0=$(switches "$host_pid")
    sleep "$idle"
    c1=$(cpu_us "$host_pid") s1=$(switches "$host_pid")
    r1=$(gw dump-requests | jq length)
    printf '%s\t%s\t%s\t%.0f\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$r" "$idle" "$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')" \
        $((s1 - s0)) "$(field "$host_pid" Threads status)" "$(field "$host_pid" VmRSS status)" \
        "$(field "$host_pid" Pss smaps_rollup)" "$(field "$host_pid" Anonymous smaps_rollup)" $((r1 - r0)) >>"$out"
    if [ "$kind" = disabled ]; then
        [ "$(gw_request_count M-SEARCH)" = 0 ] || nt_die "a disabled traversal searched"
    fi
    host_stop
    gw clear-requests >/dev/null
}
kinds="enabled disabled"
for ((r = 1; r <= rounds; r++)); do
    for k in $kinds; do round_kind "$k"; done
    kinds="${kinds#* } ${kinds%% *}"
done
nt_pass "resident: $(wc -l <"$out") idle runs of ${idle} s"
