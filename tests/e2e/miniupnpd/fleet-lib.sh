# SPDX-License-Identifier: BSD-3-Clause
# A fleet: N devices with the plug-in behind one miniupnpd, each in a
# network namespace of its own on the router's LAN bridge, with its own
# upnp-host, private bus (device-services with its own serial number), parameter
# store and captured syslog. Sourced by the fleet scenarios after
# tests/e2e/plugin/lib.sh and plugin-lib.sh (run-scenario --gateway
# miniupnpd); the judge is miniupnpd's own log, stamped as it comes
# (NT_MINIUPNPD_STAMPED), and its DNAT rules.
#
#   device i: namespace nt-fleet-i, nt-dev0 198.18.0.(10+i)/24, default via
#   198.18.0.1, bridged into the router's nt-lan0 by nt-fp-i; its files in
#   $NT_WORK/fleet/i (devices.json, params, syslog.txt, host.log, host.pid)
# shellcheck shell=bash

FLEET_RANGE_MIN=${FLEET_RANGE_MIN:-40000}
FLEET_RANGE_MAX=${FLEET_RANGE_MAX:-40099}
export NT_MINIUPNPD_STAMPED=$NT_WORK/miniupnpd.stamped
: >"$NT_MINIUPNPD_STAMPED"
fleet_n=0
fleet_serials=()
fleet_host_pids=()
fleet_launchers=()
fleet_go_file=$NT_WORK/fleet/go
fleet_gw_ns=${NT_GW_EXEC##* }

fleet_ip() { echo "198.18.0.$((10 + $1))"; }
fleet_dir() { echo "$NT_WORK/fleet/$1"; }
# The device id the plug-in forms from a serial: its serial from the 7th character.
fleet_id() { echo "zarn${fleet_serials[$1]:6}"; }
now_s() { echo "${EPOCHREALTIME}"; }

# fleet_prepare SERIAL...: one device per serial, its bus up and its host
# ready to start; none starts before fleet_go.
fleet_prepare() {
    local serial i dir ns ip first=$((fleet_n + 1))
    mkdir -p "$NT_WORK/fleet"
    for serial in "$@"; do
        fleet_n=$((fleet_n + 1))
        i=$fleet_n
        [ "$i" -le 200 ] || nt_die "at most 200 devices"
        fleet_serials[$i]=$serial
        dir=$(fleet_dir "$i") ns=nt-fleet-$i ip=$(fleet_ip "$i")
        mkdir -p "$dir"
        : >"$dir/params"
        printf '{"upnp": {"Enabled": true, "Router": "%s", "PortRange": [%s, %s], "ExternalIPAddress": ""},\n "deviceInfo": {"SerialNumber": "%s"}}\n' \
            "$NT_GW_IP" "$FLEET_RANGE_MIN" "$FLEET_RANGE_MAX" "$serial" >"$dir/devices.json"
        ip netns add "$ns" || nt_die "cannot add namespace $ns"
        ip link add nt-dev0 netns "$ns" type veth peer name "nt-fp-$i" netns "$fleet_gw_ns" ||
            nt_die "cannot link device $i"
        ip -n "$fleet_gw_ns" link set "nt-fp-$i" master nt-lan0 up
        ip netns exec "$ns" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
            echo 1 >/proc/sys/net/ipv6/conf/nt-dev0/disable_ipv6' 2>/dev/null || true
        ip -n "$ns" link set lo up
        ip -n "$ns" addr add "$ip/24" dev nt-dev0
        ip -n "$ns" link set nt-dev0 up
        ip -n "$ns" route add default via "$NT_GW_IP"
        fleet_launch "$i"
    done
    for ((i = first; i <= fleet_n; i++)); do
        fleet_wait_ready "$i"
    done
}

# fleet_launch I: device I's capture, bus and host; the host waits for
# the go (at once when it was given).
fleet_launch() {
    local i=$1 dir ns
    dir=$(fleet_dir "$i") ns=nt-fleet-$i
    rm -f "$dir/host.pid"
    # A relaunch keeps what the capture had so far.
    [ -s "$dir/syslog.txt" ] && cat "$dir/syslog.txt" >>"$dir/syslog.earlier.txt"
    # shellcheck disable=SC2016
    ip netns exec "$ns" env -u NT_SYSLOG_STAMPED MELTOR_STORE="$dir/params" \
        NT_DEVICE_SERVICES_LOG="$dir/device-services.out" \
        "$NT_ROOT/tests/support/syslog-capture" --sink "$(nt_bin syslog-sink)" --out "$dir/syslog.txt" -- \
        "$NT_ROOT/tests/support/private-bus" --config "$dir/devices.json" --services "$(nt_bin device-services)" -- \
        sh -c 'echo $$ >"$1/host.pid.new" && mv "$1/host.pid.new" "$1/host.pid"
               while [ ! -e "$2" ]; do sleep 0.02; done
               shift 2; exec "$@"' fleet "$dir" "$fleet_go_file" \
        "$(nt_bin upnp-host)" --interface nt-dev0 --plugin "$(nt_plugin)" --refresh 0 \
        >"$dir/host.log" 2>&1 </dev/null &
    fleet_launchers[$i]=$!
    nt_pids+=("$!")
}
fleet_wait_ready() {
    nt_until "$NT_WAIT" test -s "$(fleet_dir "$1")/host.pid" || nt_die "device $1 did not get ready"
    fleet_host_pids[$1]=$(cat "$(fleet_dir "$1")/host.pid")
}

# fleet_restart I: device I's host stops (SIGTERM, exit within NT_WAIT) and
# starts again at once, with its bus, store and capture as they were.
fleet_restart() {
    fleet_stop_one "$1"
    nt_wait_gone "${fleet_launchers[$1]}" "$NT_WAIT" || nt_die "device $1's bus did not end"
    wait "${fleet_launchers[$1]}" 2>/dev/null || true
    fleet_launch "$1"
    fleet_wait_ready "$1"
}
fleet_stop_one() {
    local pid=${fleet_host_pids[$1]}
    kill -TERM "$pid" 2>/dev/null
    nt_wait_gone "$pid" "$NT_WAIT" || { nt_fail "device $1's host did not stop"; kill -KILL "$pid"; }
}
# fleet_signal I SIG: SIG to device I's host, and the wait until it handled it.
fleet_signal() {
    local log mark done_line
    log=$(fleet_dir "$1")/syslog.txt
    mark=$(wc -l <"$log")
    case $2 in USR1) done_line="host: refresh done" ;; *) done_line="host: reload done" ;; esac
    kill -"$2" "${fleet_host_pids[$1]}"
    nt_until "$NT_WAIT" grep -qxF "<6> $done_line" <(tail -n +"$((mark + 1))" "$log") ||
        nt_die "device $1 did not handle SIG$2"
}

# fleet_go: every prepared device powers on at once; FLEET_T0 is the moment.
fleet_go() {
    FLEET_T0=$(now_s)
    : >"$fleet_go_file"
}

# fleet_dnat: "EXTPORT CLIENT" per DNAT rule of the router.
fleet_dnat() { mgw_dnat | sed 's/:[0-9]*$//'; }
# fleet_port I: the external port the router maps to device I ("" if none).
fleet_port() { fleet_dnat | awk -v ip="$(fleet_ip "$1")" '$2 == ip {print $1; exit}'; }
# fleet_mapped: how many devices the router maps a port to.
fleet_mapped() {
    local ips
    ips=$(fleet_dnat | awk '{print $2}' | sort -u)
    local i n=0
    for ((i = 1; i <= fleet_n; i++)); do
        grep -qxF "$(fleet_ip "$i")" <<<"$ips" && n=$((n + 1))
    done
    echo "$n"
}
fleet_all_mapped() { [ "$(fleet_mapped)" = "$fleet_n" ]; }

# fleet_wait_all_mapped SECONDS [SINCE]: until every device is mapped, at
# most SECONDS after SINCE (default FLEET_T0); FLEET_ELAPSED: seconds from
# SINCE until then (or the bound, when not all were mapped); FLEET_LAST:
# seconds from SINCE until the mapped count last rose ("-" if it never did).
fleet_wait_all_mapped() {
    local limit=$1 since=${2:-$FLEET_T0} now count last_count=0
    FLEET_LAST=-
    while :; do
        count=$(fleet_mapped)
        now=$(now_s)
        if [ "$count" -gt "$last_count" ]; then
            FLEET_LAST=$(awk -v a="$since" -v b="$now" 'BEGIN {printf "%.1f", b - a}')
        fi
        last_count=$count
        if [ "$count" = "$fleet_n" ]; then
            FLEET_ELAPSED=$(awk -v a="$since" -v b="$now" 'BEGIN {printf "%.1f", b - a}')
            return 0
        fi
        if awk -v a="$since" -v b="$now" -v l="$limit" 'BEGIN {exit !(b - a >= l)}'; then
            FLEET_ELAPSED=$limit
            return 1
        fi
        sleep 0.2
    done
}

# fleet_judge FROM TO: miniupnpd's stamped log between two moments, per
# device: "IP http=N search=N e718=N foreign_delete=N" lines, then
# "all http=N peak=N e718=N foreign_delete=N" (peak: the most HTTP requests
# in one second). A foreign delete is a DeletePortMapping from one host
# for a port the router maps to another.
fleet_judge() {
    awk -v from="$1" -v to="$2" '
        / version [0-9.]* starting/ { delete owner }
        / redirecting port [0-9]+ to / {
            p = $0; sub(/.* redirecting port /, "", p); split(p, a, /[ :]/); owner[a[1]] = a[3]
        }
        / updating existing port mapping [0-9]+ / {
            p = $0; sub(/.* updating existing port mapping /, "", p); split(p, a, / /)
            q = $0; sub(/.*=> /, "", q); sub(/:.*/, "", q); owner[a[1]] = q
        }
        $1 < from || $1 > to { next }
        / HTTP REQUEST from / {
            c = $0; sub(/.*HTTP REQUEST from \[::ffff:/, "", c); sub(/\].*/, "", c)
            client = c; http[c]++; all++
            sec = int($1); per[sec]++; if (per[sec] > peak) peak = per[sec]
        }
        / SSDP M-SEARCH from / {
            c = $0; sub(/.*SSDP M-SEARCH from /, "", c); sub(/:.*/, "", c); search[c]++
        }
        / Returning UPnPError 718/ { e718[client]++; all718++ }
        / DeletePortMapping: external port: / {
            p = $0; sub(/.*external port: /, "", p); sub(/,.*/, "", p)
            if ((p in owner) && owner[p] != client) { foreign[client]++; allforeign++ }
        }
        END {
            for (c in http) seen[c] = 1
            for (c in search) seen[c] = 1
            for (c in seen)
                printf "%s http=%d search=%d e718=%d foreign_delete=%d\n", c, http[c], search[c], e718[c], foreign[c]
            printf "all http=%d peak=%d e718=%d foreign_delete=%d\n", all, peak, all718, allforeign
        }' "$NT_MINIUPNPD_STAMPED" | sort -V
}
# fleet_judge_field LINES KEY [IP]: the value of KEY on the line of IP (default "all").
fleet_judge_field() {
    awk -v who="${3:-all}" -v key="$2" '$1 == who { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' <<<"$1"
}
# fleet_max_http LINES: the most HTTP requests any one device sent.
fleet_max_http() {
    local i ip m=0 v
    for ((i = 1; i <= fleet_n; i++)); do
        ip=$(fleet_ip "$i")
        v=$(fleet_judge_field "$1" http "$ip")
        [ -n "$v" ] && [ "$v" -gt "$m" ] && m=$v
    done
    echo "$m"
}

# fleet_report NAME LINES ELAPSED [BOUND]: the figures of one phase, one
# line, for the log and for scripts/bench ($NT_BENCH_OUT/fleet.tsv when
# set): phase, devices, devices mapped, seconds until all were mapped (the
# wait's bound when not all were), seconds until the last device that was
# mapped was (FLEET_LAST), HTTP requests per device (mean, most),
# M-SEARCH datagrams per device (mean), 718 refusals, peak HTTP requests a
# second, foreign deletes, the phase's bound in seconds.
fleet_report() {
    local name=$1 lines=$2 elapsed=$3 bound=${4:--} all searches mean smean mapped
    all=$(fleet_judge_field "$lines" http)
    searches=$(awk '$1 != "all" { for (i = 2; i <= NF; i++) if ($i ~ /^search=/) { sub(/search=/, "", $i); s += $i } } END { print s + 0 }' <<<"$lines")
    mean=$(awk -v a="${all:-0}" -v n="$fleet_n" 'BEGIN {printf "%.1f", a / n}')
    smean=$(awk -v a="$searches" -v n="$fleet_n" 'BEGIN {printf "%.1f", a / n}')
    mapped=$(fleet_mapped)
    FLEET_LINE=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "$name" "$fleet_n" "$mapped" "$elapsed" "${FLEET_LAST:--}" "$mean" \
        "$(fleet_max_http "$lines")" "$smean" "$(fleet_judge_field "$lines" e718)" \
        "$(fleet_judge_field "$lines" peak)" "$(fleet_judge_field "$lines" foreign_delete)" "$bound")
    nt_say "fleet $name: N=$fleet_n, $mapped mapped, all mapped after ${elapsed} s (bound ${bound} s), the last one mapped after ${FLEET_LAST:--} s, HTTP requests per device ${mean} (most $(fleet_max_http "$lines")), M-SEARCH per device ${smean}, 718 refusals $(fleet_judge_field "$lines" e718), peak $(fleet_judge_field "$lines" peak) requests/s, foreign deletes $(fleet_judge_field "$lines" foreign_delete)"
    [ -z "${NT_BENCH_OUT:-}" ] || printf '%s\n' "$FLEET_LINE" >>"$NT_BENCH_OUT/fleet.tsv"
}

# fleet_expect_distinct: every device's port is its own and in the range.
fleet_expect_distinct() {
    local ports
    ports=$(fleet_dnat | awk '{print $1}')
    expect --show fleet_dnat "one DNAT rule per device ($fleet_n)" [ "$(grep -c . <<<"$ports")" = "$fleet_n" ]
    expect --show fleet_dnat "no port mapped twice" [ -z "$(sort <<<"$ports" | uniq -d)" ]
    expect --show fleet_dnat "every port in $FLEET_RANGE_MIN-$FLEET_RANGE_MAX" \
        [ -z "$(awk -v lo="$FLEET_RANGE_MIN" -v hi="$FLEET_RANGE_MAX" '$1 < lo || $1 > hi' <<<"$ports")" ]
}

# fleet_stop: every host gets SIGTERM at once; each must exit 0 within
# NT_WAIT, and its bus and capture end with it.
fleet_stop() {
    local i pid
    for ((i = 1; i <= fleet_n; i++)); do
        kill -TERM "${fleet_host_pids[$i]}" 2>/dev/null
    done
    for ((i = 1; i <= fleet_n; i++)); do
        pid=${fleet_host_pids[$i]}
        nt_wait_gone "$pid" "$NT_WAIT" || { nt_fail "device $i's host did not stop"; kill -KILL "$pid"; }
    done
    for ((i = 1; i <= fleet_n; i++)); do
        nt_wait_gone "${fleet_launchers[$i]}" "$NT_WAIT" || nt_fail "device $i's bus did not end"
        wait "${fleet_launchers[$i]}" 2>/dev/null || nt_fail "device $i's bus or capture ended with an error"
    done
    fleet_host_pids=()
}

# fleet_dump: each device's log after a failure (the end of it).
fleet_dump() {
    local i
    for ((i = 1; i <= fleet_n; i++)); do
        nt_say "--- device $i ($(fleet_ip "$i"), $(fleet_id "$i")): the end of its syslog"
        tail -n 15 "$(fleet_dir "$i")/syslog.txt" >&2 2>/dev/null
    done
}
nt_dump() {
    [ -n "${NT_NO_DUMP:-}" ] && return 0
    fleet_dump
    nt_say "--- miniupnpd's log, without the pinhole lines, its end"
    grep -v "is not a IGD pinhole" "$NT_MINIUPNPD_STAMPED" | tail -n 60 >&2
}

# fleet_serial_list N: N serial numbers of one product line (ids zarn7001...).
fleet_serial_list() {
    local i
    for ((i = 1; i <= $1; i++)); do echo "AABBCC$((7000 + i))"; done
}

# fleet_settle: until the router has had no HTTP request for 3 s (30 s at
# most): what follows starts from a fleet at rest.
fleet_settle() {
    local t0 last now
    t0=$(now_s)
    while :; do
        now=$(now_s)
        last=$(grep ' HTTP REQUEST from ' "$NT_MINIUPNPD_STAMPED" | tail -n 1 | cut -d' ' -f1)
        awk -v l="${last:-0}" -v n="$now" 'BEGIN {exit !(n - l >= 3)}' && return 0
        awk -v a="$t0" -v n="$now" 'BEGIN {exit !(n - a >= 30)}' && { nt_say "the fleet did not settle within 30 s"; return 0; }
        sleep 0.5
    done
}

# fleet_expect_stores: each device's store holds the port the router maps to it.
fleet_expect_stores() {
    local i port stored
    for ((i = 1; i <= fleet_n; i++)); do
        port=$(fleet_port "$i")
        stored=$(MELTOR_STORE=$(fleet_dir "$i")/params "$(nt_bin meltor-param)" get System.AlternateBoaPort 2>/dev/null) || true
        expect "device $i ($(fleet_id "$i")): its store holds its mapped port ${port:-(none)}" \
            [ "${port:-none}" = "$stored" ]
    done
}

# fleet_expect_no_host_call: no device's host refreshed or reloaded on its
# own (the hosts run with --refresh 0 and get no signal).
fleet_expect_no_host_call() {
    local calls
    calls=$(cat "$NT_WORK"/fleet/*/syslog.txt | grep -cE '^<6> host: (refresh|reload) \((period|SIGUSR1|SIGHUP)\)') || true
    expect_eq "host calls" "${calls:-0}" 0
}

# fleet_start_phase: miniupnpd up and $n devices (fleet_serial_list) powered on
# together; the figures of the start; the end of the test unless all were
# mapped within 60 s (what follows needs them all).
fleet_start_phase() {
    local rc=0
    mgw_start
    mapfile -t serials < <(fleet_serial_list "$n")
    fleet_prepare "${serials[@]}"
    fleet_go
    fleet_wait_all_mapped 60 || rc=1
    fleet_report start "$(fleet_judge "$FLEET_T0" "$(now_s)")" "$FLEET_ELAPSED" 60
    [ $rc = 0 ] || nt_die "$(fleet_mapped) of $n devices mapped within 60 s of the common start"
    fleet_settle
}

# fleet_power_cut SECONDS: the router loses power (miniupnpd killed, its
# leases and rules gone), stays dark SECONDS and starts again; FLEET_CUT
# and FLEET_UP are the moments of the cut and of its answering again.
fleet_power_cut() {
    FLEET_CUT=$(now_s)
    "$mgw" crash || nt_die "miniupnpd did not crash"
    mgw_pid=""
    if [ "$1" != 0 ]; then
        nt_say "the router is dark for $1 s"
        sleep "$1"
    fi
    mgw_start
    FLEET_UP=$(now_s)
}
