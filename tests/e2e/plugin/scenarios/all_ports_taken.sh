# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# A range whose every port is taken (30000-30000, held by another host):
# the redraws are bounded, the worker gives up without holding the locks
# for ever, and refresh and stop still get their turn.
bus_config "$(bus_default_config true 30000 30000)"
printf '{"mappings": [{"remoteHost": "", "externalPort": "30000", "protocol": "TCP", "internalPort": "80", "internalClient": "198.18.0.77", "enabled": "1", "description": "someone else", "leaseDuration": "0"}]}\n' \
    >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_log 6 "External port 30000 already in use!"
host_signal USR1
n=$(nt_log_count 6 "External port 30000 already in use!")
expect "bounded redraws: $n" between "$n" 1 1000
expect_eq "the other host's mapping only" "$(gw mappings | jq -r '.[].description')" "someone else"
expect_eq "sink" "$(bus_status | cut -d' ' -f1)" false
host_stop
