# SPDX-License-Identifier: BSD-3-Clause
# Two devices whose ids are prefixes of each other (serials of two lengths:
# zarn10031 and zarn1003). The longer one is mapped first; the shorter one
# sets up beside it, and again after a restart of its host: neither ever
# asks to delete the other's mapping, and both stay mapped, each on its own
# port with its own description.
# shellcheck source=../fleet-lib.sh
. "$NT_ROOT/tests/e2e/miniupnpd/fleet-lib.sh"
mgw_start
fleet_prepare AABBCC10031
fleet_go
fleet_wait_all_mapped 60 || nt_die "zarn10031 not mapped within 60 s"
fleet_prepare AABBCC1003
fleet_wait_all_mapped 60 "$(now_s)" || nt_fail "not both mapped within 60 s of the second's start"
fleet_settle
fleet_restart 2
fleet_wait_all_mapped 60 "$(now_s)" || nt_fail "not both mapped within 60 s of the second's restart"
fleet_settle
lines=$(fleet_judge "$FLEET_T0" "$(now_s)")
fleet_report prefix "$lines" "-"
expect "zarn1003 never asked to delete zarn10031's mapping" \
    [ "$(fleet_judge_field "$lines" foreign_delete "$(fleet_ip 2)")" -eq 0 ]
expect_eq "deletes of another device's mapping" "$(fleet_judge_field "$lines" foreign_delete)" 0
fleet_expect_distinct
for i in 1 2; do
    port=$(fleet_port "$i")
    expect --show 'mgw_mappings' "$(fleet_id "$i")'s mapping on $port with its own description" \
        grep -qxF "TCP $port $(fleet_ip "$i"):$port $(fleet_id "$i") ($(fleet_ip "$i"):$port) $port TCP" <<<"$(mgw_mappings)"
done
fleet_expect_stores
fleet_stop
