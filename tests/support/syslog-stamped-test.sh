#!/bin/bash
# syslog-capture with NT_SYSLOG_STAMPED: the stamped file holds the same
# lines as the plain one, each after the time it arrived (microseconds of
# the real-time clock, between the logger's start and end, in order).
# usage: syslog-stamped-test.sh SYSLOG_SINK
set -eu
here=$(cd "$(dirname "$0")" && pwd)
command -v logger >/dev/null || { echo "logger is missing; skipping" >&2; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
before=${EPOCHREALTIME/./}
rc=0
NT_SYSLOG_STAMPED=$tmp/stamped "$here/syslog-capture" --sink "$1" --out "$tmp/plain" -- \
    sh -c 'logger -p daemon.info "first line"; logger -p daemon.warning "second line"' || rc=$?
[ $rc = 77 ] && exit 77
[ $rc = 0 ] || { echo "FAIL: syslog-capture exited $rc" >&2; exit 1; }
after=${EPOCHREALTIME/./}
fail=0
printf '<6> first line\n<4> second line\n' | cmp -s - "$tmp/plain" ||
    { echo "FAIL: plain lines: $(cat "$tmp/plain")" >&2; fail=1; }
cut -d' ' -f2- "$tmp/stamped" | cmp -s - "$tmp/plain" ||
    { echo "FAIL: stamped lines differ: $(cat "$tmp/stamped")" >&2; fail=1; }
last=$before
while read -r stamp _; do
    [[ $stamp =~ ^[0-9]+\.[0-9]{6}$ ]] || { echo "FAIL: not a stamp: $stamp" >&2; fail=1; continue; }
    us=${stamp/./}
    if [ "$us" -lt "$last" ] || [ "$us" -gt "$after" ]; then
        echo "FAIL: stamp $stamp outside $last..$after" >&2; fail=1
    fi
    last=$us
done <"$tmp/stamped"
[ $fail = 0 ] && echo "stamped syslog: ok"
exit $fail
