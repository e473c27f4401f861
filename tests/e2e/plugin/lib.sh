# SPDX-License-Identifier: BSD-3-Clause
# Shared by the end-to-end scenarios and scripts/demo (bash, sourced).
#
# Runs inside the DEVICE namespace of tests/netns/netns-run, with /dev/log
# served by tests/support/syslog-capture (NT_SYSLOG_FILE). Everything
# started here is recorded and ended by nt_cleanup, by PID.
#
#   +---------------------------------------+      +-------------------------+
#   | DEVICE netns (private mount ns)       | veth | GATEWAY netns           |
#   |  upnp-host + libnat_traversal.so      |------|  fake-gateway           |
#   |  private-bus: dbus + device-services  |      |  198.18.0.1 (router)    |
#   |  /dev/log -> syslog-sink -> syslog.txt|      |                         |
#   |  MELTOR_STORE=$NT_WORK/params         |      |                         |
#   +---------------------------------------+      +-------------------------+

NT_ROOT=${NT_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
NT_BUILD=${NT_BUILD:-$NT_ROOT/build/normal}
NT_WORK=${NT_WORK:?NT_WORK must name the run directory}
NT_SYSLOG_FILE=${NT_SYSLOG_FILE:-$NT_WORK/syslog.txt}
# Upper bound of every wait, in seconds.
NT_WAIT=${NT_WAIT:-20}
NT_EXTRA_BIN_DIRS=${NT_EXTRA_BIN_DIRS:-}

# shellcheck source=../../support/testlib.sh
. "$NT_ROOT/tests/support/testlib.sh"

nt_pids=()
host_pid=""
gw_pid=""
bus_pid=""
bus_holder=""

# nt_bin NAME: the built program NAME.
nt_bin() {
    local p d
    for d in ${NT_EXTRA_BIN_DIRS//:/ }; do
        p=$(find "$d" -name "$1" -type f -perm -u+x -print -quit 2>/dev/null)
        [ -n "$p" ] && { echo "$p"; return 0; }
    done
    for p in "$NT_BUILD/host/$1" "$NT_BUILD/meltor/$1" "$NT_BUILD/devicebus/$1" "$NT_BUILD/tools/$1" \
             "$NT_BUILD/tests/e2e/plugin/$1" "$NT_BUILD/tests/fixtures/fake_gateway/$1"; do
        [ -x "$p" ] && { echo "$p"; return 0; }
    done
    # A cross build's programs in .target/ run only through their launchers.
    p=$(find "$NT_BUILD" -name .target -prune -o -name "$1" -type f -perm -u+x -print -quit 2>/dev/null)
    [ -n "$p" ] && { echo "$p"; return 0; }
    nt_die "no $1 in $NT_BUILD (build first)"
}

nt_dump() {
    [ -n "${NT_NO_DUMP:-}" ] && return 0
    nt_say "--- syslog ($NT_SYSLOG_FILE) ---"
    cat "$NT_SYSLOG_FILE" >&2 2>/dev/null
    local f
    for f in "$NT_WORK"/*.log; do
        [ -s "$f" ] || continue
        nt_say "--- $f ---"
        tail -n 40 "$f" >&2
    done
}

# Ends everything this run started, newest first, and returns the verdict.
nt_cleanup() {
    local status=$? p i
    trap - EXIT
    set +e
    trap - ERR
    # The host first, while the gateway still answers its stop.
    if [ -n "$host_pid" ]; then
        kill -TERM "$host_pid" 2>/dev/null
        nt_wait_gone "$host_pid" 10 || kill -KILL "$host_pid" 2>/dev/null
    fi
    for ((i = ${#nt_pids[@]} - 1; i >= 0; i--)); do
        p=${nt_pids[$i]}
        kill -TERM "$p" 2>/dev/null
    done
    for p in "${nt_pids[@]}"; do
        nt_wait_gone "$p" 5 || kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    if [ "$status" = 0 ] && [ "$nt_failures" != 0 ]; then
        status=1
    fi
    [ "$status" = 0 ] || [ "$status" = 77 ] || nt_dump
    exit "$status"
}

nt_begin() {
    trap nt_cleanup EXIT
    set -E
    trap 'nt_say "FATAL: line $LINENO: \"$BASH_COMMAND\" failed"' ERR
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # pupnp also binds the interface's IPv6 address: one still under
    # duplicate address detection makes UpnpInit2 fail (-203).
    echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 2>/dev/null || true
    echo 1 >/proc/sys/net/ipv6/conf/"$NT_DEV_IF"/disable_ipv6 2>/dev/null || true
    $NT_GW_EXEC sh -c "echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 >/proc/sys/net/ipv6/conf/$NT_GW_IF/disable_ipv6" 2>/dev/null || true
    export MELTOR_STORE=$NT_WORK/params
    : >"$MELTOR_STORE"
}

# nt_wait_gone PID SECONDS: until PID has ended (a zombie child counts as
# ended; the caller reaps it with wait to learn its status).
nt_wait_gone() {
    local i=0 n=$(($2 * 20))
    while kill -0 "$1" 2>/dev/null; do
        [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ] && return 0
        i=$((i + 1))
        [ $i -ge $n ] && return 1
        sleep 0.05
    done
    return 0
}

# nt_until SECONDS CMD...: polls CMD until it succeeds; 1 on time-out.
nt_until() {
    local limit=$1 i=0; shift
    local n=$((limit * 20))
    until "$@"; do
        i=$((i + 1))
        [ $i -ge $n ] && return 1
        sleep 0.05
    done
}

# ---------------------------------------------------------------- syslog

# Exact "<priority> message" lines of the capture.
nt_log_count() {
    local n
    n=$(grep -cxF -- "<$1> $2" "$NT_SYSLOG_FILE" 2>/dev/null) || true
    echo "${n:-0}"
}
nt_log_has() { [ "$(nt_log_count "$1" "$2")" -ge "${3:-1}" ]; }
# Lines matching an extended regex over the whole "<p> message" line.
nt_log_grep() { grep -E -- "$1" "$NT_SYSLOG_FILE" 2>/dev/null; }
nt_log_grep_count() {
    local n
    n=$(grep -cE -- "$1" "$NT_SYSLOG_FILE" 2>/dev/null) || true
    echo "${n:-0}"
}
nt_log_lines() { wc -l <"$NT_SYSLOG_FILE" 2>/dev/null || echo 0; }
# Lines after line number N (a mark taken with nt_log_lines).
nt_log_since() { tail -n +"$(($1 + 1))" "$NT_SYSLOG_FILE"; }
nt_log_has_since() { nt_log_since "$1" | grep -qxF -- "<$2> $3"; }
nt_log_count_since() {
    local n
    n=$(nt_log_since "$1" | grep -cxF -- "<$2> $3") || true
    echo "${n:-0}"
}

# wait_log PRIO TEXT [COUNT]: until the exact line was logged COUNT times.
wait_log() {
    nt_until "$NT_WAIT" nt_log_has "$1" "$2" "${3:-1}" ||
        nt_die "timed out waiting for \"<$1> $2\" (x${3:-1})"
}
# wait_log_since MARK PRIO TEXT
wait_log_since() {
    nt_until "$NT_WAIT" nt_log_has_since "$1" "$2" "$3" ||
        nt_die "timed out waiting for \"<$2> $3\" after line $1"
}
wait_log_re() {
    nt_until "$NT_WAIT" nt_log_grep "$1" >/dev/null ||
        nt_die "timed out waiting for a line matching /$1/"
}

# The fake gateway's WAN address (198.19.0.7) lies in a benchmarking block:
# the plug-in rightly says it is not public, once per run.
NT_WAN_VERDICT="<4> External IP address 198.19.0.7 is not a public address: benchmarking (198.18.0.0/15)"
# warnings_since MARK: the priority-4 lines after MARK but that verdict.
warnings_since() { nt_log_since "$1" | grep '^<4> ' | grep -vxF "$NT_WAN_VERDICT" || true; }

# expect_log PRIO TEXT [COUNT]: exactly COUNT (default 1) such lines.
expect_log() {
    local want=${3:-1} got
    got=$(nt_log_count "$1" "$2")
    expect "logged <$1> $2 (x$want)" [ "$got" = "$want" ]
}
expect_no_log_re() {
    local hits
    hits=$(nt_log_grep "$1") || true
    expect "nothing matches /$1/" [ -z "$hits" ]
}

# ------------------------------------------------------------ the host

# nt_plugin: the built plug-in (upnp-host's own default is the installed one).
nt_plugin() {
    local p=$NT_BUILD/libnat_traversal.so
    [ -e "$p" ] || nt_die "no $p (build first)"
    echo "$p"
}

# host_start [upnp-host options]: starts upnp-host with the built plug-in
# (a --plugin among the options comes later and wins) and waits until init
# and start have run.
host_start() {
    local mark plugin
    plugin=$(nt_plugin) || exit 1
    mark=$(nt_log_lines)
    "$(nt_bin upnp-host)" --interface "$NT_DEV_IF" --plugin "$plugin" "$@" \
        >>"$NT_WORK/host.log" 2>&1 </dev/null &
    host_pid=$!
    nt_pids+=("$host_pid")
    nt_until "$NT_WAIT" nt_log_has_since "$mark" 6 "host: plug-in started" ||
        nt_die "upnp-host did not start"
}

# host_signal SIG: sends SIG and waits until the host has handled it.
host_signal() {
    local mark done_line
    mark=$(nt_log_lines)
    case $1 in
        USR1) done_line="host: refresh done" ;;
        HUP|ALRM) done_line="host: reload done" ;;
        *) nt_die "host_signal: $1" ;;
    esac
    kill -"$1" "$host_pid"
    nt_until "$NT_WAIT" nt_log_has_since "$mark" 6 "$done_line" ||
        nt_die "upnp-host did not handle SIG$1"
}

# host_stop: SIGTERM, then waits for a clean exit 0.
host_stop() {
    local rc=0
    [ -n "$host_pid" ] || return 0
    kill -TERM "$host_pid" 2>/dev/null
    if ! nt_wait_gone "$host_pid" "$NT_WAIT"; then
        nt_fail "upnp-host did not stop in ${NT_WAIT}s"
        kill -KILL "$host_pid"
    fi
    wait "$host_pid" 2>/dev/null || rc=$?
    host_pid=""
    [ "$rc" = 0 ] || nt_fail "upnp-host exited $rc"
    return 0
}

# host_stop_within SECONDS: SIGTERM, then how long the host takes to exit
# (STOP_SECONDS, whole seconds); a failure past SECONDS (then SIGKILL) or
# for an exit status other than 0.
host_stop_within() {
    local rc=0 t0 t1
    [ -n "$host_pid" ] || return 0
    t0=$(date +%s%N)
    kill -TERM "$host_pid" 2>/dev/null
    # By the clock: each poll of nt_wait_gone costs more than its nap.
    until nt_wait_gone "$host_pid" 0; do
        t1=$(date +%s%N)
        if [ $((t1 - t0)) -ge $(($1 * 1000000000)) ]; then
            nt_fail "upnp-host did not exit within $1 s of SIGTERM"
            kill -KILL "$host_pid"
            break
        fi
        sleep 0.1
    done
    wait "$host_pid" 2>/dev/null || rc=$?
    t1=$(date +%s%N)
    host_pid=""
    STOP_SECONDS=$(((t1 - t0) / 1000000000))
    [ "$rc" = 0 ] || nt_fail "upnp-host exited $rc"
    nt_say "upnp-host exited ${STOP_SECONDS} s after SIGTERM"
}

# ------------------------------------------------------- parameter store
meltor_get() { "$(nt_bin meltor-param)" get "$1" 2>/dev/null; }
meltor_set() { "$(nt_bin meltor-param)" set "$@" >/dev/null; }

# ------------------------------------------------------------ the bus
# device-services' status sink and call record (tests/support/private-bus).
nt_busctl() { busctl --system --no-pager "$@"; }
# bus_status: "ACTIVE IP" as the status sink holds them, e.g. "true 198.19.0.7".
bus_status() {
    local a ip
    a=$(nt_busctl get-property com.zarn.UPnP.Internal /com/zarn/UPnP/Internal \
        com.zarn.UPnP.Internal.Status Active | awk '{print $2}')
    ip=$(nt_busctl get-property com.zarn.UPnP.Internal /com/zarn/UPnP/Internal \
        com.zarn.UPnP.Internal.Status ExternalIPAddress | sed 's/^s "\(.*\)"$/\1/')
    echo "$a $ip"
}
bus_status_is() { [ "$(bus_status)" = "$1" ]; }
# bus_calls: one "MEMBER ARGS" line per recorded call to the status sink.
bus_calls() {
    nt_busctl --json=short get-property com.zarn.DeviceServices /com/zarn/DeviceServices \
        com.zarn.DeviceServices Calls |
        jq -r '.data[] | select(.[1] == "com.zarn.UPnP.Internal.NATTraversal") | "\(.[2]) \(.[3])"'
}
bus_clear_calls() {
    nt_busctl call com.zarn.DeviceServices /com/zarn/DeviceServices com.zarn.DeviceServices ClearCalls
}
# bus_config JSON: device-services answers from JSON from now on.
bus_config() {
    printf '%s\n' "$1" >"$NT_WORK/devices.json"
    nt_busctl call com.zarn.DeviceServices /com/zarn/DeviceServices com.zarn.DeviceServices Reload ||
        nt_die "device-services refused the configuration"
}
# bus_default_config [ENABLED [MIN MAX [ROUTER]]]: the configuration the runs start from.
bus_default_config() {
    printf '{"upnp": {"Enabled": %s, "Router": "%s", "PortRange": [%s, %s], "ExternalIPAddress": ""},\n "deviceInfo": {"SerialNumber": "%s"}}\n' \
        "${1:-true}" "${4:-$NT_GW_IP}" "${2:-30000}" "${3:-30999}" "$NT_SERIAL"
}
NT_SERIAL=${NT_SERIAL:-AABBCC654321}
# The device identifier the plug-in forms: its serial from the 7th character.
NT_DEVICE_ID=zarn${NT_SERIAL:6}

# ------------------------------------------------------- the fake gateway

# gw_start [fake-gateway options]: starts the router in the gateway
# namespace and waits for its readiness line.
gw_start() { gw_start_as gw "$NT_GW_IP" "$@"; gw_pid=$GW_LAST_PID; GW_LOCATION=$GW_LAST_LOCATION; }
# gw_start_as NAME IP [options]: another device in the gateway namespace
# (IP is added to its interface); "gw_at NAME CMD" talks to it.
gw_start_as() {
    local name=$1 ip=$2 fg out; shift 2
    fg=$(nt_bin fake-gateway)
    out=$NT_WORK/$name.out
    : >"$out"
    if [ "$ip" != "$NT_GW_IP" ]; then
        $NT_GW_EXEC ip addr add "$ip/24" dev "$NT_GW_IF" || nt_die "cannot add $ip"
    fi
    $NT_GW_EXEC "$fg" --ip "$ip" --control "$NT_WORK/$name.sock" \
        --record "$NT_WORK/$name-requests.jsonl" "$@" >"$out" 2>"$NT_WORK/$name.log" </dev/null &
    GW_LAST_PID=$!
    nt_pids+=("$GW_LAST_PID")
    nt_until "$NT_WAIT" grep -q '^fake-gateway ready' "$out" || nt_die "fake-gateway $name did not start"
    GW_LAST_LOCATION=$(sed -n 's/^fake-gateway ready location=\([^ ]*\).*/\1/p' "$out")
}
# gw CMD...: one control command to the router; prints the answer's data (after "OK").
gw() { gw_at gw "$@"; }
gw_at() {
    local name=$1 a; shift
    a=$("$(nt_bin fake-gateway)" --send "$NT_WORK/$name.sock" "$@") || nt_die "gateway $name: $* -> $a"
    a=${a#OK}
    printf '%s\n' "${a# }"
}
# gw_mappings: "PROTO EXTPORT CLIENT:INTPORT DESCRIPTION" per mapping.
gw_mappings() {
    gw mappings | jq -r '.[] | "\(.protocol) \(.externalPort) \(.internalClient):\(.internalPort) \(.description)"'
}
gw_has_mapping() { [ -n "$(gw_mappings 2>/dev/null)" ]; }
gw_has_no_mapping() { [ -z "$(gw_mappings)" ]; }
# gw_requests ACTION: the recorded requests of that SOAP action or method, as JSON lines.
gw_requests() { gw dump-requests | jq -c --arg k "$1" '.[] | select(.action == $k or .method == $k)'; }
gw_request_count() { gw_requests "$1" | wc -l; }
# gw_wait_request ACTION N: until N such requests were recorded.
gw_wait_request() {
    "$(nt_bin fake-gateway)" --send "$NT_WORK/gw.sock" wait-request "$1" "$2" $((NT_WAIT * 1000)) >/dev/null ||
        nt_die "gateway got no $2x $1: $(gw dump-requests | jq -c '[.[] | .action // .method]')"
}

# Waits (bounded) until the gateway has had no new request for 2 s: the
# gateway's bye-bye goes out once per announced type, and each copy may
# restart the traversal, so the last setup is only known once all is quiet.
gw_wait_quiet() {
    last=-1 stable=0 waited=0
    while [ $waited -lt $((NT_WAIT * 2)) ]; do
        n=$(gw dump-requests | jq length)
        if [ "$n" = "$last" ]; then
            stable=$((stable + 1))
            [ $stable -ge 4 ] && return 0
        else
            stable=0 last=$n
        fi
        sleep 0.5; waited=$((waited + 1))
    done
    nt_die "gateway never went quiet"
}

# ------------------------------------------------------- the demo's view
status_published() {
    [ "$(bus_status 2>/dev/null | cut -d' ' -f1)" = true ] && [ -n "$(meltor_get System.AlternateBoaPort)" ]
}
show_state() {
    echo "    gateway mappings:"
    gw_mappings | sed 's/^/      /'
    [ -n "$(gw_mappings)" ] || echo "      (none)"
    echo "    status sink on the bus: Active ExternalIPAddress = $(bus_status)"
    echo "    parameter store: System.AlternateBoaPort = $(meltor_get System.AlternateBoaPort || echo '(unset)')"
}

# ------------------------------------------------------------ assertions
expect_eq() {
    expect "$1: $3" [ "$2" = "$3" ]
}
# wait_active VAR: until the gateway holds our mapping and the sink says
# active; then the variable named VAR holds the mapped external port.
wait_active() {
    local var=${1:?wait_active: name the variable for the port}
    nt_until "$NT_WAIT" status_published || nt_die "status never published"
    nt_until "$NT_WAIT" gw_has_mapping || nt_die "no mapping on the gateway"
    printf -v "$var" '%s' "$(gw mappings | jq -r --arg d "$NT_DEVICE_ID" '[.[] | select(.description | startswith($d + " "))][0].externalPort')"
}
# The description that marks this device's mapping of PORT.
our_description() { echo "$NT_DEVICE_ID ($NT_DEV_IP:$1) $1 TCP"; }
# gw_raw_notify SID VAR VALUE [SEQ]: a GENA NOTIFY (UPnP Device Architecture
# 1.0, 4.2) to our callback under SID, sent from the gateway namespace.
gw_raw_notify() {
    local cb
    cb=$(gw_sub_callback "$1") || exit 1
    raw_notify_at "$cb" "$@"
}
# gw_sub_callback SID: the callback URL the gateway holds for SID.
gw_sub_callback() {
    local cb
    cb=$(gw subscriptions | jq -r --arg s "$1" '.[] | select(.sid == $s) | .callback')
    [ -n "$cb" ] || nt_die "no subscription $1 on the gateway"
    printf '%s\n' "$cb"
}
# raw_notify_at CALLBACK SID VAR VALUE [SEQ]: the same NOTIFY to a callback
# noted earlier (the gateway forgets a subscription once it is cancelled).
raw_notify_at() {
    local body
    body="<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><$3>$4</$3></e:property></e:propertyset>"
    $NT_GW_EXEC curl -s -o /dev/null -w '%{http_code}' -X NOTIFY -H 'Content-Type: text/xml; charset="utf-8"' \
        -H 'NT: upnp:event' -H 'NTS: upnp:propchange' -H "SID: $2" -H "SEQ: ${5:-100}" \
        --data-binary "$body" --max-time 10 "$1"
}
# Sink calls after a mark taken with bus_mark.
bus_mark() { BUS_MARK=$(bus_calls | wc -l); }
bus_calls_since() { bus_calls | tail -n +"$((BUS_MARK + 1))"; }
# other_device NAME IP: another IGD in the gateway namespace, not the router.
other_device() {
    printf '{"udn": "uuid:0ther-%s-0000-0000-000000000000"}\n' "$1" >"$NT_WORK/$1-scenario.json"
    gw_start_as "$1" "$2" --scenario "$NT_WORK/$1-scenario.json"
}
# hosts_add IP NAME...: NAME resolves to IP from now on, for everything in
# this run: /etc/hosts is replaced, by a bind mount inside the run's private
# mount namespace, with a copy that has the line added (the machine's own
# file is never changed).
hosts_add() {
    local f=$NT_WORK/hosts
    if [ ! -e "$f" ]; then
        if [ -e /etc/hosts ]; then
            cat /etc/hosts >"$f"
            mount --bind "$f" /etc/hosts || nt_die "cannot bind-mount $f on /etc/hosts"
        else
            # A minimal root may have no /etc/hosts to mount over: give the
            # run a copy of /etc that has one (the mount stays private).
            cp -a /etc "$NT_WORK/etc" || nt_die "cannot copy /etc"
            : >"$NT_WORK/etc/hosts"
            ln -s "$NT_WORK/etc/hosts" "$f"
            mount --bind "$NT_WORK/etc" /etc || nt_die "cannot bind-mount a copy of /etc"
        fi
    fi
    printf '%s\n' "$*" >>"$f"
    # ahostsv4: an IPv6 lookup would wait for DNS, which the namespace lacks.
    getent ahostsv4 "$2" | grep -q "^$1 " || nt_die "$2 does not resolve to $1"
}
# impostor NAME IP HOST: a device at IP that answers every search at once
# with a LOCATION on HOST (a name, resolved to IP) and its own port.
impostor() {
    hosts_add "$2" "$3"
    printf '{"udn": "uuid:1mp0-%s-0000-0000-000000000000", "externalIP": "203.0.113.66"}\n' "$1" \
        >"$NT_WORK/$1-scenario.json"
    gw_start_as "$1" "$2" --scenario "$NT_WORK/$1-scenario.json" --location "http://$3:{port}/rootDesc.xml"
}
# gw_http_requests NAME: how many HTTP requests (not searches) device NAME got.
gw_http_requests() { gw_at "$1" dump-requests | jq '[.[] | select(.method != "M-SEARCH")] | length'; }
# ---------------------------------------------------------------- fences
# A check that something did NOT happen comes after a fence: something the
# test waits for that comes after the moment the unwanted thing would have
# shown. Fences used by the scenarios:
# - a NOTIFY's answer: pupnp answers only once our callback has returned;
# - a host entry's "host: ... done" line (host_signal): the entry is over;
# - the host's exit (host_stop): nothing of the plug-in can come later;
# - the ones below.

# udp_read_count: UDP datagrams the programs of this namespace have read
# (the kernel counts InDatagrams as a program reads them).
udp_read_count() { awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ {print $2}' /proc/net/snmp; }
udp_sent_in_gateway() { $NT_GW_EXEC awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ {print $5}' /proc/net/snmp; }
# fence_ssdp CMD...: runs CMD, which makes the gateway namespace send SSDP
# datagrams, and waits until pupnp has read as many as were sent meanwhile.
fence_ssdp() {
    local read0 sent0 sent
    read0=$(udp_read_count)
    sent0=$(udp_sent_in_gateway)
    "$@"
    sent=$(($(udp_sent_in_gateway) - sent0))
    [ "$sent" -gt 0 ] || nt_die "fence_ssdp: $* sent no datagram"
    nt_until "$NT_WAIT" udp_read_at_least $((read0 + sent)) ||
        nt_die "pupnp did not read the $sent datagram(s) of: $*"
}
udp_read_at_least() { [ "$(udp_read_count)" -ge "$1" ]; }
# notify_read PORT: a connection to PORT on this device whose request the
# device has read in full (nothing left in its receive queue).
notify_read() {
    ss -Htni state established "( sport = :$1 )" |
        awk '/^[0-9]/ {queued = $1; next} /bytes_received:/ && queued == 0 {ok = 1} END {exit !ok}'
}
# fence_notify_read CALLBACK: until a NOTIFY sent to CALLBACK has been read.
fence_notify_read() {
    local port
    port=$(printf '%s\n' "$1" | sed -n 's|^http://[^/:]*:\([0-9]*\)/.*|\1|p')
    [ -n "$port" ] || nt_die "no port in $1"
    nt_until "$NT_WAIT" notify_read "$port" || nt_die "no NOTIFY read on port $port"
}
# fence_subscription_gone CALLBACK SID: until pupnp no longer knows SID (a
# NOTIFY under it gets 412), sent with a variable the plug-in does not read.
fence_subscription_gone() {
    nt_until "$NT_WAIT" subscription_gone "$@" || nt_die "subscription $2 still known to pupnp"
}
subscription_gone() { [ "$(raw_notify_at "$1" "$2" PortMappingNumberOfEntries 1)" = 412 ]; }
# Lines after MARK that are not the host's own ("<p> host: ...").
plugin_log_since() { nt_log_since "$1" | grep -v -E '^<[0-9]> host: ' || true; }
# ------------------------------------------------------------ timings
# now_us: the real-time clock in microseconds, the clock of the gateway's
# record ("us").
now_us() { echo $(($(date +%s%N) / 1000)); }
# timed_refresh: SIGUSR1 and the wait for its end; REFRESH_MS: how long.
timed_refresh() {
    local t0
    t0=$(now_us)
    host_signal USR1
    REFRESH_MS=$((($(now_us) - t0) / 1000))
    nt_say "the refresh took ${REFRESH_MS} ms"
}
# timed_stop SECONDS: SIGTERM; STOP_DELETE_MS: from it to the stop's
# DeletePortMapping at the gateway; then the host's exit within SECONDS.
timed_stop() {
    local t0 n us
    n=$(gw_request_count DeletePortMapping)
    t0=$(now_us)
    kill -TERM "$host_pid"
    gw_wait_request DeletePortMapping $((n + 1))
    us=$(gw_requests DeletePortMapping | tail -n 1 | jq -r .us)
    STOP_DELETE_MS=$(((us - t0) / 1000))
    nt_say "the stop's delete reached the gateway ${STOP_DELETE_MS} ms after SIGTERM"
    host_stop_within "$1"
}
# new_subscribe_count: SUBSCRIBE requests for a new subscription (no SID).
new_subscribe_count() { gw_requests SUBSCRIBE | jq -s '[.[] | select(.sid == "")] | length'; }
