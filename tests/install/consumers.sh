#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# A program of a device's own, built twice against the installed tree under
# a DESTDIR only, with pkg-config and with find_package(NatTraversal), then
# run: it calls getRandomPort and initLib and prints the release.
# usage: consumers.sh PATHS   (the build's tests/install/paths.sh)
set -u
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"

d=$work/root
nt_install "$d"
# The parameter store the plug-in needs, as a device's sysroot has its own.
nt_install "$d" store
libdir=$d$NT_LIBDIR
src=$NT_SOURCE/tests/install/consumer
consumer_out="version $NT_VERSION ($NT_MAJOR.$(echo "$NT_VERSION" | cut -d. -f2).$(echo "$NT_VERSION" | cut -d. -f3))
getRandomPort: in range
initLib: version 1"
# The plug-in's own needs (libmeltor.so) resolve in the sysroot at link time.
link_extra="-Wl,-rpath-link,$libdir"

# The program must name the installed library by its SONAME, found in the tree.
check_binary() {
    name=$1 bin=$2
    expect_out "$name: needs libnat_traversal.so.$NT_MAJOR" "libnat_traversal.so.$NT_MAJOR" \
        sh -c "readelf -d '$bin' | sed -n 's/.*(NEEDED).*\[\(libnat_traversal[^]]*\)\]/\1/p'"
    expect_out "$name: it loads the installed one" "$libdir/libnat_traversal.so.$NT_MAJOR" \
        sh -c "LD_LIBRARY_PATH='$libdir' ldd '$bin' | sed -n 's/.*libnat_traversal[^ ]* => \([^ ]*\) .*/\1/p'"
    expect_out "$name: runs" "$consumer_out" env LD_LIBRARY_PATH="$libdir" "$bin"
}

# pkg-config, pointed at the tree as at a sysroot.
flags=$(nt_pc "$d" --cflags --libs nat_traversal) || nt_fail "pkg-config --cflags --libs nat_traversal"
# shellcheck disable=SC2086
expect "pkg-config: flags name only the tree" nt_flags_in_tree "$d" $flags
for f in "-I$d$NT_INCLUDEDIR" "-L$libdir" -lnat_traversal; do
    expect "pkg-config: $f among the flags" sh -c "echo ' $flags ' | grep -qF -- ' $f '"
done
expect_empty "pkg-config: it requires no module, even privately" \
    nt_pc "$d" --print-requires --print-requires-private nat_traversal
expect_empty "pkg-config: no pupnp folder among the flags" sh -c "echo '$flags' | grep -F upnp"
# shellcheck disable=SC2086
if "$NT_CC" -std=c99 -Wall -Wextra -Werror "$src/consumer.c" -o "$work/consumer-pc" $flags $link_extra \
        >"$work/cc.log" 2>&1; then
    nt_pass "pkg-config: built"
    check_binary pkg-config "$work/consumer-pc"
else
    nt_fail "pkg-config: the build failed: $(cat "$work/cc.log")"
fi

# find_package, from the tree's prefix.
cm() {
    "$NT_CMAKE" -S "$src" -B "$work/$1" -DCMAKE_C_COMPILER="$NT_CC" \
        -DCMAKE_PREFIX_PATH="$d$NT_PREFIX" -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXE_LINKER_FLAGS="$link_extra" "$@"
}
if cm cmake >"$work/cmake.log" 2>&1 && "$NT_CMAKE" --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
    nt_pass "find_package: built"
    expect_out "find_package: the tree's package, its version" \
        "-- NatTraversal $NT_VERSION found in $libdir/cmake/NatTraversal" \
        grep -- '-- NatTraversal ' "$work/cmake.log"
    check_binary find_package "$work/cmake/consumer"
else
    nt_fail "find_package: the build failed: $(tail -n 30 "$work/cmake.log")"
fi
# Another major version is not this one.
next=$((NT_MAJOR + 1))
expect_error "find_package(NatTraversal $next) is refused" "NatTraversalConfig.cmake, version: $NT_VERSION" \
    cm cmake-next -DWANT_MAJOR=$next
nt_verdict
