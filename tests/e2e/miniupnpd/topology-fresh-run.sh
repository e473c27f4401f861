#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# topology on a fresh machine, whose /run has no netns directory yet: in a
# private mount namespace with an empty tmpfs on /run (the machine's /run is
# never touched), topology makes the directory and builds the network.
# usage: topology-fresh-run.sh
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${NT_FRESH_RUN_INSIDE:-}" ]; then
    if [ "$(id -u)" = 0 ]; then ns="unshare -m --propagation private"; else ns="unshare -r -m --propagation private"; fi
    $ns true 2>/dev/null || { echo "no mount namespace here: skipping"; exit 77; }
    NT_FRESH_RUN_INSIDE=1 exec $ns "$0"
fi
PATH=$PATH:/usr/sbin:/sbin
mount -t tmpfs nt-fresh-run /run || exit 1
[ -e /run/netns ] && { echo "FAIL: /run/netns before the run"; exit 1; }
# shellcheck disable=SC2016
"$here/topology" -- sh -c '
    $NT_GW_EXEC ip -4 -o addr show nt-lan0 | grep -q "inet 198.18.0.1/24" || { echo "FAIL: no gateway LAN"; exit 1; }
    [ "$(ip netns list | wc -l)" = 3 ] || { echo "FAIL: namespaces: $(ip netns list)"; exit 1; }
    echo "ok: the network is up: $(ip netns list | cut -d" " -f1 | tr "\n" " ")"'
status=$?
[ $status = 0 ] && echo "ok: topology ran on an empty /run"
exit $status
