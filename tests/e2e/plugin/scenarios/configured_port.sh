# SPDX-License-Identifier: BSD-3-Clause
# A configured port (System.AlternateBoaPort) is used as it is: no port
# change is logged and the store keeps it.
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active PORT
expect_eq "port" "$PORT" 31234
expect_log 7 "External port: 31234"
expect_log 6 "Add port mapping: $(our_description 31234)"
expect_log 6 "External port changed to 31234" 0
expect_eq "store" "$(meltor_get System.AlternateBoaPort)" 31234
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
