# SPDX-License-Identifier: BSD-3-Clause
# FLEET_N devices (default 10; 1 for one device alone), all mapped, and the
# router loses power and stays dark for FLEET_DARK seconds (default 90, as
# a slow reboot), then starts again empty: with no host call every device
# is mapped again within 30 s of the router answering.
# shellcheck source=../fleet-lib.sh
. "$NT_ROOT/tests/e2e/miniupnpd/fleet-lib.sh"
n=${FLEET_N:-10}
dark=${FLEET_DARK:-90}
fleet_start_phase
fleet_power_cut "$dark"
fleet_wait_all_mapped 30 "$FLEET_UP" ||
    nt_fail "$(fleet_mapped) of $n devices mapped again within 30 s of the router answering after $dark s dark"
lines=$(fleet_judge "$FLEET_CUT" "$(now_s)")
fleet_report "dark-$dark" "$lines" "$FLEET_ELAPSED" 30
fleet_expect_distinct
fleet_expect_stores
fleet_expect_no_host_call
fleet_stop
