# SPDX-License-Identifier: BSD-3-Clause
# Listing N mappings and adding one, like with like, both ways:
# - call level: our exported getPortMappings (nt-netbench list) against
#   libminiupnpc's UPNP_GetGenericPortMappingEntry from index 0 until the
#   gateway refuses one (nt-miniupnpc-bench list), each timed over the call
#   alone in a process that read the description before; the same N+1
#   exchanges. Likewise addPortMapping against UPNP_AddPortMapping.
# - process level: the whole of `nt-netbench list` (pupnp up, the
#   description, the listing, pupnp down) against the whole of
#   `upnpc -u LOCATION -l` (the description, its status queries, the
#   listing), each timed from outside as a process.
# The tools' order turns each round. Writes listing.tsv:
# N tool round wall_us cpu_us http_requests index_requests.
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/listing.tsv
: >"$out"
mini=$(nt_bin nt-miniupnpc-bench) || exit 1
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$1" "$r" "$(kv wall_us "$2")" "$(kv cpu_us "$2")" \
    "$(gw_http_requests gw)" "$(gw_request_count GetGenericPortMappingEntry)" >>"$out"; }
first=1
for n in ${NT_BENCH_SIZES:-10 100 1000}; do
    printf '{"externalIP": "198.19.0.7", "mappings": %s}\n' "$(mappings_json "$n")" >"$NT_WORK/listing.json"
    gw_start --scenario "$NT_WORK/listing.json"
    tools="ours upnpc miniupnpc"
    # The add rows once, at the first size: an add does not depend on N.
    [ $first = 1 ] && tools="$tools ours-add miniupnpc-add"
    for ((r = 1; r <= NT_BENCH_ROUNDS; r++)); do
        for tool in $tools; do
            gw clear-requests >/dev/null
            case $tool in
                ours)
                    line=$(netbench exec "$NT_WORK/ours.out" -- "$(nt_bin nt-netbench)" list "$GW_LOCATION")
                    [ "$(kv rc "$line")" = 0 ] || nt_die "nt-netbench list failed: $(tail -n 5 "$NT_WORK/ours.out")"
                    inner=$(tail -n 1 "$NT_WORK/ours.out")
                    [ "$(kv entries "$inner")" = "$n" ] || nt_die "our listing read $(kv entries "$inner") of $n"
                    row ours-process "$line"
                    row ours-call "$inner" ;;
                miniupnpc)
                    line=$("$mini" list "$GW_LOCATION")
                    [ "$(kv entries "$line")" = "$n" ] || nt_die "libminiupnpc's listing read $(kv entries "$line") of $n"
                    row miniupnpc-call "$line" ;;
                upnpc)
                    line=$(netbench exec "$NT_WORK/upnpc.out" -- upnpc -i -u "$GW_LOCATION" -l)
                    [ "$(kv rc "$line")" = 0 ] || nt_die "upnpc -l failed: $(tail -n 5 "$NT_WORK/upnpc.out")"
                    got=$(grep -c "^ *[0-9]* TCP .*'bench " "$NT_WORK/upnpc.out") || true
                    [ "$got" = "$n" ] || nt_die "upnpc listed $got of $n"
                    row upnpc-process "$line" ;;
                ours-add)
                    line=$(netbench add "$GW_LOCATION" 5002)
                    [ "$(kv rc "$line")" = 0 ] || nt_die "our addPortMapping failed: $line"
                    row ours-add "$line" ;;
                miniupnpc-add)
                    line=$("$mini" add "$GW_LOCATION" 5003 "$NT_DEV_IP")
                    [ "$(kv rc "$line")" = 0 ] || nt_die "UPNP_AddPortMapping failed: $line"
                    row miniupnpc-add "$line" ;;
            esac
        done
        tools="${tools#* } ${tools%% *}"
    done
    gw_stop
    first=0
done
nt_pass "listing: $(wc -l <"$out") runs"
