# SPDX-License-Identifier: BSD-3-Clause
# A router that caps every lease, and a host that never refreshes: the
# plug-in reads the lease back after its add and re-adds the mapping at
# about half of it by itself, so the mapping is never missing. 120 s
# leases over 10 minutes, scaled by ten for the suite (12 s over 60 s; the
# bound of 5 s missing becomes 0.5 s); NT_KEEPER_LEASE=120 runs it at the
# real scale.
lease=${NT_KEEPER_LEASE:-12}
span=$((lease * 5))
bound_ms=$((lease * 1000 / 24))
gw_start
gw lease-cap "$lease" >/dev/null
host_start --refresh 0
wait_active PORT
expect_eq "lease read back" "$(gw_request_count GetSpecificPortMappingEntry)" 1

now_ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(now_ms)
longest=0 gone_since=
while [ $(($(now_ms) - start)) -lt $((span * 1000)) ]; do
    if gw_has_mapping; then
        if [ -n "$gone_since" ]; then
            gap=$(($(now_ms) - gone_since))
            [ "$gap" -gt "$longest" ] && longest=$gap
            gone_since=
        fi
    elif [ -z "$gone_since" ]; then
        gone_since=$(now_ms)
    fi
    sleep 0.2
done
[ -n "$gone_since" ] && longest=$(($(now_ms) - gone_since))
echo "lease $lease s over $span s without a host call: longest missing $longest ms (bound $bound_ms ms)"
expect "mapping never missing longer than $bound_ms ms (was $longest)" [ "$longest" -le "$bound_ms" ]

# Each re-add came at 3/8 to 1/2 of the lease after the one before: the
# times the gateway saw them.
adds=$(gw_requests AddPortMapping | jq -r '.us')
expect "re-added at least $((span * 2 / lease - 1)) times (was $(($(echo "$adds" | wc -l) - 1)))" \
    [ "$(echo "$adds" | wc -l)" -ge $((span * 2 / lease)) ]
bad=$(echo "$adds" | awk -v lo=$((lease * 375 - 300)) -v hi=$((lease * 500 + 300)) \
    'NR > 1 { d = ($1 - prev) / 1000; if (d < lo || d > hi) print d } { prev = $1 }')
expect_eq "re-adds at about half the lease" "$bad" ""
expect_eq "re-adds are quiet" "$(nt_log_count 6 "Add port mapping: $(our_description "$PORT")")" 1
expect_eq "never published inactive" "$(bus_status)" "true 198.19.0.7"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
