# SPDX-License-Identifier: BSD-3-Clause
# Scale: the host's setup against N mappings on the router (the sizes of
# NT_BENCH_SCALE_N, one other IGD answering) and against M other IGDs
# answering the search at once (NT_BENCH_SCALE_M, the router holding the
# largest N, so that the setup is long and the search's second wave of
# answers comes while it runs). Per point and round: from the host's start
# to the publication (its "External IP address changed to" line as the
# stamped syslog received it), the host's threads at their peak during
# the setup (read every 10 ms) and at the publication, its RSS and PSS
# then, and the most threads found asleep on the plug-in's stateLock at
# once during the setup (search answers waiting for it). Writes scale.tsv:
# N M round setup_us threads_peak parked_peak threads rss_kb pss_kb.
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/scale.tsv
: >"$out"
stamped=${NT_SYSLOG_STAMPED:?the bench runs with a stamped syslog}
sizes=${NT_BENCH_SCALE_N:-0 100 1000}
others=${NT_BENCH_SCALE_M:-1 10 100}
rounds=${NT_BENCH_SCALE_ROUNDS:-3}
largest=$(printf '%s\n' $sizes | sort -n | tail -n 1)
published="External IP address changed to "

# others_up M: M other IGDs (198.18.0.10 on) besides the router; the ones
# already up stay.
others_up=0
others_up() {
    while [ "$others_up" -lt "$1" ]; do
        other_device "o$others_up" "198.18.$((others_up / 200)).$((10 + others_up % 200))"
        others_up=$((others_up + 1))
    done
}
# lock_address PID: where the plug-in's stateLock is in PID (the mapping
# of the library at offset 0, plus its symbol's value), in hex as the
# kernel shows a futex's address.
lock_address() {
    local lib base sym
    lib=$(nt_plugin) || return 1
    base=$(awk -v l="$(readlink -f "$lib")" '$6 == l && $3 == "00000000" { split($1, a, "-"); print a[1]; exit }' "/proc/$1/maps")
    sym=$(nm "$lib" | awk '$3 == "traversalState" { print $1 }')
    [ -n "$base" ] && [ -n "$sym" ] || return 1
    printf '0x%x\n' $((16#$base + 16#$sym))
}
# peak_threads PID FILE: until FILE exists, the largest Threads of PID and
# the most of its threads at once asleep in futex(2) on stateLock
# (/proc/PID/task/*/syscall: 202 is futex on x86-64); builtins only, so
# that the sampler itself costs little.
peak_threads() {
    local peak=0 parked=0 k v n t sc lock=""
    while [ ! -e "$2" ] && [ -e "/proc/$1/status" ]; do
        while read -r k v; do
            [ "$k" = Threads: ] && { [ "$v" -gt "$peak" ] && peak=$v; break; }
        done <"/proc/$1/status" 2>/dev/null || true
        [ -n "$lock" ] || lock=$(lock_address "$1" 2>/dev/null) || true
        if [ -n "$lock" ]; then
            n=0
            for t in /proc/"$1"/task/*; do
                read -r sc k _ <"$t/syscall" 2>/dev/null || continue
                [ "$sc" = 202 ] && [ "$k" = "$lock" ] && n=$((n + 1))
            done
            [ $n -gt "$parked" ] && parked=$n
        fi
        sleep 0.01
    done
    echo "$peak $parked"
}
log_us() {
    tail -n +"$((mark + 1))" "$stamped" | grep -F -m1 -- "$1" | awk '{ split($1, t, "."); printf "%d%06d\n", t[1], t[2] }'
}
published_since() { tail -n +"$((mark + 1))" "$stamped" | grep -qF -- "$published"; }
status_of() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
pss_of() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }

# point N M: ROUNDS fresh host starts against N mappings and M others.
point() {
    local n=$1 m=$2 r t0 pub peak parked now plugin
    plugin=$(nt_plugin) || exit 1
    others_up "$m"
    for ((r = 1; r <= rounds; r++)); do
        : >"$MELTOR_STORE"
        rm -f "$NT_WORK/setup-done"
        mark=$(wc -l <"$stamped")
        t0=${EPOCHREALTIME/./}
        "$(nt_bin upnp-host)" --interface "$NT_DEV_IF" --plugin "$plugin" --refresh 0 \
            >>"$NT_WORK/host.log" 2>&1 </dev/null &
        host_pid=$!
        nt_pids+=("$host_pid")
        peak_threads "$host_pid" "$NT_WORK/setup-done" >"$NT_WORK/peak" &
        nt_until "$NT_WAIT" published_since ||
            nt_die "N=$n M=$m: the setup was never published"
        : >"$NT_WORK/setup-done"
        wait $!
        read -r peak parked <"$NT_WORK/peak"
        # A setup quicker than the sampler's period is seen at its end only.
        now=$(status_of "$host_pid" Threads)
        [ "$now" -gt "$peak" ] && peak=$now
        pub=$(log_us "$published")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$m" "$r" $((pub - t0)) "$peak" "$parked" \
            "$(status_of "$host_pid" Threads)" "$(status_of "$host_pid" VmRSS)" "$(pss_of "$host_pid")" >>"$out"
        host_stop
    done
}

# The others only grow: the M sweep comes last, at the largest N.
for n in $(printf '%s\n' $sizes | sort -n); do
    printf '{"externalIP": "198.19.0.7", "mappings": %s}\n' "$(mappings_json "$n")" >"$NT_WORK/scale.json"
    gw_start --scenario "$NT_WORK/scale.json"
    point "$n" 1
    if [ "$n" = "$largest" ]; then
        for m in $others; do
            [ "$m" = 1 ] || point "$n" "$m"
        done
    fi
    gw_stop
done
nt_pass "scale: $(wc -l <"$out") setups"
