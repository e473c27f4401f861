# SPDX-License-Identifier: BSD-3-Clause
# Cycle cost and memory: refreshes and restarts (a reload with a port
# change), each cycle started once the host has finished the last one (its
# own "host: refresh done"; for a restart its "host: reload done", the add
# of the new port logged and the address published), never after a sleep. Two kinds of run:
# - plain: NT_BENCH_REFRESHES refreshes, then NT_BENCH_RESTARTS restarts;
#   the host's RSS every NT_BENCH_RSS_EVERY cycles, wall and CPU per cycle.
#   Writes rss.tsv (kind cycle rss_kb) and cycles.tsv (kind cycles wall_us
#   cpu_us gateway_requests).
# - under heaptrack, each kind at two counts (NT_BENCH_HEAP_COUNTS for
#   refreshes, NT_BENCH_HEAP_RESTARTS for restarts): what is still allocated
#   at exit, by who allocated it, for each count: heap.tsv (kind cycles
#   group bytes). The difference between the counts is the cost per cycle.
. "$NT_ROOT/bench/figures/common.sh"
refreshes=${NT_BENCH_REFRESHES:-10000}
restarts=${NT_BENCH_RESTARTS:-1000}
every=${NT_BENCH_RSS_EVERY:-100}
heap_counts=${NT_BENCH_HEAP_COUNTS:-200 2000}
heap_restarts=${NT_BENCH_HEAP_RESTARTS:-20 200}
preload=${NT_HEAPTRACK_PRELOAD:-/usr/lib/heaptrack/libheaptrack_preload.so}
interpret=${NT_HEAPTRACK_INTERPRET:-/usr/lib/heaptrack/libexec/heaptrack_interpret}
: >"$NT_BENCH_OUT/rss.tsv"
: >"$NT_BENCH_OUT/cycles.tsv"
: >"$NT_BENCH_OUT/heap.tsv"
gw_start
port_a=31001 port_b=31002

# host_piped [ENV=VALUE...]: upnp-host with its log also on a pipe we read,
# so that a cycle ends when the host says so.
host_piped() {
    local plugin
    plugin=$(nt_plugin) || exit 1
    coproc HOST { exec env "$@" "$(nt_bin upnp-host)" --interface "$NT_DEV_IF" --plugin "$plugin" \
        --refresh 0 --stderr 2>&1 </dev/null; }
    host_pid=$HOST_PID
    nt_pids+=("$host_pid")
    host_fd=${HOST[0]}
    until_lines "host: plug-in started" "$published"
}
# A setup's publication: a fresh start reads an empty ExternalIPAddress
# from the bus, so each one logs the gateway's address as a change.
published="External IP address changed to "
# until_lines TEXT...: reads the host's lines until each TEXT was in one,
# in any order (bounded).
until_lines() {
    local line t left=("$@") rest
    while [ ${#left[@]} -gt 0 ] && IFS= read -r -t "$NT_WAIT" -u "$host_fd" line; do
        rest=()
        for t in "${left[@]}"; do [[ $line == *"$t"* ]] || rest+=("$t"); done
        left=("${rest[@]}")
    done
    [ ${#left[@]} = 0 ] || nt_die "the host never said: ${left[*]}"
}
refresh_once() {
    kill -USR1 "$host_pid"
    until_lines "host: refresh done"
}
restart_once() {
    local p=$port_a
    [ "$current" = "$port_a" ] && p=$port_b
    meltor_set System.AlternateBoaPort "$p"
    kill -HUP "$host_pid"
    until_lines "host: reload done" "Add port mapping: $NT_DEVICE_ID ($NT_DEV_IP:$p)" "$published"
    current=$p
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$host_pid/stat"; }
# host_end: SIGTERM, what the host still says read to its end (so that it
# never blocks on the pipe), then its exit status checked.
host_end() {
    local line rc=0
    kill -TERM "$host_pid"
    while IFS= read -r -t "$NT_WAIT" -u "$host_fd" line; do :; done
    nt_wait_gone "$host_pid" "$NT_WAIT" || nt_die "upnp-host did not stop"
    wait "$host_pid" 2>/dev/null || rc=$?
    host_pid=""
    [ "$rc" = 0 ] || nt_die "upnp-host exited $rc"
}

# run KIND COUNT [SAMPLE_EVERY]: COUNT cycles of KIND (refresh|restart).
run() {
    local kind=$1 n=$2 each=${3:-0} i t0 t1 c0 c1 r0 r1
    r0=$(gw dump-requests | jq length)
    t0=${EPOCHREALTIME/./} c0=$(cpu_ticks)
    [ "$each" = 0 ] || printf '%s\t0\t%s\n' "$kind" "$(rss_kb)" >>"$NT_BENCH_OUT/rss.tsv"
    for ((i = 1; i <= n; i++)); do
        "${kind}_once"
        if [ "$each" != 0 ] && [ $((i % each)) = 0 ]; then
            printf '%s\t%s\t%s\n' "$kind" "$i" "$(rss_kb)" >>"$NT_BENCH_OUT/rss.tsv"
        fi
    done
    t1=${EPOCHREALTIME/./} c1=$(cpu_ticks)
    r1=$(gw dump-requests | jq length)
    [ "$each" = 0 ] || printf '%s\t%s\t%s\t%s\t%s\n' "$kind" "$n" $((t1 - t0)) \
        $(((c1 - c0) * 1000000 / $(getconf CLK_TCK))) $((r1 - r0)) >>"$NT_BENCH_OUT/cycles.tsv"
}

# The plain run: RSS and time per cycle.
meltor_set System.AlternateBoaPort "$port_a"
current=$port_a
host_piped
run refresh "$refreshes" "$every"
run restart "$restarts" "$every"
host_end
nt_pass "plain run: $refreshes refreshes, $restarts restarts"

# heap_run KIND COUNT: the host under heaptrack for COUNT cycles of KIND;
# what it still held at exit goes to heap.tsv by group.
heap_run() {
    local kind=$1 n=$2 raw=$NT_WORK/heap-$1-$2
    gw clear-requests >/dev/null
    meltor_set System.AlternateBoaPort "$port_a"
    current=$port_a
    rm -f "$raw.raw"
    host_piped LD_PRELOAD="$preload" DUMP_HEAPTRACK_OUTPUT="$raw.raw"
    run "$kind" "$n"
    host_end
    [ -s "$raw.raw" ] || nt_die "heaptrack recorded nothing ($preload)"
    "$interpret" <"$raw.raw" | gzip >"$raw.gz"
    heaptrack_print -f "$raw.gz" -l 1 -p 0 -a 0 -T 0 >"$raw.txt" 2>/dev/null
    grep -q '^calls to allocation functions: [1-9]' "$raw.txt" ||
        nt_die "heaptrack saw no allocation: $(tail -n 3 "$raw.txt")"
    heaptrack_print -f "$raw.gz" --flamegraph-cost-type leaked -F "$raw.stacks" >/dev/null 2>&1
    "$NT_ROOT/bench/heap-groups" "$raw.txt" "$raw.stacks" |
        awk -v k="$kind" -v n="$n" -F '\t' '{ printf "%s\t%s\t%s\t%s\n", k, n, $1, $2 }' >>"$NT_BENCH_OUT/heap.tsv"
}
for n in $heap_counts; do heap_run refresh "$n"; done
for n in $heap_restarts; do heap_run restart "$n"; done
nt_pass "heap runs: refresh $heap_counts, restart $heap_restarts"
