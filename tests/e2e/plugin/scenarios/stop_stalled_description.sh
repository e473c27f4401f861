# SPDX-License-Identifier: BSD-3-Clause
# The gateway accepts the description request and never answers. The
# download is the plug-in's own and asks for the stop while it waits, so
# SIGTERM makes the host exit at once, not after the exchange's 30 s, and
# nothing is left mapped.
gw_start
gw misbehave description stall >/dev/null
host_start --refresh 0
gw_wait_request GET 1
host_stop_within 5
expect_log 6 "Port-mapping setup abandoned: the traversal is stopping"
expect_eq "gateway after exit" "$(gw_mappings)" ""
expect_eq "adds" "$(gw_request_count AddPortMapping)" 0
expect_eq "sink after exit" "$(bus_status | cut -d' ' -f1)" false
