#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# nat-traversal goes onto the device beside the plug-in: like it, it needs
# no C++ runtime, and it uses the plug-in's exported functions (and its
# private node's) from libnat_traversal.so instead of carrying copies of
# them. With the document, its list of the tool's needed libraries is this
# build's.
# usage: needed_libraries.sh NAT_TRAVERSAL [CONFIGURATION.md]
set -u
tool=$1 doc=${2:-}
status=0
needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $(echo $needed)"
if [ -n "$doc" ]; then
    listed=$(tr '\n' ' ' <"$doc" | sed -n 's/.*(its needed libraries: *\([^;]*\);.*/\1/p' |
        tr -s ', ' '\n\n' | LC_ALL=C sort)
    # Not the device's: a sanitizer build's runtimes; nor the loader, which
    # armhf's stack protector names.
    names=$(echo "$needed" | sed 's/\.so.*//' | grep -v -x -e libasan -e libubsan -e libtsan -e 'ld-linux.*' |
        LC_ALL=C sort)
    if [ "$listed" != "$names" ]; then
        echo "FAIL: $doc lists [$(echo $listed)], the tool needs [$(echo $names)]"; status=1
    fi
fi
if echo "$needed" | grep -E '^(libstdc\+\+|libgcc_s)'; then
    echo "FAIL: the tool must not need the C++ runtime"; status=1
fi
if ! echo "$needed" | grep -q '^libnat_traversal\.so'; then
    echo "FAIL: the tool does not link libnat_traversal.so"; status=1
fi
imports=$(nm -D --undefined-only "$tool" | awk '{print $NF}' | sed 's/@.*//')
defined=$(nm --defined-only "$tool" 2>/dev/null | awk '{print $NF}')
# (`config` is data: the program holds its copy by a copy relocation.)
# (findWanService from the plug-in's private node, as pmpQueryExternalAddress
# where the build has NAT-PMP: include/nat_traversal_private.map.)
for f in readConfig freeConfig freeUpnpService getPortMappings freePortMapping findWanService; do
    if ! echo "$imports" | grep -qx "$f"; then
        echo "FAIL: $f is not taken from the plug-in"; status=1
    fi
done
for f in readConfig freeConfig findUpnpService freeUpnpService resolveURL getPortMappings freePortMapping \
         findWanService findUpnpServiceByChoice fetchDeviceDescription pmpQueryExternalAddress; do
    if echo "$defined" | grep -qx "$f"; then
        echo "FAIL: the tool carries its own $f"; status=1
    fi
done
# Nor a copy of the HTTP client, its reader or the NAT-PMP wire format: the
# tool's own code is all C, so no C++ symbol is defined in it.
copies=$(echo "$defined" | grep '^_Z' || true)
if [ -n "$copies" ]; then
    echo "FAIL: the tool carries copies of the plug-in's code:"; echo "$copies"; status=1
fi
[ $status = 0 ] && echo "ok: no C++ runtime; the plug-in's functions come from libnat_traversal.so"
exit $status
