#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The outer half of nspawn.sh, in netns-run's device namespace: the fake
# gateway as the router, the container booted in this namespace, and the
# gateway's mappings checked when nspawn-check asks. NT_WORK is the folder
# the container sees as /nt, NSPAWN_ROOT its root, NSPAWN_MACHINE its name.
set -u
. "$NT_ROOT/tests/e2e/plugin/lib.sh"
nt_begin
# Upper bound of the whole boot, checks and power-off.
limit=${NT_NSPAWN_WAIT:-180}
gw_start
timeout -k 10 "$limit" systemd-nspawn --register=no --keep-unit --link-journal=no -q -b --console=pipe \
    -D "$NSPAWN_ROOT" --bind="$NT_WORK:/nt" --machine="$NSPAWN_MACHINE" </dev/null >"$NT_WORK/nspawn.log" 2>&1 &
nspawn_pid=$!
nt_pids+=("$nspawn_pid")
t0=$(date +%s)
left() { echo $((limit - ($(date +%s) - t0))); }

# ask NAME CHECK...: once the container asks (/nt/NAME-ask or the file
# NAME), answers NAME-ok when CHECK holds within the wait, else NAME-bad.
ask() {
    local f=$1 a=$2; shift 2
    if nt_until "$(left)" test -e "$NT_WORK/$f"; then
        if nt_until "$NT_WAIT" "$@"; then touch "$NT_WORK/$a-ok"; else touch "$NT_WORK/$a-bad"; fi
    fi
}
ask mapped-ask mapped gw_has_mapping
mapping=$(gw_mappings 2>/dev/null)
ask stopped unmapped gw_has_no_mapping
nt_wait_gone "$nspawn_pid" "$(left)" || nt_fail "the container did not power off within $limit s"
wait "$nspawn_pid"; rc=$?
expect_eq "the container powered off by itself" "$rc" 0
expect "the container ran its checks" test -e "$NT_WORK/done"
while read -r line; do
    case $line in
    ok:*) nt_pass "container: ${line#ok: }" ;;
    FAIL:*) nt_fail "container: ${line#FAIL: }" ;;
    *) nt_say "container: $line" ;;
    esac
done <"$NT_WORK/result"
expect_eq "the mapping, while it ran" "$(echo "$mapping" | cut -d' ' -f1,3 | sed 's/:[0-9]*$//')" "TCP 198.18.0.2"
expect_eq "the gateway had one AddPortMapping and one DeletePortMapping" \
    "$(gw_request_count AddPortMapping) $(gw_request_count DeletePortMapping)" "1 1"
if [ "$nt_failures" != 0 ]; then
    nt_say "--- nspawn.log ---"; tail -n 40 "$NT_WORK/nspawn.log" >&2
    nt_say "--- journal ---"; tail -n 60 "$NT_WORK/journal.txt" >&2 2>/dev/null
fi
