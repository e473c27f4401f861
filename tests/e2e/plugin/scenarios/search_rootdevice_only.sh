# SPDX-License-Identifier: BSD-3-Clause
# A router that answers only upnp:rootdevice and its service types, and
# another device on the LAN that answers everything: 5 s after the IGD
# searches the plug-in asks every root device once; only the router's answer
# is taken (the other device's description is never fetched), its two
# copies start one setup, and its description yields the service.
meltor_set System.AlternateBoaPort ""
gw_start
gw answer-only upnp:rootdevice,urn:schemas-upnp-org:service:WANIPConnection:1 >/dev/null
other_device dev3 198.18.0.3
udp_out() { awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ {print $5}' /proc/net/snmp; }
udp6_out() { awk '$1 == "Udp6OutDatagrams" {print $2}' /proc/net/snmp6 2>/dev/null || echo 0; }
out4=$(udp_out) out6=$(udp6_out)
host_start --refresh 0
wait_log 6 "No answer from the router to the gateway search within 5 s: searching for root devices"
wait_active PORT
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_log 6 "WAN connection service: urn:schemas-upnp-org:service:WANIPConnection:1 (IGD:1)"
# The mapping can be made before pupnp sends its second copy.
gw_wait_quiet
searches() { gw_requests M-SEARCH | jq -r '"\(.st) MX \(.mx)"' | sort | uniq -c | sed 's/^ *//' | tr '\n' '|'; }
expect_eq "searches" "$(searches)" \
    "2 upnp:rootdevice MX 5|2 urn:schemas-upnp-org:device:InternetGatewayDevice:1 MX 30|2 urn:schemas-upnp-org:device:InternetGatewayDevice:2 MX 5|"
expect_eq "one description fetched" "$(gw_requests GET | jq -r .path | grep -c rootDesc || true)" 1
expect_eq "one setup" "$(gw_request_count AddPortMapping)" 1
expect_eq "the other device untouched" "$(gw_http_requests dev3)" 0
echo "M-SEARCH datagrams the device sent: IPv4 $(($(udp_out) - out4)), IPv6 $(($(udp6_out) - out6)) (all three searches; the router counted $(gw_request_count M-SEARCH))"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""

# What the searches cost the host: a refresh while no gateway is chosen
# searches, and pupnp's UpnpSearchAsync blocks while it sends its copies.
gw answer-only none >/dev/null
host_start --refresh 0
times=""
for i in 1 2 3; do
    start=$(date +%s%N)
    host_signal USR1
    times="$times $((($(date +%s%N) - start) / 1000000))"
done
echo "a refresh while no gateway is chosen (the host's signal to its done line), ms:$times"
host_stop
