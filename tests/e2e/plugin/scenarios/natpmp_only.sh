# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# A router with no IGD that serves NAT-PMP alone (fake-pcp: PCP refused
# with UNSUPP_VERSION) and grants 12 s: the plug-in maps there with NAT-PMP,
# publishes within 10 s of the host's start, renews at about half the
# lifetime with no host call, and its stop deletes the mapping (a request
# with lifetime 0).
$NT_GW_EXEC "$(nt_bin fake-pcp)" --address "$NT_GW_IP" --control "$NT_WORK/pcp.sock" \
    --record "$NT_WORK/pcp.rec" --mode natpmp --external 198.19.0.7 --lifetime 12 \
    >"$NT_WORK/pcp.out" 2>&1 </dev/null &
nt_pids+=("$!")
nt_until "$NT_WAIT" test -S "$NT_WORK/pcp.sock" || nt_die "fake-pcp did not start"
# NAT-PMP's TCP mapping requests: version 0, opcode 2.
natpmp_maps() { awk '$3 ~ /^0002/' "$NT_WORK/pcp.rec"; }
t0=$(date +%s%N)
host_start --refresh 0
nt_until 15 status_published || nt_die "not published"
elapsed=$((($(date +%s%N) - t0) / 1000000))
echo "published via NAT-PMP $elapsed ms after the host's start"
expect "published within 10 s of the host's start (was $elapsed ms)" [ "$elapsed" -le 10000 ]
port=$(meltor_get System.AlternateBoaPort)
expect_log 6 "Port mapping via NAT-PMP: 198.19.0.7:$port to $NT_DEV_IP:$port for 12 s"
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "the store names the protocol" "$(meltor_get System.NatTraversalProtocol)" NAT-PMP
expect_log 4 "${NT_WAN_VERDICT#<4> }"
maps=$(natpmp_maps | wc -l)
expect "renewed by itself within 6 s" nt_until 7 sh -c "[ \$(awk '\$3 ~ /^0002/' '$NT_WORK/pcp.rec' | wc -l) -gt $maps ]"
host_stop
expect_eq "the stop's delete: lifetime 0" "$(natpmp_maps | tail -n 1 | awk '{ print substr($3, 17) }')" 00000000
expect_eq "inactive after the stop" "$(bus_status | cut -d' ' -f1)" false
expect_eq "no protocol in the store after the stop" "$(meltor_get System.NatTraversalProtocol)" ""
