# SPDX-License-Identifier: BSD-3-Clause
# Listing N mappings: our getPortMappings (the call alone, in a process
# that brought pupnp up before) against `upnpc -u LOCATION -l` (its whole
# run: the description, its status queries and the listing), alternating
# which goes first. Writes listing.tsv: N tool round wall_us cpu_us exchanges.
. "$NT_ROOT/bench/figures/common.sh"
out=$NT_BENCH_OUT/listing.tsv
: >"$out"
for n in ${NT_BENCH_SIZES:-10 100 1000}; do
    printf '{"externalIP": "198.19.0.7", "mappings": %s}\n' "$(mappings_json "$n")" >"$NT_WORK/listing.json"
    gw_start --scenario "$NT_WORK/listing.json"
    for ((r = 1; r <= NT_BENCH_ROUNDS; r++)); do
        order="ours upnpc"
        [ $((r % 2)) = 0 ] && order="upnpc ours"
        for tool in $order; do
            gw clear-requests >/dev/null
            if [ "$tool" = ours ]; then
                line=$(netbench list "$GW_LOCATION")
                [ "$(kv entries "$line")" = "$n" ] || nt_die "our listing read $(kv entries "$line") of $n"
            else
                line=$(netbench exec "$NT_WORK/upnpc.out" -- upnpc -i -u "$GW_LOCATION" -l)
                [ "$(kv rc "$line")" = 0 ] || nt_die "upnpc -l failed: $(tail -n 5 "$NT_WORK/upnpc.out")"
                got=$(grep -c "^ *[0-9]* TCP .*'bench " "$NT_WORK/upnpc.out") || true
                [ "$got" = "$n" ] || nt_die "upnpc listed $got of $n"
            fi
            printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$tool" "$r" "$(kv wall_us "$line")" \
                "$(kv cpu_us "$line")" "$(gw_http_requests gw)" >>"$out"
        done
    done
    gw_stop
done
nt_pass "listing: $(wc -l <"$out") runs"
