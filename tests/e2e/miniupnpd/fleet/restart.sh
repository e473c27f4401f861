# SPDX-License-Identifier: BSD-3-Clause
# FLEET_N devices (default 10), all mapped, and the router loses power
# (miniupnpd killed, its leases and rules gone) and starts again at once:
# with no host call every device is mapped again within 120 s of the
# restart, on a port of its own, with fewer than 10 requests each at the
# router from the power cut until all are back.
# shellcheck source=../fleet-lib.sh
. "$NT_ROOT/tests/e2e/miniupnpd/fleet-lib.sh"
n=${FLEET_N:-10}
fleet_start_phase
fleet_power_cut 0
fleet_wait_all_mapped 120 "$FLEET_UP" ||
    nt_fail "$(fleet_mapped) of $n devices mapped again within 120 s of the restart"
lines=$(fleet_judge "$FLEET_CUT" "$(now_s)")
fleet_report restart "$lines" "$FLEET_ELAPSED" 120
most=$(fleet_max_http "$lines")
expect "fewer than 10 requests per device in the recovery (most: $most)" [ "$most" -lt 10 ]
fleet_expect_distinct
fleet_expect_stores
fleet_expect_no_host_call
expect_eq "deletes of another device's mapping" "$(fleet_judge_field "$lines" foreign_delete)" 0
fleet_stop
