# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# pupnp renews a subscription at the pace of the time-out the gateway
# grants: a grant outside 30 s to a day is given up at once (priority 4,
# naming it) with an UNSUBSCRIBE, and no SUBSCRIBE follows; the mapping is
# made and published all the same, and the subscription's events are no
# longer taken. A grant of 10 s or less makes pupnp renew at once, before
# the plug-in has its answer: those renewals end with the UNSUBSCRIBE.
elf_class=$(od -An -tu1 -j4 -N1 "$NT_BUILD/libnat_traversal.so" | tr -d ' ')
gw_start
# unsubscribed: the UNSUBSCRIBE came, or (a grant of 0 s, which the gateway
# lets expire at once) pupnp's renewal was refused first and pupnp dropped
# the subscription itself, so that there was nothing left to cancel.
unsubscribed() {
    [ "$(gw_request_count UNSUBSCRIBE)" = 1 ] ||
        [ -n "$(gw_requests SUBSCRIBE | jq -c 'select(.status == 412)')" ]
}
# subscribes_settled: the SUBSCRIBE count once it has stayed the same for 1 s.
subscribes_settled() {
    local n last=-1
    while n=$(gw_request_count SUBSCRIBE); [ "$n" != "$last" ]; do
        last=$n
        sleep 1
    done
    echo "$n"
}
# check_grant GRANT WINDOW SHOWN BURST: SHOWN is the time-out as the line
# names it (a regex); BURST, how many SUBSCRIBEs may come before the
# UNSUBSCRIBE takes effect; then none for WINDOW seconds.
check_grant() {
    local grant=$1 window=$2 shown=$3 burst=$4 sub cb sid mark n
    gw grant-timeout "$grant" >/dev/null
    gw clear-requests >/dev/null
    mark=$(nt_log_lines)
    host_start --refresh 0
    wait_active PORT
    nt_until "$NT_WAIT" unsubscribed || nt_fail "$grant: neither an UNSUBSCRIBE nor a refused renewal"
    n=$(subscribes_settled)
    expect --show "echo $n" "$grant: at most $burst SUBSCRIBE(s) before the UNSUBSCRIBE took effect" [ "$n" -le "$burst" ]
    sleep "$window"
    expect_eq "$grant: SUBSCRIBEs after another ${window} s" "$(gw_request_count SUBSCRIBE)" "$n"
    expect --show "gw_request_count UNSUBSCRIBE" "$grant: at most one UNSUBSCRIBE" [ "$(gw_request_count UNSUBSCRIBE)" -le 1 ]
    expect_eq "$grant: the line" "$(nt_log_since "$mark" | grep -cE "^<4> Subscription time-out $shown granted by the gateway is outside 30-86400 s: going on without events\$")" 1
    expect_eq "$grant: sink" "$(bus_status)" "true 198.19.0.7"
    # pupnp no longer knows the subscription: its events reach nobody.
    sub=$(gw_requests SUBSCRIBE | head -1)
    cb=$(printf '%s' "$sub" | jq -r .callback)
    sid=$(printf '%s' "$sub" | jq -r .grantedSid)
    expect_eq "$grant: NOTIFY on the given-up subscription" \
        "$(raw_notify_at "$cb" "$sid" ExternalIPAddress 198.19.0.99 1)" 412
    host_stop
    expect_eq "$grant: gateway after stop" "$(gw_mappings)" ""
}
# No pause at all, and one that ends before pupnp's renewal is due. How
# many renewals pupnp sends before the UNSUBSCRIBE takes effect is a race
# between their exchanges (one to four on an idle machine, more under
# load): bounded here far below a storm's, and none after it.
check_grant Second-0 15 "0 s" 50
check_grant Second-1 3 "1 s" 50
check_grant Second-29 3 "29 s" 1
check_grant Second-86401 3 "86401 s" 1
check_grant Second-infinite 3 infinite 1
# pupnp reads the number into an int: on a 64-bit device the years wrap to
# some other count, on a 32-bit one it refuses the answer.
if [ "$elf_class" = 2 ]; then
    check_grant Second-99999999999 3 "[0-9]+ s" 1
else
    gw grant-timeout Second-99999999999 >/dev/null
    gw clear-requests >/dev/null
    host_start --refresh 0
    wait_active PORT
    wait_log_re '^<4> Error in UpnpSubscribe: '
    expect_eq "years on a 32-bit device: SUBSCRIBEs" "$(gw_request_count SUBSCRIBE)" 1
    host_stop
fi

# Within the bounds the subscription is kept, and its events are taken.
gw grant-timeout Second-30 >/dev/null
gw clear-requests >/dev/null
host_start --refresh 0
wait_active PORT
gw notify ExternalIPAddress 198.19.0.66 >/dev/null
wait_log 6 "External IP address changed to 198.19.0.66"
expect_eq "kept: UNSUBSCRIBEs" "$(gw_request_count UNSUBSCRIBE)" 0
host_stop
