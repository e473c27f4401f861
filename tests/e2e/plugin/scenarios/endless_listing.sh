# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# A listing that never ends does not hold the plug-in for ever: the setup
# goes on to the add, refresh and stop still get their turn.
NT_WAIT=60
gw_start
gw endless-listing on >/dev/null
host_start --refresh 0
gw_wait_request AddPortMapping 1
host_signal USR1
host_stop
expect_eq "gateway after stop" "$(gw mappings | jq -c --arg d "$NT_DEVICE_ID" '[.[] | select(.description | contains($d))]')" "[]"
