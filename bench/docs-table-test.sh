#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# bench/docs-table: a table put between the markers checks out; the same
# table edited by hand, an empty section and a quick run's table do not.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
printf '# Doc\n\ntext\n\n<!-- bench-table: begin -->\n<!-- bench-table: end -->\n\nafter\n' >"$tmp/doc.md"
cp "$tmp/doc.md" "$tmp/empty.md"
printf 'Measured by `scripts/bench` on host, a date, commit abc.\n\n| figure | measure |\n| --- | --- |\n| Listing | 1 ms |\n' >"$tmp/table.md"
"$here/docs-table" "$tmp/doc.md" "$tmp/table.md"
"$here/docs-table" --check "$tmp/doc.md" || fail "a written table does not check out"
grep -qx 'after' "$tmp/doc.md" && grep -qx 'text' "$tmp/doc.md" || fail "the text around the table changed"
# Written again: still one table.
"$here/docs-table" "$tmp/doc.md" "$tmp/table.md"
[ "$(grep -c '^| Listing' "$tmp/doc.md")" = 1 ] || fail "a second write left two tables"
sed 's/| 1 ms |/| 0.5 ms |/' "$tmp/doc.md" >"$tmp/edited.md"
! "$here/docs-table" --check "$tmp/edited.md" 2>/dev/null || fail "a hand edit checks out"
! "$here/docs-table" --check "$tmp/empty.md" 2>/dev/null || fail "no table checks out"
sed 's/`scripts\/bench`/`scripts\/bench --quick`/' "$tmp/table.md" >"$tmp/quick.md"
cp "$tmp/empty.md" "$tmp/q.md"
"$here/docs-table" "$tmp/q.md" "$tmp/quick.md"
! "$here/docs-table" --check "$tmp/q.md" 2>/dev/null || fail "a quick run's table checks out"
# The fleet's table: its own markers, a run of scripts/bench --fleet.
printf 'Measured by `scripts/bench --fleet` on host, a date, commit abc.\n\n| figure | measure |\n| --- | --- |\n| Fleet: start, N = 50 | 1 s |\n' >"$tmp/fleet.md"
sed 's/bench-table/bench-fleet/' "$tmp/empty.md" >"$tmp/f.md"
"$here/docs-table" --fleet "$tmp/f.md" "$tmp/fleet.md"
"$here/docs-table" --fleet --check "$tmp/f.md" || fail "a written fleet table does not check out"
! "$here/docs-table" --check "$tmp/f.md" 2>/dev/null || fail "a fleet table checks out as the whole run's"
sed 's/bench-fleet/bench-table/' "$tmp/empty.md" >"$tmp/w.md"
"$here/docs-table" "$tmp/w.md" "$tmp/fleet.md"
! "$here/docs-table" --check "$tmp/w.md" 2>/dev/null || fail "a fleet run's table checks out as a whole run's"
echo "docs-table: ok"
