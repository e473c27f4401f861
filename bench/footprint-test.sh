#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# footprint.sh given the library's symbolic link (libnat_traversal.so, as
# the documents write it) reports the library's own size and sections, the
# same as given the file itself, and names the file it measured.
# usage: footprint-test.sh LINK
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/support/testlib.sh"
link=$1 real=$(readlink -f "$1")
expect "the argument is a link" [ -L "$link" ]
by_link=$("$here/footprint.sh" "$link")
by_file=$("$here/footprint.sh" "$real")
size=$(stat -c %s "$real")
first=$(echo "$by_link" | sed -n 1p)
expect "the link's report has the file's size: [$first]" \
    [ "$first" = "== $(basename "$link") -> $(basename "$real"): $size bytes on disk" ]
expect "the rest is the file's report" [ "$(echo "$by_link" | sed 1d)" = "$(echo "$by_file" | sed 1d)" ]
tsv_link=$("$here/footprint.sh" --tsv x "$link") tsv_file=$("$here/footprint.sh" --tsv x "$real")
expect "--tsv: the same line" [ "$tsv_link" = "$tsv_file" ]
nt_verdict footprint
