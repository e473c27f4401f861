#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The same requests to miniupnpd and to our fake gateway, in one run: what
# does each answer? Sends, with curl, the SOAP actions and the subscription
# that the plug-in uses (and a few it never sends), from the device and from
# a second LAN host, in the same order to miniupnpd, to the fake gateway in
# its standard flavour and to the fake gateway in its miniupnpd flavour, and
# prints a table for each flavour.
# A difference is one the plug-in can see: the HTTP status, the UPnP error
# code, an output argument's name or value; not the lease time left, which
# miniupnpd counts down, nor the order of arguments or of the listing.
# Fails when the standard flavour differs other than in the known ones
# below, each of which is miniupnpd's quirk or policy rather than our
# mistake, or when the miniupnpd flavour differs at all.
#
# usage: topology -- compare.sh FAKE_GATEWAY_BINARY
#   miniupnpd runs in GATEWAY (198.18.0.1), the fake gateway in OTHER
#   (198.18.0.3) with the same external address (so values compare) and
#   the same secure mode.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/soap.sh"
fake_bin=${1:?usage: compare.sh FAKE_GATEWAY_BINARY}
ip1=urn:schemas-upnp-org:service:WANIPConnection:1

pp "$gateway" start || exit 1
mini_desc=$("$gateway" url)

# The fake gateway on the other LAN host, announcing the same WAN address.
# secureMode as miniupnpd.conf.in's secure_mode=yes.
printf '{"externalIP": "%s", "secureMode": true}\n' "$NT_WAN_IP" >"$NT_RUN_DIR/fake-scenario.json"
# shellcheck disable=SC2086
$NT_OTHER_EXEC "$fake_bin" --ip "$NT_OTHER_IP" --scenario "$NT_RUN_DIR/fake-scenario.json" \
    --control "$NT_RUN_DIR/fake.sock" >"$NT_RUN_DIR/fake.out" 2>"$NT_RUN_DIR/fake.err" &
echo $! >"$NT_RUN_DIR/fake-gateway.pid"
for _ in $(seq 100); do
    grep -q '^fake-gateway ready ' "$NT_RUN_DIR/fake.out" && break
    sleep 0.1
done
fake_desc=$(sed -n 's/^fake-gateway ready location=\([^ ]*\).*/\1/p' "$NT_RUN_DIR/fake.out")
[ -n "$fake_desc" ] || { cat "$NT_RUN_DIR/fake.err"; echo "FATAL: fake-gateway not ready"; exit 1; }

# desc_head CONTROL_URL PORT: the first 64 bytes after the description's
# start tag in GetSpecificPortMappingEntry's raw answer, in hex (entities
# as sent; miniupnpd's heap bytes after a cut description come later).
desc_head() {
    local stype=$ip1 a=GetSpecificPortMappingEntry
    curl -s --max-time 10 -H 'Content-Type: text/xml; charset="utf-8"' \
        -H "SOAPACTION: \"$stype#$a\"" --data-binary \
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$a xmlns:u=\"$stype\"><NewRemoteHost></NewRemoteHost><NewExternalPort>$2</NewExternalPort><NewProtocol>TCP</NewProtocol></u:$a></s:Body></s:Envelope>" \
        "$1" | LC_ALL=C sed -n 's/.*<NewPortMappingDescription>//p' | head -c 64 | od -An -v -tx1 | tr -d ' \n'
    echo
}

# list_all CONTROL_URL: every entry, index by index until the first fault
# (at most 64), one per line, sorted (the order of the indexes differs:
# miniupnpd lists the newest first).
list_all() {
    local i reply
    for i in $(seq 0 63); do
        reply=$(soap "$1" "$ip1" GetGenericPortMappingEntry NewPortMappingIndex "$i")
        case $reply in 200\ *) echo "$reply" ;; *) break ;; esac
    done | sort
}

# One case per line: NAME FROM ACTION [NAME VALUE]... (FROM: dev or other).
# The plug-in's own description form, "%s (%s:%s) %s %s".
mine="zarn000001 ($NT_DEV_IP:40000) 40000 TCP"
long=$(printf 'zarn000001 %0100d' 0)
# Entities and a two-byte character where miniupnpd cuts (byte 64).
long_escaped="$(printf 'a%.0s' $(seq 60))&amp;bcdef"
long_utf8="$(printf 'a%.0s' $(seq 63))éxyz"
run_cases() {
    local ctl=$1 evt=$2 x
    x() {
        local name=$1 from=$2; shift 2
        if [ "$from" = dev-list ]; then
            printf '%s\t%s\n' "$name" "$(list_all "$ctl" | grep "NewExternalPort=$1 " || echo "not listed")"
        elif [ "$from" = other ]; then
            printf '%s\t%s\n' "$name" "$(soap -x "$NT_OTHER_EXEC" "$ctl" "$ip1" "$@")"
        else
            printf '%s\t%s\n' "$name" "$(soap "$ctl" "$ip1" "$@")"
        fi
    }
    x external-ip dev GetExternalIPAddress
    x list-empty dev GetGenericPortMappingEntry NewPortMappingIndex 0
    x add dev AddPortMapping NewRemoteHost "" NewExternalPort 40000 NewProtocol TCP \
        NewInternalPort 40000 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x list-0 dev GetGenericPortMappingEntry NewPortMappingIndex 0
    x list-past-end dev GetGenericPortMappingEntry NewPortMappingIndex 1
    x re-add dev AddPortMapping NewRemoteHost "" NewExternalPort 40000 NewProtocol TCP \
        NewInternalPort 40000 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x other-add other AddPortMapping NewRemoteHost "" NewExternalPort 40001 NewProtocol TCP \
        NewInternalPort 40001 NewInternalClient "$NT_OTHER_IP" NewEnabled 1 \
        NewPortMappingDescription "other host" NewLeaseDuration 0
    x add-conflicting dev AddPortMapping NewRemoteHost "" NewExternalPort 40001 NewProtocol TCP \
        NewInternalPort 40001 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x add-conflicting-udp dev AddPortMapping NewRemoteHost "" NewExternalPort 40001 NewProtocol UDP \
        NewInternalPort 40001 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x delete-udp dev DeletePortMapping NewRemoteHost "" NewExternalPort 40001 NewProtocol UDP
    printf '%s\t%s\n' list-two "$(list_all "$ctl" | tr '\n' '|')"
    x delete-missing dev DeletePortMapping NewRemoteHost "" NewExternalPort 40999 NewProtocol TCP
    x delete dev DeletePortMapping NewRemoteHost "" NewExternalPort 40000 NewProtocol TCP
    x delete-again dev DeletePortMapping NewRemoteHost "" NewExternalPort 40000 NewProtocol TCP
    # A configured port with trailing characters, or a negative one, is sent
    # as it is; each case deletes what it may have made.
    x add-port-trailing dev AddPortMapping NewRemoteHost "" NewExternalPort 40002x NewProtocol TCP \
        NewInternalPort 40002x NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x list-trailing dev-list 40002
    soap "$ctl" "$ip1" DeletePortMapping NewRemoteHost "" NewExternalPort 40002 NewProtocol TCP >/dev/null
    x add-port-negative dev AddPortMapping NewRemoteHost "" NewExternalPort -5 NewProtocol TCP \
        NewInternalPort -5 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x list-negative dev-list 65531
    soap "$ctl" "$ip1" DeletePortMapping NewRemoteHost "" NewExternalPort 65531 NewProtocol TCP >/dev/null
    x add-long-description dev AddPortMapping NewRemoteHost "" NewExternalPort 40004 NewProtocol TCP \
        NewInternalPort 40004 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$long" NewLeaseDuration 0
    printf '%s\t%s\n' long-description-intact \
        "$(list_all "$ctl" | grep -q "NewExternalPort=40004 .*NewPortMappingDescription=$long NewLeaseDuration" && echo yes || echo no)"
    printf '%s\t%s\n' long-description-head "200 $(desc_head "$ctl" 40004)"
    soap "$ctl" "$ip1" DeletePortMapping NewRemoteHost "" NewExternalPort 40004 NewProtocol TCP >/dev/null
    x add-escaped-description dev AddPortMapping NewRemoteHost "" NewExternalPort 40005 NewProtocol TCP \
        NewInternalPort 40005 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$long_escaped" NewLeaseDuration 0
    printf '%s\t%s\n' escaped-description-head "200 $(desc_head "$ctl" 40005)"
    soap "$ctl" "$ip1" DeletePortMapping NewRemoteHost "" NewExternalPort 40005 NewProtocol TCP >/dev/null
    x add-utf8-description dev AddPortMapping NewRemoteHost "" NewExternalPort 40006 NewProtocol TCP \
        NewInternalPort 40006 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$long_utf8" NewLeaseDuration 0
    printf '%s\t%s\n' utf8-description-head "200 $(desc_head "$ctl" 40006)"
    soap "$ctl" "$ip1" DeletePortMapping NewRemoteHost "" NewExternalPort 40006 NewProtocol TCP >/dev/null
    # Ports that miniupnpd reads as 0, or past 16 bits.
    x add-port-empty dev AddPortMapping NewRemoteHost "" NewExternalPort "" NewProtocol TCP \
        NewInternalPort 40007 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x add-port-text dev AddPortMapping NewRemoteHost "" NewExternalPort abc NewProtocol TCP \
        NewInternalPort 40007 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x add-port-zero dev AddPortMapping NewRemoteHost "" NewExternalPort 0 NewProtocol TCP \
        NewInternalPort 40007 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x add-internal-port-zero dev AddPortMapping NewRemoteHost "" NewExternalPort 40007 NewProtocol TCP \
        NewInternalPort 0 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x add-port-wrap dev AddPortMapping NewRemoteHost "" NewExternalPort 70000 NewProtocol TCP \
        NewInternalPort 40008 NewInternalClient "$NT_DEV_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    x list-wrap dev-list 4464
    x delete-port-text dev DeletePortMapping NewRemoteHost "" NewExternalPort abc NewProtocol TCP
    x delete-port-wrap dev DeletePortMapping NewRemoteHost "" NewExternalPort 70000 NewProtocol TCP
    x list-wrap-deleted dev-list 4464
    x add-for-other-host dev AddPortMapping NewRemoteHost "" NewExternalPort 40003 NewProtocol TCP \
        NewInternalPort 40003 NewInternalClient "$NT_OTHER_IP" NewEnabled 1 \
        NewPortMappingDescription "$mine" NewLeaseDuration 0
    soap -x "$NT_OTHER_EXEC" "$ctl" "$ip1" DeletePortMapping NewRemoteHost "" NewExternalPort 40003 NewProtocol TCP >/dev/null
    x delete-other-hosts dev DeletePortMapping NewRemoteHost "" NewExternalPort 40001 NewProtocol TCP
    soap -x "$NT_OTHER_EXEC" "$ctl" "$ip1" DeletePortMapping NewRemoteHost "" NewExternalPort 40001 NewProtocol TCP >/dev/null
    x list-at-end dev GetGenericPortMappingEntry NewPortMappingIndex 0
    x list-index-text dev GetGenericPortMappingEntry NewPortMappingIndex abc
    x unknown-action dev NoSuchAction
    printf '%s\t%s\n' subscribe "$(subscribe "$evt" 60)"
}

mini_ctl=$(control_url "$mini_desc" "$ip1") || { echo "FATAL: no $ip1 in miniupnpd"; exit 1; }
mini_evt=$(event_url "$mini_desc" "$ip1")
fake_ctl=$(control_url "$fake_desc" "$ip1") || { echo "FATAL: no $ip1 in fake-gateway"; exit 1; }
fake_evt=$(event_url "$fake_desc" "$ip1")
fake_ctl_sock=$NT_RUN_DIR/fake.sock
run_cases "$mini_ctl" "$mini_evt" >"$NT_RUN_DIR/mini.txt"
run_cases "$fake_ctl" "$fake_evt" >"$NT_RUN_DIR/fake.txt"
# The same gateway, same state (the cases leave nothing), other flavour.
"$fake_bin" --send "$fake_ctl_sock" flavour miniupnpd >/dev/null ||
    { echo "FATAL: fake-gateway refused the miniupnpd flavour"; exit 1; }
run_cases "$fake_ctl" "$fake_evt" >"$NT_RUN_DIR/fake-mini.txt"

# What the plug-in sees of one answer: status, error code, sorted arguments
# without the lease time left; the subscription's granted time-out.
seen() {
    local status rest
    read -r status rest <<<"$1"
    case $rest in
        fault*) echo "$status $(cut -d' ' -f1-2 <<<"$rest")" ;;
        Second-*|none) echo "$status $rest" ;;
        *) echo "$status $(tr ' ' '\n' <<<"$rest" | sed 's/^NewLeaseDuration=.*/NewLeaseDuration=*/' |
               grep . | sort | tr '\n' ' ')" ;;
    esac
}

# Differences that are miniupnpd's, not ours: the fake gateway keeps the
# standard's answer (or a router's other legitimate policy) there.
declare -A known=(
    [delete-missing]="miniupnpd's nftables back end answers 200 for a mapping it does not have; the standard (and its iptables back end) say 714"
    [delete-again]="the same: 200 where the standard says 714 NoSuchEntryInArray"
    [add-port-trailing]="miniupnpd reads the port with strtoul and maps 40002; the fake gateway refuses it (402)"
    [list-trailing]="follows from add-port-trailing"
    [add-port-negative]="miniupnpd takes -5 as 65531 (16-bit wrap); the fake gateway refuses it (402)"
    [list-negative]="follows from add-port-negative"
    [long-description-intact]="miniupnpd 2.3.1 (nftables) returns descriptions of 64 bytes or more cut at 64 with no terminator: heap bytes follow"
    [add-port-empty]="miniupnpd reads an empty port as 0 and answers 716 (wildcard); the fake gateway refuses it (402)"
    [add-port-text]="the same for \"abc\""
    [add-internal-port-zero]="miniupnpd answers 606 for internal port 0; the fake gateway says 402 Invalid Args"
    [add-port-wrap]="miniupnpd takes 70000 as 4464 (16-bit wrap); the fake gateway refuses it (402)"
    [list-wrap]="follows from add-port-wrap"
    [delete-port-wrap]="the fake gateway refuses 70000 here too (402)"
)

# compare TITLE FILE WITH-KNOWN: one table of miniupnpd against FILE;
# counts in $differences and $unexplained (every difference when
# WITH-KNOWN is 0).
compare() {
    local title=$1 file=$2 with_known=$3 name mini fake mark
    differences=0 unexplained=0
    echo "=== $title"
    printf '%-26s | %-60s | %s\n' case miniupnpd fake-gateway
    while IFS=$'\t' read -r name mini <&3 && IFS=$'\t' read -r _ fake <&4; do
        mark=""
        if [ "$(seen "$mini")" != "$(seen "$fake")" ]; then
            differences=$((differences + 1))
            if [ "$with_known" = 1 ] && [ -n "${known[$name]:-}" ]; then
                mark="  <== differs (known: ${known[$name]})"
            else
                mark="  <== DIFFERS"
                unexplained=$((unexplained + 1))
            fi
        elif [ "$mini" != "$fake" ]; then
            mark="  (only where the plug-in cannot see)"
        fi
        # Binary bytes from a cut description stay out of the log.
        printf '%-26s | %-60s | %s%s\n' "$name" "$(printf %s "$mini" | tr -c '[:print:]' '?')" \
            "$(printf %s "$fake" | tr -c '[:print:]' '?')" "$mark"
    done 3<"$NT_RUN_DIR/mini.txt" 4<"$file"
    echo "$differences difference(s) the plug-in can see, $unexplained not explained"
}
compare "fake gateway, standard flavour" "$NT_RUN_DIR/fake.txt" 1
standard_unexplained=$unexplained
compare "fake gateway, miniupnpd flavour" "$NT_RUN_DIR/fake-mini.txt" 0
flavour_differences=$differences

# What the plug-in relies on from miniupnpd itself.
m() { grep -P "^$1\t" "$NT_RUN_DIR/mini.txt" | cut -f2; }
expect "miniupnpd: external address" test "$(m external-ip)" = "200 NewExternalIPAddress=$NT_WAN_IP"
expect "miniupnpd: empty table ends the listing with 713" \
    test "$(seen "$(m list-empty)")" = "500 fault 713"
expect "miniupnpd: its add is accepted" test "$(m add)" = "200"
expect "miniupnpd: the entry comes back with the plug-in's description" \
    grep -qF "NewPortMappingDescription=$mine " <<<"$(m list-0) "
expect "miniupnpd: a re-add of the same mapping is accepted" test "$(m re-add)" = "200"
expect "miniupnpd: another host's port is a conflict (718)" \
    test "$(seen "$(m add-conflicting)")" = "500 fault 718"
expect "miniupnpd (nftables): deleting what is not there answers 200" \
    test "$(m delete-missing)" = "200"
expect "miniupnpd: secure mode refuses a mapping for another host (718)" \
    test "$(seen "$(m add-for-other-host)")" = "500 fault 718"
expect "miniupnpd: secure mode refuses to delete another host's mapping (606)" \
    test "$(seen "$(m delete-other-hosts)")" = "500 fault 606"
expect "miniupnpd: grants the subscription's time-out" test "$(m subscribe)" = "200 Second-60"
expect "miniupnpd: a description of 64 bytes or more is cut at 64" \
    test "$(m long-description-intact)" = no
expect "miniupnpd: 70000 is taken as 4464" grep -qF "NewExternalPort=4464 " <<<"$(m list-wrap) "
expect "fake gateway (standard): answers like miniupnpd except where known" \
    test "$standard_unexplained" = 0
expect "fake gateway (miniupnpd flavour): answers like miniupnpd" test "$flavour_differences" = 0
finish
