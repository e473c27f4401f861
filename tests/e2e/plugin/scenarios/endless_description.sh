# SPDX-License-Identifier: BSD-3-Clause
# The router's own address streams a description that never ends (chunked,
# 16 MiB a second). The plug-in stops reading at its bound: the setup fails
# with pupnp's code for a body past its limit (-506) long before the
# exchange's 30 s would end it (-207), the host's memory stays small, and
# nothing is added.
gw_start
gw misbehave description endless-chunked:16777216 >/dev/null
host_start --refresh 0
gw_wait_request GET 1
nt_until 10 nt_log_has 3 "Error obtaining device description: -506" ||
    nt_die "no bounded refusal within 10 s: $(nt_log_grep 'Error obtaining device description' | tr '\n' '|')"
peak=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$host_pid/status")
expect "host's peak RSS ${peak} kB below 128 MB" between "$peak" 1 131072
expect_eq "adds" "$(gw_request_count AddPortMapping)" 0
expect_eq "sink" "$(bus_status | cut -d' ' -f1)" false
host_stop
