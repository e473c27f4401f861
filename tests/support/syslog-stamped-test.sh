#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# syslog-capture with NT_SYSLOG_STAMPED: the stamped file holds the same
# lines as the plain one, each after the time it arrived (microseconds of
# the real-time clock, between the logger's start and end, in order).
# usage: syslog-stamped-test.sh SYSLOG_SINK
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testlib.sh
. "$here/testlib.sh"
command -v logger >/dev/null || { echo "logger is missing; skipping" >&2; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
before=${EPOCHREALTIME/./}
rc=0
NT_SYSLOG_STAMPED=$tmp/stamped "$here/syslog-capture" --sink "$1" --out "$tmp/plain" -- \
    sh -c 'logger -p daemon.info "first line"; logger -p daemon.warning "second line"' || rc=$?
[ $rc = 77 ] && exit 77
[ $rc = 0 ] || nt_die "syslog-capture exited $rc"
after=${EPOCHREALTIME/./}
expect --show 'cat "$tmp/plain"' "plain lines with their priorities" \
    cmp -s "$tmp/plain" <(printf '<6> first line\n<4> second line\n')
expect --show 'cat "$tmp/stamped"' "the stamped file holds the same lines" \
    cmp -s "$tmp/plain" <(cut -d' ' -f2- "$tmp/stamped")
last=$before
while read -r stamp _; do
    expect "a stamp: $stamp" grep -qE '^[0-9]+\.[0-9]{6}$' <<<"$stamp"
    us=${stamp/./}
    expect "$stamp within the run and in order" between "$us" "$last" "$after"
    last=$us
done <"$tmp/stamped"
nt_verdict "stamped syslog"
