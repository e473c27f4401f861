#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# What the plug-in costs on a device: sections, needed libraries, exports.
#
# usage: footprint.sh LIB            a report for people
#        footprint.sh --tsv NAME LIB one tab-separated line for scripts/bench:
#                     NAME text data bss stripped needed(comma-separated)
# Sections are summed as size(1) does (text: allocated and read-only, data:
# allocated and writable, bss: allocated without file contents), from
# readelf, which reads any target's ELF; the stripped size needs the
# target's strip (TRIPLET-strip, else strip), "n/a" without one. A symbolic
# link (libnat_traversal.so) is followed to the library it names.
set -eu
tsv=""
if [ "${1:-}" = --tsv ]; then tsv=$2; shift 2; fi
[ $# = 1 ] || { echo "usage: footprint.sh [--tsv NAME] LIB" >&2; exit 2; }
given=$1
lib=$(readlink -f "$given")
[ -f "$lib" ] || { echo "footprint.sh: no such file: $given" >&2; exit 2; }

# sections: "text data bss" from the section headers.
sections() {
    readelf -SW "$lib" | awk '
        function hex(s,    i, n) { n = 0; s = tolower(s); for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return n }
        /^ *\[ *[0-9]+\]/ {
            sub(/^ *\[ *[0-9]+\] */, "")
            # name type address offset size entsize flags ...
            size = hex($5); flags = $7
            if (flags !~ /A/) next
            if ($2 == "NOBITS") bss += size
            else if (flags ~ /W/) data += size
            else text += size
        }
        END { printf "%d %d %d\n", text, data, bss }'
}
needed() { readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
stripped() {
    machine=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p')
    case $machine in
        *80386*) tools="i686-linux-gnu-strip strip" ;;
        ARM) tools="arm-linux-gnueabihf-strip" ;;
        AArch64) tools="aarch64-linux-gnu-strip" ;;
        *) tools="strip" ;;
    esac
    tmp=$(mktemp)
    for s in $tools; do
        if command -v "$s" >/dev/null 2>&1 && "$s" -o "$tmp" "$lib" 2>/dev/null; then
            stat -c %s "$tmp"; rm -f "$tmp"; return 0
        fi
    done
    rm -f "$tmp"
    echo n/a
}

if [ -n "$tsv" ]; then
    set -- $(sections)
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$tsv" "$1" "$2" "$3" "$(stripped)" "$(needed | paste -sd, -)"
    exit 0
fi
shown=$(basename "$given")
[ "$given" -ef "$lib" ] && [ ! -L "$given" ] || shown="$shown -> $(basename "$lib")"
echo "== $shown: $(stat -c %s "$lib") bytes on disk"
set -- $(sections)
echo "text $1  data $2  bss $3"
echo "== needed libraries"
needed | sed 's/^/  /'
echo "== exported symbols: $(nm -D --defined-only "$lib" | wc -l)"
echo "== stripped: $(stripped) bytes"
