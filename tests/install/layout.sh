#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# What each component installs under DESTDIR, exactly; the stand-ins only
# when asked for; no RUNPATH; one version everywhere; the units, the
# tmpfiles entry and upnp-host's default plug-in point into the installed tree.
# usage: layout.sh PATHS   (the build's tests/install/paths.sh)
set -u
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"

lib=libnat_traversal.so
runtime="$NT_LIBDIR/$lib.$NT_MAJOR
$NT_LIBDIR/$lib.$NT_VERSION"
tool=""
for p in $NT_RUNTIME_PROGRAMS; do tool="$tool$NT_BINDIR/$p
"; done
tool="$tool$NT_MANDIR/man1/nat-traversal.1"
dev="$NT_INCLUDEDIR/nat_traversal.h
$NT_INCLUDEDIR/nat_traversal_version.h
$NT_LIBDIR/$lib
$NT_LIBDIR/pkgconfig/nat_traversal.pc
$NT_LIBDIR/cmake/NatTraversal/NatTraversalConfig.cmake
$NT_LIBDIR/cmake/NatTraversal/NatTraversalConfigVersion.cmake
$NT_LIBDIR/cmake/NatTraversal/NatTraversalTargets-$NT_CONFIG.cmake
$NT_LIBDIR/cmake/NatTraversal/NatTraversalTargets.cmake
$NT_MANDIR/man3/nat_traversal.3"
store="$NT_LIBDIR/libmeltor.so
$NT_BINDIR/meltor-param
$NT_TMPFILESDIR/meltor.conf
$NT_MANDIR/man1/meltor-param.1"
standins="$NT_SBINDIR/device-services
$NT_SBINDIR/upnp-host
$NT_UNITDIR/device-services.service
$NT_UNITDIR/upnp-host@.service
$NT_DBUSDIR/com.zarn.DeviceServices.conf
$NT_MANDIR/man8/device-services.8
$NT_MANDIR/man8/upnp-host.8"
sorted() { printf '%s\n' "$@" | LC_ALL=C sort; }

# Each component alone, then the default set (runtime, tool and dev, no
# stand-ins).
for c in runtime tool dev store standins default; do
    d=$work/$c
    mkdir -p "$d"
    case $c in
    default) nt_install "$d"; want=$(sorted "$runtime" "$tool" "$dev") ;;
    *) nt_install "$d" $c; want=$(eval sorted \"\$$c\") ;;
    esac
    expect_out "$c: exactly its files" "$want" nt_tree "$d"
done
d=$work/default
expect_empty "the stand-in parameter store is not installed by default" \
    find "$d" -name 'libmeltor*'

# The library: real file, SONAME link, development link.
expect_out "$lib.$NT_MAJOR -> $lib.$NT_VERSION" "$lib.$NT_VERSION" readlink "$d$NT_LIBDIR/$lib.$NT_MAJOR"
expect_out "$lib -> $lib.$NT_MAJOR" "$lib.$NT_MAJOR" readlink "$d$NT_LIBDIR/$lib"
expect_out "installed exports, version node and SONAME" \
    "exports ok: $(sed -n 's/^ *[A-Za-z_][A-Za-z0-9_]*;$/x/p' "$NT_EXPORTS" | wc -l) symbols, all NAT_TRAVERSAL_$NT_MAJOR, SONAME $lib.$NT_MAJOR; $(nt_private_count) private, all NAT_TRAVERSAL_PRIVATE_$NT_VERSION" \
    sh "$NT_CHECK_EXPORTS" "$d$NT_LIBDIR/$lib.$NT_VERSION" "$NT_EXPORTS" "$lib.$NT_MAJOR" "$NT_PRIVATE_EXPORTS"

# cmake --install --strip: the same files, without debug information or
# symbol table, and the same dynamic symbols.
st=$work/stripped
if DESTDIR=$st "$NT_CMAKE" --install "$NT_BUILD" --strip >>"$work/install.log" 2>&1; then
    expect_out "--strip: the same files" "$(nt_tree "$d")" nt_tree "$st"
    for f in $(nt_elf_files "$st"); do
        expect_empty "--strip: ${f#"$st"} has no debug information or symbol table" \
            sh -c "readelf -S -W '$f' | grep -E ' \.(debug_[a-z]+|symtab) '"
    done
    expect_out "--strip: exports intact" \
        "$(sh "$NT_CHECK_EXPORTS" "$d$NT_LIBDIR/$lib.$NT_VERSION" "$NT_EXPORTS" "$lib.$NT_MAJOR" "$NT_PRIVATE_EXPORTS")" \
        sh "$NT_CHECK_EXPORTS" "$st$NT_LIBDIR/$lib.$NT_VERSION" "$NT_EXPORTS" "$lib.$NT_MAJOR" "$NT_PRIVATE_EXPORTS"
else
    nt_fail "cmake --install --strip failed: $(tail -n 20 "$work/install.log")"
fi

# Nothing installed carries a run path (into the build tree or anywhere),
# unless the build was asked for one to a pupnp outside the system's
# folders (NT_PUPNP_RUNPATH): then exactly that one, a RUNPATH.
all=$work/all
nt_install "$all"
nt_install "$all" store
nt_install "$all" standins
elves=$(nt_elf_files "$all")
n=$(printf '%s\n' "$elves" | grep -c .)
[ "$n" -ge 5 ] && nt_pass "$n ELF files installed" || nt_fail "only $n ELF files found: $elves"
for f in $elves; do
    if [ -z "$NT_INSTALL_RUNPATH" ]; then
        expect_empty "no RUNPATH or RPATH: ${f#"$all"}" sh -c "readelf -d '$f' | grep -E '\((RUNPATH|RPATH)\)'"
    else
        expect_out "only the RUNPATH to pupnp ($NT_INSTALL_RUNPATH): ${f#"$all"}" \
            "(RUNPATH) Library runpath: [$NT_INSTALL_RUNPATH]" \
            sh -c "readelf -d '$f' | grep -E '\((RUNPATH|RPATH)\)' | sed 's/^ *0x[0-9a-f]* *//; s/  */ /g'"
    fi
done
# (Debug information may name it; no other file may.)
named=$(nt_tree "$all" | while read -r f; do
    [ -L "$all$f" ] && continue
    printf '%s\n' "$elves" | grep -qxF "$all$f" && continue
    grep -qF "$NT_BUILD" "$all$f" && echo "$f"
done)
[ -z "$named" ] && nt_pass "no installed text file names the build tree" ||
    nt_fail "installed files that name the build tree: $named"

# One version everywhere: project(), header, .pc, package, CHANGELOG.
expect_out "the version header" "#define NAT_TRAVERSAL_VERSION \"$NT_VERSION\"" \
    grep '^#define NAT_TRAVERSAL_VERSION ' "$d$NT_INCLUDEDIR/nat_traversal_version.h"
expect_out "the header includes it" '#include "nat_traversal_version.h"' \
    grep '^#include "nat_traversal_version.h"' "$d$NT_INCLUDEDIR/nat_traversal.h"
expect_out "the .pc's version" "$NT_VERSION" nt_pc "$d" --modversion nat_traversal
pcfile=$d$NT_LIBDIR/pkgconfig/nat_traversal.pc
expect_out "the .pc's home page" "URL: $NT_HOMEPAGE_URL" grep '^URL: ' "$pcfile"
# The header includes only pthread.h and stdint.h: the .pc needs no module.
expect_empty "the .pc requires no module" grep -E '^Requires(\.private)?:' "$pcfile"
# The licence in what the dev component installs.
for f in "$pcfile" "$d$NT_LIBDIR/cmake/NatTraversal/NatTraversalConfig.cmake" \
         "$d$NT_LIBDIR/cmake/NatTraversal/NatTraversalConfigVersion.cmake" \
         "$d$NT_INCLUDEDIR/nat_traversal.h" "$d$NT_INCLUDEDIR/nat_traversal_version.h"; do
    expect "licence named in ${f#"$d"}" sh -c "head -n 1 '$f' | grep -qF 'SPDX-License-Identifier: BSD-3-Clause'"
done
expect_out "the package's version" "set(PACKAGE_VERSION \"$NT_VERSION\")" \
    grep '^set(PACKAGE_VERSION ' "$d$NT_LIBDIR/cmake/NatTraversal/NatTraversalConfigVersion.cmake"
expect_out "CHANGELOG's newest release" "## $NT_VERSION" \
    sh -c "grep -m1 '^## ' '$NT_SOURCE/CHANGELOG.md' | cut -d' ' -f1-2"

# Each installed man page's .TH names the version and the last commit's day.
day=$(TZ=UTC git -C "$NT_SOURCE" log -1 --format=%cd --date=format-local:%Y-%m-%d 2>/dev/null)
[ -n "${SOURCE_DATE_EPOCH:-}" ] && day=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
for page in $(cd "$all$NT_MANDIR" && ls man*/*); do
    expect_out "$page: .TH with the date and version" \
        "\"$day\" \"libnat_traversal $NT_VERSION\"" \
        sh -c "sed -n 's/^\.TH [^ ]* [0-9] \(\"[^\"]*\" \"[^\"]*\"\).*/\1/p' '$all$NT_MANDIR/$page'"
done
expect_out "the C API's page is among them" "man3/nat_traversal.3" \
    sh -c "cd '$all$NT_MANDIR' && ls man3/*"

# upnp-host's default plug-in is the runtime component's SONAME link.
expect_out "upnp-host's default --plugin" "$NT_PLUGIN" \
    sh -c "'$all$NT_SBINDIR/upnp-host' --help | sed -n 's/.*--plugin PATH.*(default \(.*\))$/\1/p'"
expect_out "the default plug-in is installed" "$NT_LIBDIR/$lib.$NT_MAJOR" \
    sh -c "[ -e '$all$NT_PLUGIN' ] && echo '$NT_PLUGIN'"

# The units: each program they start is installed; systemd accepts them.
units=$all$NT_UNITDIR
expect_out "device-services.service is Type=dbus with its bus name" "Type=dbus
BusName=com.zarn.DeviceServices" grep -E '^(Type|BusName)=' "$units/device-services.service"
for u in device-services.service upnp-host@.service; do
    for prog in $(sed -n 's/^Exec[A-Za-z]*=\([^ ]*\).*/\1/p' "$units/$u"); do
        case $prog in
        "$NT_SBINDIR"/*) [ -x "$all$prog" ] && nt_pass "$u: $prog is installed" || nt_fail "$u: $prog is not installed" ;;
        /bin/kill) [ -x /bin/kill ] && nt_pass "$u: $prog" || nt_fail "$u: no $prog" ;;
        *) nt_fail "$u: starts $prog, neither installed here nor /bin/kill" ;;
        esac
    done
done
if command -v systemd-analyze >/dev/null 2>&1; then
    # Outside a root folder, with the installed programs' own paths and a
    # dbus.socket of its own, so the machine's units play no part.
    mkdir "$work/units"
    for u in device-services.service upnp-host@.service; do
        sed "s|=$NT_SBINDIR/|=$all$NT_SBINDIR/|" "$units/$u" >"$work/units/$u"
    done
    printf '[Socket]\nListenStream=%s/bus\n' "$work" >"$work/units/dbus.socket"
    for u in device-services.service upnp-host@eth0.service; do
        expect_out "systemd-analyze verify $u" "" \
            env SYSTEMD_UNIT_PATH="$work/units:" MANPATH="$all$NT_PREFIX/share/man" \
            systemd-analyze verify "$work/units/$u"
    done
    # Their sandboxing: an exposure of at most 3.0 each (the units' own
    # comments say what each keeps, and why).
    for u in device-services.service upnp-host@.service; do
        exposure=$(systemd-analyze security --offline=true --no-pager "$work/units/$u" 2>&1 |
            sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
        if [ -z "$exposure" ]; then
            nt_fail "systemd-analyze security $u gave no exposure level"
        elif awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }'; then
            nt_pass "$u: exposure $exposure, at most 3.0"
        else
            nt_fail "$u: exposure $exposure, above 3.0"
        fi
        n=${u%.service}
        expect_out "$u: Documentation= names its man page alone" "Documentation=man:${n%@}(8)" \
            grep '^Documentation=' "$work/units/$u"
    done
else
    nt_fail "systemd-analyze is not installed (package systemd)"
fi

# The tmpfiles entry makes the store's folder.
store_dir=$(dirname "$NT_STORE")
expect_out "tmpfiles.d entry" "d $store_dir 0755 root root -" grep -v '^#' "$all$NT_TMPFILESDIR/meltor.conf"
if [ "$(id -u)" = 0 ]; then
    expect_out "systemd-tmpfiles makes $store_dir" "drwxr-xr-x" sh -c "
        systemd-tmpfiles --root='$all' --create '$all$NT_TMPFILESDIR/meltor.conf' &&
        stat -c %A '$all$store_dir'"
else
    echo "not root: systemd-tmpfiles (which sets the owner root) not run"
fi
nt_verdict
