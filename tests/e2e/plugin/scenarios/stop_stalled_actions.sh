# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Every SOAP action of the gateway stalls (read, never answered) from the
# first one on, while the worker is still setting up. SIGTERM makes the host
# exit within one pupnp exchange (30 s, plus a margin): the worker gives up
# between its exchanges instead of going on through the listing and the
# add, and stop does not wait for it. Nothing is left mapped.
gw_start
gw misbehave '*' stall >/dev/null
host_start --refresh 0
gw_wait_request GetExternalIPAddress 1
host_stop_within 40
expect_log 6 "Port-mapping setup abandoned: the traversal is stopping"
expect_eq "gateway after exit" "$(gw_mappings)" ""
expect_eq "sink after exit" "$(bus_status | cut -d' ' -f1)" false
