# SPDX-License-Identifier: BSD-3-Clause
# Real routers: the fake gateway serves each description of the shared
# corpus as the router wrote it (routerFile: only the hosts of its absolute
# service URLs become the gateway's) and answers at its own control and
# event paths. Each router either maps through the service named here,
# driven with the v1 actions, or is refused with its clear line; the stop
# deletes what was mapped. Every file of the corpus must be in the table.
corpus=${NT_CORPUS_DIR:-}
if [ -z "$corpus" ] || [ ! -d "$corpus/descriptions" ]; then
    nt_say "corpus not found (NT_CORPUS_DIR)"
    exit 77
fi
ip1=urn:schemas-upnp-org:service:WANIPConnection:1
ppp1=urn:schemas-upnp-org:service:WANPPPConnection:1
ip2=urn:schemas-upnp-org:service:WANIPConnection:2
ppp2=urn:schemas-upnp-org:service:WANPPPConnection:2
tr064=urn:dslforum-org:service:WANPPPConnection:1
# FILE  maps SERVICE KIND | none (no usable service) | unreadable (not XML)
table="
aioupnp-actiontec-GT784WN.xml                     maps $ppp1 IGD:1
aioupnp-cisco-CGA4131COM-EDITED-bad-namespace.xml maps $ip1 IGD:1
aioupnp-cisco-CGA4131COM-EDITED-unclosed-root.xml unreadable
aioupnp-cisco-CGA4131COM.xml                      maps $ip1 IGD:1
aioupnp-dlink-DIR-890L.xml                        maps $ip1 IGD:1
aioupnp-netgear-R7500v2.xml                       maps $ip1 IGD:1
aioupnp-newmedia-net-generic-x86.xml              maps $ip1 IGD:1
async_upnp_client-igd-device.xml                  maps $ip1 IGD:1
fritzconnection-igddesc.xml                       maps $ip1 IGD:1
fritzconnection-tr64desc.xml                      maps $tr064 TR-064
libtorrent-root1.xml                              maps $ip1 IGD:1
libtorrent-root2.xml                              maps $ip1 IGD:1
libtorrent-root3.xml                              maps $ip2 IGD:2
miniupnp-linksys_WAG200G_desc.xml                 maps $ppp1 IGD:1
miniupnp-new_LiveBox_desc.xml                     maps $ppp2 IGD:2
tailscale-googleWifiRootDescXML.xml               maps $ip2 IGD:2
tailscale-huaweiRootDescXML.xml                   maps $tr064 TR-064
tailscale-mikrotikRootDescXML.xml                 maps $ip1 IGD:1
tailscale-noSupportedServicesRootDesc.xml         none
tailscale-pfSenseRootDescXML.xml                  maps $ip1 IGD:1
tailscale-testRootDesc.xml                        maps $ip1 IGD:1
tailscale-testSelectRootDesc.xml                  maps $ip1 IGD:1
upnpclient-pannaway-speedtouch-IGD.xml            none
"
for f in "$corpus"/descriptions/*.xml; do
    grep -q "^$(basename "$f") " <<<"$table" || nt_fail "$(basename "$f") is not in the table"
done

n=0
while read -r file outcome type kind; do
    [ -n "$file" ] || continue
    n=$((n + 1))
    nt_say "--- $file: $outcome ${type:-} ${kind:-}"
    udn=$(printf 'uuid:c0a1c0a1-0000-4000-8000-%012d' "$n")
    jq -n --arg f "$corpus/descriptions/$file" --arg u "$udn" \
        '{udn: $u, description: {routerFile: $f}}' >"$NT_WORK/gw-scenario.json"
    meltor_set System.AlternateBoaPort ""
    gw_start --scenario "$NT_WORK/gw-scenario.json"
    # Byte for byte the router's, but for the hosts of absolute service URLs.
    curl -s --max-time 10 -o "$NT_WORK/served.xml" "$GW_LOCATION" || nt_die "$file: not served"
    hosts='s#<(controlURL|eventSubURL|SCPDURL)>[A-Za-z]+://[^/<]*#<\1>HOST#g'
    expect "$file: served as written" cmp -s <(sed -E "$hosts" "$corpus/descriptions/$file") \
        <(sed -E "$hosts" "$NT_WORK/served.xml")
    elsewhere=$(grep -Eo '<(controlURL|eventSubURL|SCPDURL)>[A-Za-z]+://[^/<]*' "$NT_WORK/served.xml" |
        grep -vx "<[A-Za-z]*>${GW_LOCATION%/*}" || :)
    expect_eq "$file: absolute service URLs point at the gateway" "$elsewhere" ""
    mark=$(nt_log_lines)
    host_start --refresh 0
    case $outcome in
        maps)
            wait_active PORT
            expect_eq "$file: mapping" "$(gw_mappings)" "TCP $PORT $NT_DEV_IP:$PORT $(our_description "$PORT")"
            expect "$file: the service named" nt_log_has_since "$mark" 6 "WAN connection service: $type ($kind)"
            expect_eq "$file: the add's service" "$(gw_requests AddPortMapping | jq -r .serviceType)" "$type"
            expect_eq "$file: subscribed" "$(gw_request_count SUBSCRIBE)" 1
            expect "$file: no warning" eval '! nt_log_since "$mark" | grep -vxF "$NT_WAN_VERDICT" | grep -q "^<[0-4]> "'
            host_stop
            expect_eq "$file: deleted at the stop" "$(gw_mappings)" ""
            ;;
        none | unreadable)
            wait_log 4 "No connected IP or PPP service found for device $udn"
            if [ "$outcome" = unreadable ]; then
                expect "$file: the description refused" eval \
                    'nt_log_since "$mark" | grep -q "^<3> Error obtaining device description: "'
            fi
            expect_eq "$file: no action" "$(gw dump-requests | jq '[.[] | select(.action != null)] | length')" 0
            expect_eq "$file: inactive" "$(bus_status | cut -d' ' -f1)" false
            host_stop
            ;;
        *) nt_die "bad table line: $file $outcome" ;;
    esac
    gw quit >/dev/null
    nt_wait_gone "$gw_pid" "$NT_WAIT" || nt_die "fake-gateway did not quit"
done <<<"$table"
expect_eq "routers tried" "$n" "$(ls "$corpus"/descriptions/*.xml | wc -l)"
