#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Writes the Debian packages' copyright (machine-readable, from LICENSE) and
# changelog.gz (Debian's format, from CHANGELOG.md: one entry per "## VERSION"
# section, dated by the commit that added it).
# usage: debian-docs.sh SOURCE_DIR OUT_DIR SOURCE_PACKAGE MAINTAINER HOMEPAGE
set -eu
src=$1 out=$2 name=$3 maint=$4 home=$5
mkdir -p "$out"

# copyright: the licence's own text, after its title and copyright lines.
holder=$(sed -n 's/^Copyright (c) \([0-9]*\), \(.*\)$/\1 \2/p' "$src/LICENSE")
[ -n "$holder" ] || { echo "debian-docs: no copyright line in LICENSE" >&2; exit 1; }
{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: libnat_traversal"
    echo "Source: $home"
    echo
    echo "Files: *"
    echo "Copyright: $holder"
    echo "License: BSD-3-Clause"
    sed -n '/^Redistribution and use/,$p' "$src/LICENSE" | sed 's/^$/./; s/^/ /'
} >"$out/copyright"

# date_of VERSION: the time the "## VERSION" heading came in, RFC 2822.
date_of() {
    t=""
    if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
        t=$(git -C "$src" log --format=%ct -S"## $1" -- CHANGELOG.md | tail -n 1)
    fi
    [ -n "$t" ] || t=${SOURCE_DATE_EPOCH:-$(date +%s)}
    LC_ALL=C date -u -R -d "@$t"
}

# Each section's paragraphs and bullets become "  * " entries, wrapped.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
awk -v dir="$tmp" '
    /^## / { n++; f = sprintf("%s/%03d", dir, n); print $2 > (f ".version"); close(f ".version"); next }
    n == 0 { next }
    { print > (f ".body") }
' "$src/CHANGELOG.md"
: >"$out/changelog"
for v in "$tmp"/*.version; do
    [ -e "$v" ] || { echo "debian-docs: no '## VERSION' section in CHANGELOG.md" >&2; exit 1; }
    body=${v%.version}.body
    version=$(cat "$v")
    {
        echo "$name ($version) unstable; urgency=medium"
        echo
        # One entry per paragraph or bullet, backquotes dropped, wrapped.
        [ -e "$body" ] && awk '
            function flush() { if (entry != "") print entry; entry = "" }
            /^[[:space:]]*$/ { flush(); next }
            /^- / { flush(); entry = substr($0, 3); next }
            { sub(/^[[:space:]]+/, ""); entry = entry == "" ? $0 : entry " " $0 }
            END { flush() }
        ' "$body" | tr -d '`' | while IFS= read -r entry; do
            printf '%s\n' "$entry" | fmt -w 74 | sed '1s/^/  * /; 2,$s/^/    /'
        done
        echo
        echo " -- $maint  $(date_of "$version")"
        echo
    } >>"$out/changelog"
done
sed -i '$d' "$out/changelog"
gzip -9n -c "$out/changelog" >"$out/changelog.gz"
