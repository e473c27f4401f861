#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# usage: check_exports.sh libnat_traversal.so exports-file [SONAME [PRIVATE-MAP]]
# The dynamic symbol table is exactly the documented list, every symbol in
# the list's version node, SONAME as given, and no C++ runtime needed. With
# PRIVATE-MAP, the symbols it lists may be exported too, each in its node
# and only there (a build may lack one: NT_PCP=OFF has no NAT-PMP question).
set -eu
lib=$1 list=$2 soname=${3:-} private=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The version node of a map: the name in front of its first "{".
node_of() {
    tr '\n' ' ' <"$1" | sed 's|/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/||g' |
        sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_.]*\)[[:space:]]*{.*/\1/p'
}
names_of() { sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$1" | sort -u; }
node=$(node_of "$list")
status=0
if [ -z "$node" ]; then
    echo "$list names no version node"; status=1
fi
names_of "$list" >"$tmp/want"
: >"$tmp/private"
pnode=
if [ -n "$private" ]; then
    pnode=$(node_of "$private")
    if [ -z "$pnode" ]; then
        echo "$private names no version node"; status=1
    fi
    names_of "$private" >"$tmp/private"
fi
# Defined dynamic symbols as NAME@@VERSION (NAME alone when unversioned),
# without the nodes' own definitions (absolute symbols named after them) and
# local ones (ARM's linker keeps section symbols such as .data there).
readelf --dyn-syms -W "$lib" |
    awk -v node="$node" -v pnode="$pnode" '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $8 != "" && !($7 == "ABS" && ($8 == node || (pnode != "" && $8 == pnode))) {print $8}' |
    sort -u >"$tmp/versioned"
sed 's/@.*//' "$tmp/versioned" | sort -u >"$tmp/have"

extra=$(sort -u "$tmp/want" "$tmp/private" | comm -13 - "$tmp/have")
missing=$(comm -23 "$tmp/want" "$tmp/have")
if [ -n "$extra" ]; then
    echo "exported but not documented:"; echo "$extra"; status=1
fi
if [ -n "$missing" ]; then
    echo "documented but not exported:"; echo "$missing"; status=1
fi
if [ -n "$node" ]; then
    unversioned=$(grep -v "@@$node\$" "$tmp/versioned" | while read -r v; do
        grep -qxF "${v%%@*}" "$tmp/private" || echo "$v"; done)
    misplaced=$(grep -v "@@$pnode\$" "$tmp/versioned" | while read -r v; do
        if grep -qxF "${v%%@*}" "$tmp/private"; then echo "$v"; fi; done)
    if [ -n "$misplaced" ]; then
        echo "private but outside $pnode:"; echo "$misplaced"; status=1
    fi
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
nprivate=$(comm -12 "$tmp/private" "$tmp/have" | wc -l)
[ $status = 0 ] && echo "exports ok: $(comm -12 "$tmp/want" "$tmp/have" | wc -l) symbols, all $node${soname:+, SONAME $soname}${pnode:+; $nprivate private, all $pnode}"
exit $status
