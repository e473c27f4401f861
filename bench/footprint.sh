#!/bin/sh
# What the plug-in costs on a device: sections, needed libraries, exports.
# usage: footprint.sh LIBRARY [TOOL_PREFIX]  (TOOL_PREFIX: the binutils of a
# device target, e.g. arm-linux-gnueabihf-)
set -eu
lib=$1 p=${2:-}
echo "== $(basename "$lib"): $(stat -c %s "$lib") bytes on disk"
"${p}size" "$lib"
echo "== needed libraries"
"${p}readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
echo "== exported symbols: $("${p}nm" -D --defined-only "$lib" | wc -l)"
if command -v "${p}strip" >/dev/null; then
    tmp=$(mktemp); "${p}strip" -o "$tmp" "$lib"; echo "== stripped: $(stat -c %s "$tmp") bytes"; rm -f "$tmp"
fi
