# SPDX-License-Identifier: BSD-3-Clause
# The fleet at scale: NT_BENCH_FLEET_N devices (default 50) with one port
# range behind one miniupnpd (tests/e2e/miniupnpd/fleet-lib.sh), judged by
# its stamped log and its rules. Phases: a common start, a power cut with
# an instant restart, and (NT_BENCH_FLEET_DARK seconds, default 90; 0 for
# none) a router dark that long. Each phase waits at most
# NT_BENCH_FLEET_CAP seconds (default 180) for all to be mapped and writes
# its line to fleet.tsv; a bound missed is a figure, not a failure here
# (the suite's fleet scenarios hold the bounds). Run by
# tests/e2e/plugin/run-scenario --gateway miniupnpd.
# shellcheck source=common.sh
. "$NT_ROOT/bench/figures/common.sh"
# shellcheck source=../../tests/e2e/miniupnpd/fleet-lib.sh
. "$NT_ROOT/tests/e2e/miniupnpd/fleet-lib.sh"
n=${NT_BENCH_FLEET_N:-50}
cap=${NT_BENCH_FLEET_CAP:-180}
dark=${NT_BENCH_FLEET_DARK:-90}
: >"$NT_BENCH_OUT/fleet.tsv"

# phase NAME SINCE BOUND: until all are mapped (at most cap seconds after
# SINCE), then the phase's line; the requests counted from FLEET_CUT.
phase() {
    fleet_wait_all_mapped "$cap" "$2" || true
    fleet_report "$1" "$(fleet_judge "$FLEET_CUT" "$(now_s)")" "$FLEET_ELAPSED" "$3"
    fleet_settle
}

mgw_start
mapfile -t serials < <(fleet_serial_list "$n")
fleet_prepare "${serials[@]}"
fleet_go
FLEET_CUT=$FLEET_T0
phase start "$FLEET_T0" 60
fleet_power_cut 0
phase restart "$FLEET_UP" 120
if [ "$dark" != 0 ]; then
    fleet_power_cut "$dark"
    phase "dark-$dark" "$FLEET_UP" 30
fi
fleet_stop
