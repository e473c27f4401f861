#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# usage: check_exports.sh libnat_traversal.so exports-file [SONAME]
# The dynamic symbol table is exactly the documented list, every symbol in
# the list's version node, SONAME as given, and no C++ runtime needed.
set -eu
lib=$1 list=$2 soname=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The version node: the name in front of the list's first "{".
node=$(tr '\n' ' ' <"$list" | sed 's|/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/||g' |
       sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_.]*\)[[:space:]]*{.*/\1/p')
status=0
if [ -z "$node" ]; then
    echo "$list names no version node"; status=1
fi
sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$list" | sort -u >"$tmp/want"
# Defined dynamic symbols as NAME@@VERSION (NAME alone when unversioned),
# without the node's own definition (an absolute symbol named after it) and
# local ones (ARM's linker keeps section symbols such as .data there).
readelf --dyn-syms -W "$lib" |
    awk -v node="$node" '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $8 != "" && !($7 == "ABS" && $8 == node) {print $8}' |
    sort -u >"$tmp/versioned"
sed 's/@.*//' "$tmp/versioned" | sort -u >"$tmp/have"

extra=$(comm -13 "$tmp/want" "$tmp/have")
missing=$(comm -23 "$tmp/want" "$tmp/have")
if [ -n "$extra" ]; then
    echo "exported but not documented:"; echo "$extra"; status=1
fi
if [ -n "$missing" ]; then
    echo "documented but not exported:"; echo "$missing"; status=1
fi
if [ -n "$node" ]; then
    unversioned=$(grep -v "@@$node\$" "$tmp/versioned" || true)
    if [ -n "$unversioned" ]; then
        echo "exported outside the version node $node:"; echo "$unversioned"; status=1
    fi
    if ! readelf -V "$lib" | grep -q "Name: $node\$"; then
        echo "no version definition $node"; status=1
    fi
fi
if [ -n "$soname" ]; then
    have_soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ "$have_soname" != "$soname" ]; then
        echo "SONAME is '$have_soname', want '$soname'"; status=1
    fi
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
[ $status = 0 ] && echo "exports ok: $(wc -l <"$tmp/have") symbols, all $node${soname:+, SONAME $soname}"
exit $status
