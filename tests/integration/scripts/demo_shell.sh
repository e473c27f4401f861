#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# scripts/demo --shell, fed on standard input as a person would type: the
# shell runs once the status is published, inside the device's namespace
# with the private bus, the store and our programs on the PATH; leaving it
# stops everything as Ctrl-C does (the mapping deleted), and its status is
# the demo's. Ctrl-C while the shell waits stops it all the same.
# usage: demo_shell.sh SOURCE_DIR   (NT_BUILD: the build to use)
set -u
src=$1
. "$src/tests/support/testlib.sh"
out=$(mktemp) || exit 1
fifo=$(mktemp -u)
trap 'rm -f "$out" "$fifo"' EXIT
has() { expect --show 'cat "$out"' "$1" grep -Eq -- "$2" "$out"; }

printf '%s\n' \
    'echo "ns: $(ip -brief addr show nt-dev0)"' \
    'nat-traversal status' \
    'echo "store: $(meltor-param get System.AlternateBoaPort)"' \
    'busctl --system get-property com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.Status Active' \
    'exit 7' | "$src/scripts/demo" --no-build --shell --timeout 60 >"$out" 2>&1
rc=$?
[ $rc = 77 ] && { cat "$out"; exit 77; }
expect --show 'cat "$out"' "the demo's status is the shell's (7): $rc" [ $rc = 7 ]
has "the shell comes after the publication" '^==> \[ *[0-9]+\.[0-9]s\] shell on the device \(198\.18\.0\.2 on nt-dev0, router 198\.18\.0\.1\)$'
has "a one-line banner of what to try" '^    try: nat-traversal status; .*exit or Ctrl-D stops everything\.$'
has "inside the device's namespace" '^ns: nt-dev0(@[^ ]+)? +UP +198\.18\.0\.2/24'
has "the tool on the PATH, on the private bus" '^active            yes \(read back from com\.zarn\.UPnP\.Internal\)$'
has "the store" '^store: [0-9]+$'
has "the bus" '^b true$'
has "leaving stops the host" '^==> \[ *[0-9]+\.[0-9]s\] stopping upnp-host$'
has "the mapping is gone" '^==> \[ *[0-9]+\.[0-9]s\] done: mapping removed'
shell_line=$(grep -n 'shell on the device' "$out" | cut -d: -f1)
published_line=$(grep -n '] status published$' "$out" | cut -d: -f1)
after() { [ -n "$shell_line" ] && [ -n "$published_line" ] && [ "$shell_line" -gt "$published_line" ]; }
expect "the shell (line ${shell_line:-?}) after the publication (line ${published_line:-?})" after

# Ctrl-C while the shell waits for input. A background job of a script has
# SIGINT ignored from the start, so it gets SIGTERM, which the demo takes
# the same way (one trap for INT, TERM and HUP).
mkfifo "$fifo"
"$src/scripts/demo" --no-build --shell --timeout 60 <"$fifo" >"$out" 2>&1 &
demo=$!
exec 4>"$fifo"
for _ in $(seq 300); do grep -q '^    try: ' "$out" && break; sleep 0.1; done
has "the shell is waiting" '^    try: '
kill -TERM "$demo"
for _ in $(seq 300); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$demo" 2>/dev/null; then
    nt_fail "the demo still runs 30 s after Ctrl-C"
    kill -KILL "$demo"
fi
wait "$demo"; rc=$?
exec 4>&-
expect --show 'cat "$out"' "Ctrl-C in the shell: exit 0: $rc" [ $rc = 0 ]
has "Ctrl-C in the shell: stopping" '^demo: stopping$'
has "Ctrl-C in the shell: the mapping is gone" '^==> \[ *[0-9]+\.[0-9]s\] done: mapping removed'
nt_verdict
