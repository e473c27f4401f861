# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# SIGTERM while the worker waits for a slow description: clean exit, and
# nothing is mapped.
gw_start
gw misbehave description slow:3000 >/dev/null
host_start --refresh 0
gw_wait_request GET 1
# The host's exit is the fence: the slow description comes to no one.
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
