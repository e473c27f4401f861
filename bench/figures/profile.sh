# SPDX-License-Identifier: BSD-3-Clause
# Whose code the host's CPU goes to: NT_BENCH_PROFILE_RUNS whole runs of
# upnp-host (start, setup against NT_BENCH_SETUP_MAPPINGS mappings, the
# publication, stop), each under `perf record`, their samples by shared
# object (self time, perf report --sort dso), and the setup worker's
# inclusive share (workerMain with all it calls, in any library: perf's
# DWARF call graphs, perf report --children). Writes profile.tsv: object
# percent (of the samples of all runs), and a line "worker:workerMain"
# with the inclusive percent; "perf-unavailable" and the reason when perf
# cannot sample here.
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/profile.tsv
: >"$out"
runs=${NT_BENCH_PROFILE_RUNS:-6}
if ! command -v perf >/dev/null || ! perf record -q -o "$NT_WORK/probe.data" -- true >/dev/null 2>&1; then
    printf 'perf-unavailable\t%s\n' "$(command -v perf >/dev/null && echo "perf record refused here" || echo "no perf")" >"$out"
    nt_pass "profile: perf unavailable"
    return 0 2>/dev/null || exit 0
fi
printf '{"externalIP": "198.19.0.7", "mappings": %s}\n' "$(mappings_json "${NT_BENCH_SETUP_MAPPINGS:-10}")" >"$NT_WORK/profile.json"
gw_start --scenario "$NT_WORK/profile.json"
plugin=$(nt_plugin) || exit 1
for ((i = 1; i <= runs; i++)); do
    : >"$MELTOR_STORE"
    perf record -q -F 20000 --call-graph dwarf,16384 -o "$NT_WORK/perf$i.data" -- "$(nt_bin upnp-host)" --interface "$NT_DEV_IF" \
        --plugin "$plugin" --refresh 0 >>"$NT_WORK/host.log" 2>&1 </dev/null &
    perf_pid=$!
    nt_pids+=("$perf_pid")
    wait_active port
    host_pid=$(pgrep -P "$perf_pid" -x upnp-host) || nt_die "no upnp-host under perf"
    # Not our child but perf's: perf's own status is the host's.
    kill -TERM "$host_pid"
    wait "$perf_pid" || nt_die "upnp-host under perf exited $?"
    host_pid=""
    [ "$(gw_request_count DeletePortMapping)" -ge "$i" ] || nt_die "run $i: the stop deleted nothing"
done
for ((i = 1; i <= runs; i++)); do
    perf report -i "$NT_WORK/perf$i.data" --no-children --sort dso --stdio -g none -F overhead,sample,dso 2>/dev/null |
        awk '/^ *[0-9.]+%/ { print $3 "\t" $2 }'
done | awk -F'\t' '{ n[$1] += $2; t += $2 } END { for (d in n) printf "%s\t%.2f\n", d, 100 * n[d] / t }' |
    sort -t$'\t' -k2,2 -rn >"$out"
[ -s "$out" ] || nt_die "perf sampled nothing"
# The worker's inclusive share: children of workerMain over all samples,
# each run weighed by its count of samples.
for ((i = 1; i <= runs; i++)); do
    perf report -i "$NT_WORK/perf$i.data" --children --sort symbol --stdio -g none 2>/dev/null |
        awk '/^# Samples: / { n = $3 } /workerMain/ && !s { sub(/%/, "", $1); s = $1 } END { print n + 0, s + 0 }'
done | awk '{ w += $1 * $2 / 100; t += $1 } END { printf "worker:workerMain\t%.2f\n", t ? 100 * w / t : 0 }' >>"$out"
nt_pass "profile: $runs runs"
