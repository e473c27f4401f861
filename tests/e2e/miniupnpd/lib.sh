# SPDX-License-Identifier: BSD-3-Clause
# Helpers for the scripts that run inside `topology`. Source it.
# shellcheck shell=bash

here=${here:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
gateway="$here/miniupnpd-gateway"
# shellcheck source=../../support/testlib.sh
. "$here/../../support/testlib.sh"

pp() { [ "${NT_VERBOSE:-0}" = 1 ] && echo "[+] $*" >&2; "$@"; }
note() { echo "--- $*"; }

# upnpc_discover ARGS...: upnpc from the device, finding the gateway by SSDP.
upnpc_discover() { pp timeout 20 upnpc -m "$NT_DEV_IF" "$@" 2>&1; }
# upnpc from the device and from the second LAN host, given miniupnpd's
# description URL: upnpc waits 2 s for SSDP answers, and miniupnpd may delay
# its answer by up to MX (2 s), so discovery is proven once, not each time.
upnpc_dev() { pp timeout 20 upnpc -u "$("$gateway" url)" "$@" 2>&1; }
upnpc_other() {
    # shellcheck disable=SC2086
    pp timeout 20 $NT_OTHER_EXEC upnpc -u "$("$gateway" url)" "$@" 2>&1
}

# The gateway's DNAT rules, one line each: "PORT ADDR:PORT".
gw_dnat() {
    # shellcheck disable=SC2086
    $NT_GW_EXEC nft list chain inet filter prerouting_miniupnpd |
        sed -n 's/.*dport \([0-9]*\) dnat ip to \([0-9.:]*\).*/\1 \2/p'
}

# Mapping lines of `upnpc -l`, blanks squeezed:
# "I PROTO EXT->ADDR:PORT 'DESC' 'RHOST' LEASE".
mappings() { grep -E "^ *[0-9]+ (TCP|UDP) " <<<"$1" | sed 's/  */ /g; s/^ //'; }
# has_mapping OUTPUT LINE-START: a mapping line of OUTPUT begins with LINE-START.
has_mapping() { mappings "$1" | grep -qF -- "$2"; }

# finish: the verdict, with the end of miniupnpd's log after a failure.
finish() {
    if [ "$nt_failures" -gt 0 ]; then
        echo "=== miniupnpd's log:"
        "$gateway" log | grep -v "is not a IGD pinhole" | tail -n 80
    fi
    nt_verdict "$(basename "$0" .sh)"
}
