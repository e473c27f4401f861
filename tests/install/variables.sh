#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# docs/PACKAGING.md's table names every NT_* cache variable of this build
# and every install folder variable the CMake files use, and no NT_*
# variable that no CMake file defines.
# usage: variables.sh PATHS   (the build's tests/install/paths.sh)
set -u
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"
doc=$NT_SOURCE/docs/PACKAGING.md
rows=$(sed -n 's/^| `\([A-Z][A-Z0-9_]*\)` |.*/\1/p' "$doc" | LC_ALL=C sort -u)
cached=$(sed -n 's/^\(NT_[A-Z0-9_]*\):[A-Z]*=.*/\1/p' "$NT_BUILD/CMakeCache.txt" | grep -v ':INTERNAL' | LC_ALL=C sort -u)
cmake_files=$(cd "$NT_SOURCE" && git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' 2>/dev/null ||
    find . -path ./build -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print)
dirs=$(cd "$NT_SOURCE" && grep -ohE 'CMAKE_INSTALL_(FULL_)?[A-Z]+DIR\b' $cmake_files | sed 's/FULL_//' | LC_ALL=C sort -u)
missing=""
for v in $cached $dirs CMAKE_INSTALL_PREFIX; do
    printf '%s\n' "$rows" | grep -qx "$v" || missing="$missing $v"
done
[ -z "$missing" ] && nt_pass "every cache variable and install folder is in docs/PACKAGING.md" ||
    nt_fail "docs/PACKAGING.md's table lacks:$missing"
stale=""
for v in $(printf '%s\n' "$rows" | grep '^NT_'); do
    (cd "$NT_SOURCE" && grep -qE "(set|option|find_program)\($v\b" $cmake_files) || stale="$stale $v"
done
[ -z "$stale" ] && nt_pass "every NT_ variable of the table is defined by a CMake file" ||
    nt_fail "docs/PACKAGING.md names variables no CMake file defines:$stale"
nt_verdict
