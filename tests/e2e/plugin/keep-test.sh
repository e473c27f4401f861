#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# run-scenario's run directory is made in $TMPDIR (else /tmp), kept with
# NT_E2E_KEEP=1 with what the run wrote, and removed without it.
# usage: keep-test.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/testlib.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
printf '#!/bin/bash\n# An empty scenario: only the run around it.\nexit 0\n' >"$tmp/empty.sh"
mkdir "$tmp/t"
TMPDIR=$tmp/t NT_E2E_KEEP=1 "$here/run-scenario" "$1" "$tmp/empty.sh" >"$tmp/out" 2>&1; rc=$?
[ $rc = 77 ] && { cat "$tmp/out"; exit 77; }
expect --show "cat $tmp/out" "the run: 0" [ $rc = 0 ]
kept=$(sed -n 's/^run directory kept: //p' "$tmp/out")
expect "kept in \$TMPDIR: $kept" [ "${kept#"$tmp/t/nt-e2e."}" != "$kept" ]
expect "with the run's syslog" [ -f "$kept/syslog.txt" ]
rm -rf "$kept"
TMPDIR=$tmp/t "$here/run-scenario" "$1" "$tmp/empty.sh" >"$tmp/out" 2>&1; rc=$?
expect --show "cat $tmp/out" "without NT_E2E_KEEP: 0" [ $rc = 0 ]
expect "and nothing left in \$TMPDIR" [ -z "$(ls -A "$tmp/t")" ]
nt_verdict keep
