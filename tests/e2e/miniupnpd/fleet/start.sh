# SPDX-License-Identifier: BSD-3-Clause
# FLEET_N devices (default 10) with one port range power on in the same
# instant behind miniupnpd: every one is mapped within 60 s, each on a port
# of its own in the range, its store holding that port; nobody asks to
# delete another's mapping; the stop deletes every mapping.
# shellcheck source=../fleet-lib.sh
. "$NT_ROOT/tests/e2e/miniupnpd/fleet-lib.sh"
n=${FLEET_N:-10}
mgw_start
mapfile -t serials < <(fleet_serial_list "$n")
fleet_prepare "${serials[@]}"
fleet_go
fleet_wait_all_mapped 60 || nt_fail "$(fleet_mapped) of $n devices mapped within 60 s of the common start"
lines=$(fleet_judge "$FLEET_T0" "$(now_s)")
fleet_report start "$lines" "$FLEET_ELAPSED" 60
fleet_expect_distinct
fleet_expect_stores
expect_eq "deletes of another device's mapping" "$(fleet_judge_field "$lines" foreign_delete)" 0

t=$(now_s)
fleet_stop
lines=$(fleet_judge "$t" "$(now_s)")
expect --show fleet_dnat "the stops deleted every mapping" [ -z "$(fleet_dnat)" ]
expect_eq "deletes of another device's mapping in the stops" "$(fleet_judge_field "$lines" foreign_delete)" 0
