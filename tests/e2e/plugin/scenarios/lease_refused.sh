# SPDX-License-Identifier: BSD-3-Clause
# A router that takes only timed leases refuses the permanent one (402 or
# 501): the same add goes once more with a week's lease, the mapping keeps
# that lease, and the host's refresh re-adds it with the same lease. When
# the timed add is refused too, or the refusal is 725
# (OnlyPermanentLeasesSupported), the add is refused as before.
meltor_set System.AlternateBoaPort ""
gw_start
leases() { gw_requests AddPortMapping | jq -r '.args[7][1]' | tr '\n' ' '; }
for code in 402 501; do
    mark=$(nt_log_lines)
    gw clear-requests >/dev/null
    gw refuse-permanent "$code" >/dev/null
    host_start --refresh 0
    wait_active PORT
    expect_eq "$code: retry said" "$(nt_log_count_since "$mark" 6 "Permanent lease refused ($code), adding with a lease of 604800 s")" 1
    expect_eq "$code: leases asked" "$(leases)" "0 604800 "
    expect_eq "$code: lease on the gateway" "$(gw mappings | jq -r '.[0].leaseDuration')" 604800
    expect_eq "$code: sink" "$(bus_status)" "true 198.19.0.7"
    expect_eq "$code: not refused" "$(nt_log_count_since "$mark" 4 "Failed to set up portmapping!")" 0
    host_signal USR1
    expect_eq "$code: the refresh re-adds with the week's lease" "$(leases)" "0 604800 604800 "
    expect_eq "$code: still mapped" "$(gw_mappings)" "TCP $PORT $NT_DEV_IP:$PORT $(our_description "$PORT")"
    host_stop
    expect_eq "$code: gateway after stop" "$(gw_mappings)" ""
done
gw refuse-permanent off >/dev/null

# Both leases refused: two adds, then the refused path.
mark=$(nt_log_lines)
gw clear-requests >/dev/null
gw fail-add 402 >/dev/null
host_start --refresh 0
wait_log_since "$mark" 4 "Failed to set up portmapping!"
expect_eq "402 for both: leases asked" "$(leases)" "0 604800 "
expect_eq "402 for both: sink" "$(bus_status | cut -d' ' -f1)" false
host_stop

# 725 is no refusal of the permanent lease: no timed retry.
mark=$(nt_log_lines)
gw clear-requests >/dev/null
gw fail-add 725 >/dev/null
host_start --refresh 0
wait_log_since "$mark" 4 "Failed to set up portmapping!"
expect_eq "725: leases asked" "$(leases)" "0 "
expect_log 6 "Permanent lease refused (725), adding with a lease of 604800 s" 0
host_stop
