#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# nat-traversal leaves the device's log alone: with /dev/log served by
# syslog-sink (tests/support/syslog-capture) and a store without the port
# (a first boot) or a failing bus property, no command sends a line to
# syslog; --syslog sends the plug-in's lines there, with their priorities.
# usage: quiet.sh SYSLOG_CAPTURE SYSLOG_SINK PRIVATE_BUS DEVICE_SERVICES NAT_TRAVERSAL
set -u
if [ "${1:-}" != --inner ]; then
    command -v jq >/dev/null || { echo "quiet.sh: jq is missing (scripts/setup installs it)"; exit 77; }
    work=$(mktemp -d) || exit 1
    trap 'rm -rf "$work"' EXIT
    # shellcheck source=lib.sh
    tool=$5 . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
    net='"network": {"ActiveDevices": ["eth0"], "devices": [{"Name": "eth0", "DefaultRouter": "198.18.0.1"}]}'
    for mode in quiet syslog; do
        echo "--- $mode"
        echo "{\"upnp\": {\"Enabled\": true}, $net, \"faults\": {\"Enabled\": \"error\"}}" >"$work/devices.json"
        : >"$work/params"
        NT_TOOL=$5 NT_WORK=$work MELTOR_STORE=$work/params \
            "$1" --sink "$2" --out "$work/$mode.txt" -- \
            "$3" --services "$4" --config "$work/devices.json" -- "$0" --inner "$mode"
        rc=$?
        [ $rc = 77 ] && exit 77
        check "$mode: the runs passed" equals "$rc" 0
    done
    # Read once each capture is over: syslog-sink drained its socket.
    check "no command sent a line to syslog" equals "$(cat "$work/quiet.txt")" ""
    check "--syslog: the plug-in's error for the property, at priority 3" \
        starts "$(cat "$work/syslog.txt")" "<3> Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled'"
    check "--syslog: the absent port at its own priority" \
        line "$(cat "$work/syslog.txt")" "<3> Failed to get param System.AlternateBoaPort (code 1)"
    check "--syslog: every line as the plug-in logs it, debug ones too" \
        starts "$(cat "$work/syslog.txt")" "<7> External port: (null)"
    nt_verdict
    exit $?
fi

tool=$NT_TOOL
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
if [ "$2" = quiet ]; then
    # (mappings brings UPnP up: its runs are in namespaces, mappings.sh.)
    for args in config status "--json config" "--json status" "--verbose status"; do
        # shellcheck disable=SC2086
        run $args
        check "'$args': exit 0" equals "$rc" 0
        check "'$args': its lines on stderr, one prefix" equals "$(grep -cv '^nat-traversal: ' <<<"$err")" 0
    done
else
    run --syslog --json status
    check "--syslog: exit 0" equals "$rc" 0
    check "--syslog: the lines on stderr too" contains "$err" "Failed to get property"
fi
nt_verdict
