#!/bin/sh
# usage: check_exports.sh libnat_traversal.so exports-file
set -eu
lib=$1 list=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$list" | sort -u >"$tmp/want"
nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$tmp/have"

extra=$(comm -13 "$tmp/want" "$tmp/have")
missing=$(comm -23 "$tmp/want" "$tmp/have")
status=0
if [ -n "$extra" ]; then
    echo "exported but not documented:"; echo "$extra"; status=1
fi
if [ -n "$missing" ]; then
    echo "documented but not exported:"; echo "$missing"; status=1
fi
for hidden in getExternalIPAddress discoverRouter teardownTraversal searchGateway \
              handleUpnpEvent setupPortMapping updateStatus ntLog; do
    if grep -qx "$hidden" "$tmp/have"; then
        echo "internal symbol exported: $hidden"; status=1
    fi
done
if readelf -d "$lib" | grep -E 'NEEDED.*(libstdc\+\+|libgcc_s)' ; then
    echo "the plug-in must not need the C++ runtime"; status=1
fi
[ $status = 0 ] && echo "exports ok: $(wc -l <"$tmp/have") symbols"
exit $status
