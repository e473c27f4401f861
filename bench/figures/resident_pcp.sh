# SPDX-License-Identifier: BSD-3-Clause
# The idle cost with PCP in use: upnp-host against miniupnpd serving only
# PCP and NAT-PMP (enable_upnp=no), the mapping made and published, then
# NT_BENCH_IDLE seconds of idle; beside it the same against miniupnpd
# serving UPnP alone. Read from outside: the host's context switches over
# the idle period (every wake-up of every thread counts one at least) and
# its threads at the end. Run by tests/e2e/plugin/run-scenario --gateway miniupnpd.
# Writes resident_pcp.tsv: kind round idle_s switches threads.
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/resident_pcp.tsv
: >"$out"
idle=${NT_BENCH_IDLE:-60}
rounds=${NT_BENCH_RESIDENT_ROUNDS:-2}
# The host's switches so far, all threads summed.
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '$1 ~ /^(non)?voluntary_ctxt_switches:$/ { n += $2 } END { print n + 0 }'
}
for ((r = 1; r <= rounds; r++)); do
    for kind in pcp upnp; do
        if [ "$kind" = pcp ]; then mgw_start --pcp-only; else mgw_start; fi
        host_start --refresh 0
        wait_published
        s0=$(switches "$host_pid")
        sleep "$idle"
        s1=$(switches "$host_pid")
        printf '%s\t%s\t%s\t%s\t%s\n' "$kind" "$r" "$idle" $((s1 - s0)) \
            "$(awk '$1 == "Threads:" { print $2 }' "/proc/$host_pid/status")" >>"$out"
        host_stop
        mgw_stop
    done
done
nt_pass "resident_pcp: $(wc -l <"$out") idle runs of ${idle} s"
