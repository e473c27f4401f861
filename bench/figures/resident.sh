# SPDX-License-Identifier: BSD-3-Clause
# The resident cost on a device: upnp-host as the demo runs it (the demo's
# world: the fake gateway as the router, device-services on the private
# bus, the sink keeping the published address; --refresh 300), with
# traversal enabled (Active: the mapping made and published) and with it
# disabled (the host and pupnp up, no client), then NT_BENCH_IDLE seconds
# of idle, read from outside: CPU time and context switches (voluntary and
# not) of the threads over the idle period, threads, RSS, PSS and anonymous
# memory at the end; and what the gateway got
# meanwhile, the subscription's renewals among it. The window spans several
# renewal periods, so that the count of renewals it holds does not depend on
# where it starts; the CPU is also given per renewal. The two kinds
# alternate over the rounds. Writes resident.tsv:
# kind round idle_s cpu_us switches threads rss_kb pss_kb anon_kb gateway_requests renewals.
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/resident.tsv
: >"$out"
idle=${NT_BENCH_IDLE:-250}
rounds=${NT_BENCH_RESIDENT_ROUNDS:-1}
gw_start
# snapshot PID: one "TID run_ns switches" line per thread (schedstat's run
# time to the nanosecond: stat's utime+stime count in clock ticks, too
# coarse for a minute of idle).
snapshot() {
    local t tid run k v sw
    for t in /proc/"$1"/task/*; do
        tid=${t##*/} sw=0
        read -r run _ <"$t/schedstat" 2>/dev/null || continue
        while read -r k v; do
            case $k in voluntary_ctxt_switches:|nonvoluntary_ctxt_switches:) sw=$((sw + v)) ;; esac
        done <"$t/status" 2>/dev/null
        echo "$tid $run $sw"
    done
}
# delta BEFORE AFTER COLUMN: what the threads did between the snapshots
# (a thread born since counts from zero; one that ended since is lost, so
# the figure is a lower bound when threads come and go).
delta() { awk -v c="$3" 'NR == FNR { a[$1] = $c; next } { d += $c - ($1 in a ? a[$1] : 0) } END { printf "%.0f\n", d }' "$1" "$2"; }
field() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/$3"; }

round_kind() {
    local kind=$1 r0 r1 port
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
    snapshot "$host_pid" >"$NT_WORK/before"
    sleep "$idle"
    snapshot "$host_pid" >"$NT_WORK/after"
    gw dump-requests >"$NT_WORK/requests.json"
    r1=$(jq length "$NT_WORK/requests.json")
    renewals=$(jq --argjson from "$r0" '[.[$from:][] | select(.method == "SUBSCRIBE")] | length' "$NT_WORK/requests.json")
    printf '%s\t%s\t%s\t%.0f\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$r" "$idle" \
        $(($(delta "$NT_WORK/before" "$NT_WORK/after" 2) / 1000)) "$(delta "$NT_WORK/before" "$NT_WORK/after" 3)" "$(field "$host_pid" Threads status)" "$(field "$host_pid" VmRSS status)" \
        "$(field "$host_pid" Pss smaps_rollup)" "$(field "$host_pid" Anonymous smaps_rollup)" $((r1 - r0)) "$renewals" >>"$out"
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
