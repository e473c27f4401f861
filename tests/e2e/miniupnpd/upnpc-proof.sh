#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The topology works: upnpc on the device lists, adds and deletes a mapping
# on miniupnpd, and the gateway's nftables follow.
# usage: topology [-v] -- upnpc-proof.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

pp "$gateway" start || exit 1
desc="proof ($NT_DEV_IP:5000) 5000 TCP"

note "empty table"
# SSDP: the first of three tries that finds it (see lib.sh).
for _ in 1 2 3; do
    out=$(upnpc_discover -l)
    grep -q "Found valid IGD : http://$NT_GW_IP:" <<<"$out" && break
done
expect "upnpc finds the IGD by SSDP" grep -q "Found valid IGD : http://$NT_GW_IP:" <<<"$out"
expect "its description is miniupnpd's" grep -q "desc: $("$gateway" url)" <<<"$out"
expect "external address is the WAN side" grep -q "ExternalIPAddress = $NT_WAN_IP\$" <<<"$out"
expect "no mapping listed" test -z "$(mappings "$out")"
expect "index 0 answers 713" grep -q "returned 713 (SpecifiedArrayIndexInvalid)" <<<"$out"

note "add"
out=$(upnpc_dev -e "$desc" -a "$NT_DEV_IP" 5000 5000 TCP)
expect "add accepted" grep -q "is redirected to internal $NT_DEV_IP:5000" <<<"$out"
out=$(upnpc_dev -l)
expect "listed with its description" \
    has_mapping "$out" "0 TCP 5000->$NT_DEV_IP:5000 '$desc' '' "
expect "DNAT rule on the gateway" grep -qx "5000 $NT_DEV_IP:5000" <<<"$(gw_dnat)"

note "another LAN host"
out=$(upnpc_other -e other -a "$NT_OTHER_IP" 5000 5000 TCP)
expect "its add on the same port is refused (718)" grep -q "failed with code 718" <<<"$out"
out=$(upnpc_other -e other -a "$NT_DEV_IP" 5001 5001 TCP)
expect "secure mode: it cannot map to the device" grep -qE "failed with code (606|718)" <<<"$out"
out=$(upnpc_other -e other -a "$NT_OTHER_IP" 5002 5002 TCP)
expect "its own add elsewhere works" grep -q "is redirected to internal $NT_OTHER_IP:5002" <<<"$out"

note "delete"
out=$(upnpc_dev -d 5000 TCP)
expect "delete accepted" grep -q "UPNP_DeletePortMapping() returned : 0" <<<"$out"
out=$(upnpc_dev -l)
expect "only the other host's mapping is left" \
    test "$(mappings "$out" | cut -d" " -f1-5)" = "0 TCP 5002->$NT_OTHER_IP:5002 'other' ''"
expect "its DNAT rule is gone" test "$(gw_dnat)" = "5002 $NT_OTHER_IP:5002"

note "restart"
expect "miniupnpd stops on SIGTERM" pp "$gateway" stop
expect "and starts again" pp "$gateway" start
out=$(upnpc_dev -l)
# The rule stays in nftables while miniupnpd is down; the lease file makes
# it a mapping again, listed once.
expect "the other host's mapping is still listed after the restart" \
    test "$(mappings "$out" | cut -d" " -f1-5)" = "0 TCP 5002->$NT_OTHER_IP:5002 'other' ''"
expect "with one DNAT rule" test "$(gw_dnat)" = "5002 $NT_OTHER_IP:5002"
finish
