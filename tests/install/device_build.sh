#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The device build (NT_DEVICE_BUILD=ON), configured and built afresh: only
# the plug-in and the device-side programs (the runtime component), nothing
# looked for but pupnp, libsystemd and the parameter store, the needed
# libraries and exports as in the normal build, no RUNPATH; once with a
# device's own libmeltor.so (NT_MELTOR_LIBRARY), once with ours.
# usage: device_build.sh PATHS   (the build's tests/install/paths.sh)
set -u
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"
jobs=2
lib=libnat_traversal.so

# A device's own parameter store, as a sysroot would hold it.
device_meltor=$work/sysroot/lib/libmeltor.so
mkdir -p "$(dirname "$device_meltor")"
cp "$NT_MELTOR_BUILT" "$device_meltor"

# The pupnp the build under test was configured with.
PKG_CONFIG_PATH=$NT_PKG_CONFIG_PATH
export PKG_CONFIG_PATH

# build NAME CMAKE_ARGS...: configures and builds $work/NAME.
build() {
    name=$1; shift
    if "$NT_CMAKE" -S "$NT_SOURCE" -B "$work/$name" -G "Unix Makefiles" -DNT_DEVICE_BUILD=ON \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNT_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
            -DCMAKE_C_COMPILER="$NT_CC" -DCMAKE_CXX_COMPILER="$NT_CXX" "$@" >"$work/$name.log" 2>&1 &&
       "$NT_CMAKE" --build "$work/$name" -j "$jobs" >>"$work/$name.log" 2>&1; then
        nt_pass "$name: configured and built"
    else
        nt_fail "$name: the build failed: $(tail -n 30 "$work/$name.log")"
        return 1
    fi
}
# targets NAME: the build's own targets (not make's or CMake's built-in ones).
targets() {
    "$NT_CMAKE" --build "$work/$1" --target help | sed -n 's/^\.\.\. \([^ ./]*\)$/\1/p' |
        grep -vxE 'all|clean|depend|edit_cache|install|list_install_components|rebuild_cache' | LC_ALL=C sort
}
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort; }

check_plugin() {
    name=$1 b=$work/$1
    plugin=$b/$lib.$NT_VERSION
    expect_empty "$name: nothing looked for but the platform's libraries" \
        grep -E '^(nlohmann_json|GTest|benchmark|Python[0-9]*)_DIR' "$b/CMakeCache.txt"
    expect_out "$name: needs what the normal build's plug-in needs" "$(needed "$NT_BUILD/$lib")" needed "$plugin"
    expect_empty "$name: needs only pupnp, libsystemd, the parameter store and libc" \
        sh -c "readelf -d '$plugin' | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
               grep -vxE 'libupnp\.so\.[0-9]+|libixml\.so\.[0-9]+|libsystemd\.so\.0|libmeltor\.so|libc\.so\.6'"
    expect_empty "$name: no RUNPATH, even in its build folder" \
        sh -c "readelf -d '$plugin' | grep -E '\((RUNPATH|RPATH)\)'"
    for p in $NT_RUNTIME_PROGRAMS; do
        # The parameter store too: status reads the protocol entry there,
        # which readConfig does not load.
        expect_empty "$name: $p needs only the plug-in, pupnp, libsystemd, the parameter store and libc" \
            sh -c "readelf -d '$b/tools/$p' | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
                   grep -vxE 'libnat_traversal\.so\.$NT_MAJOR|libupnp\.so\.[0-9]+|libixml\.so\.[0-9]+|libsystemd\.so\.0|libmeltor\.so|libc\.so\.6'"
        expect_empty "$name: $p has no RUNPATH" sh -c "readelf -d '$b/tools/$p' | grep -E '\((RUNPATH|RPATH)\)'"
    done
    expect_out "$name: exports, version node and SONAME" \
        "exports ok: $(sed -n 's/^ *[A-Za-z_][A-Za-z0-9_]*;$/x/p' "$NT_EXPORTS" | wc -l) symbols, all NAT_TRAVERSAL_$NT_MAJOR, SONAME $lib.$NT_MAJOR; $(nt_private_count) private, all NAT_TRAVERSAL_PRIVATE_$NT_VERSION" \
        sh "$NT_CHECK_EXPORTS" "$plugin" "$NT_EXPORTS" "$lib.$NT_MAJOR" "$NT_PRIVATE_EXPORTS"
}

# install_tree NAME [COMPONENT]: what a DESTDIR install of the build holds.
install_tree() {
    d=$work/$1-root${2:+-$2}
    mkdir -p "$d"
    DESTDIR=$d "$NT_CMAKE" --install "$work/$1" ${2:+--component "$2"} >>"$work/$1.log" 2>&1 ||
        nt_fail "$1: cmake --install ${2:+--component $2} failed"
    nt_tree "$d"
}

libdir=/usr/lib/$("$NT_CC" -print-multiarch 2>/dev/null)
libdir=${libdir%/}
device_tree="/usr/include/nat_traversal.h
/usr/include/nat_traversal_version.h
$libdir/cmake/NatTraversal/NatTraversalConfig.cmake
$libdir/cmake/NatTraversal/NatTraversalConfigVersion.cmake
$libdir/cmake/NatTraversal/NatTraversalTargets-relwithdebinfo.cmake
$libdir/cmake/NatTraversal/NatTraversalTargets.cmake
$libdir/$lib
$libdir/$lib.$NT_MAJOR
$libdir/$lib.$NT_VERSION
$libdir/pkgconfig/nat_traversal.pc"
for p in $NT_RUNTIME_PROGRAMS; do device_tree="$device_tree
/usr/bin/$p"; done
device_tree="$device_tree
/usr/share/man/man1/nat-traversal.1
/usr/share/man/man3/nat_traversal.3"
device_tree=$(printf '%s\n' "$device_tree" | LC_ALL=C sort)
# The build's own targets: the plug-in's, and the device-side programs.
plugin_targets="nat_traversal nt_cmdline nt_config nt_igd nt_log_syslog nt_pcp nt_plugin nt_tool_checks $NT_RUNTIME_PROGRAMS"
list() { printf '%s\n' $* | LC_ALL=C sort; }

# With the device's own parameter store: nothing of ours is built.
if build device -DNT_MELTOR_LIBRARY="$device_meltor"; then
    expect_out "device: only the plug-in, its parts and the device-side programs" \
        "$(list $plugin_targets)" targets device
    check_plugin device
    expect_out "device: linked with the device's libmeltor.so" "1" \
        sh -c "grep -cF '$device_meltor' '$work/device/CMakeFiles/nat_traversal.dir/link.txt'"
    expect_out "device: a plain install is the runtime and development files" "$device_tree" \
        install_tree device
    expect_empty "device: no stand-ins to install" install_tree device standins
    expect_empty "device: no stand-in store to install" install_tree device store
fi

# Without PCP and NAT-PMP (-DNT_PCP=OFF): the client is neither built nor
# linked, and the plug-in holds none of its code.
if build nopcp -DNT_MELTOR_LIBRARY="$device_meltor" -DNT_PCP=OFF; then
    expect_out "nopcp: the same targets but the PCP/NAT-PMP client" \
        "$(list $plugin_targets | grep -vx 'nt_pcp')" targets nopcp
    expect_empty "nopcp: no PCP/NAT-PMP code in the plug-in" \
        sh -c "nm '$work/nopcp/$lib.$NT_VERSION' | grep -E ' pmp|[Pp]cp'"
    expect_empty "nopcp: nor in the tool" sh -c "nm '$work/nopcp/tools/nat-traversal' | grep -E ' pmp'"
    expect_out "nopcp: the normal build's plug-in has it" "pmpMap" \
        sh -c "nm '$NT_BUILD/$lib.$NT_VERSION' | sed -n 's/.* \\(pmpMap\\)\$/\\1/p'"
fi

# With ours, built only to link against (and installable as a stand-in).
if build ours; then
    expect_out "ours: the same and libmeltor.so" "$(list $plugin_targets meltor nt_meltor_store)" \
        targets ours
    check_plugin ours
    expect_out "ours: a plain install leaves our libmeltor.so out" "$device_tree" install_tree ours
    expect_out "ours: the store component is our libmeltor.so alone" "$libdir/libmeltor.so" \
        install_tree ours store
    expect_empty "ours: no other stand-ins to install" install_tree ours standins
fi
nt_verdict
