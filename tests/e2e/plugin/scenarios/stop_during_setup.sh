# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# SIGTERM while the worker is inside a slow setup (the add takes 3 s): the
# host stops and exits cleanly, and no mapping is left on the gateway.
meltor_set System.AlternateBoaPort 31234
gw_start
gw misbehave AddPortMapping slow:3000 >/dev/null
host_start --refresh 0
gw_wait_request AddPortMapping 1
host_stop
expect --show 'gw_mappings' "no mapping left" nt_until "$NT_WAIT" gw_has_no_mapping
expect_eq "sink after stop" "$(bus_status | cut -d' ' -f1)" false
