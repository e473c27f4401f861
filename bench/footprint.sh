#!/bin/sh
# What the plug-in costs on a device: sections, needed libraries, exports.
set -eu
lib=$1
echo "== $(basename "$lib"): $(stat -c %s "$lib") bytes on disk"
size "$lib"
echo "== needed libraries"
readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
echo "== exported symbols: $(nm -D --defined-only "$lib" | wc -l)"
if command -v strip >/dev/null; then
    tmp=$(mktemp); strip -o "$tmp" "$lib"; echo "== stripped: $(stat -c %s "$tmp") bytes"; rm -f "$tmp"
fi
