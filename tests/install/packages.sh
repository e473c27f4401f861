#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages on a fresh minimal Debian root: scripts/package makes
# them from this tree, dpkg -i installs them into a root that mmdebstrap
# made from Debian's archive (with only what their Depends name, systemd,
# and a C compiler, pkg-config and CMake for the consumer), and there the consumer
# builds against the installed -dev package, with pkg-config and with
# find_package, and runs; the installed programs start; removal and purge
# leave none of their files. The base root is tests/install/base-root's,
# made before the tests (it needs Debian's archive). Root only (chroot).
# usage: packages.sh PATHS   (the build's tests/install/paths.sh)
set -u
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"
[ "$(id -u)" = 0 ] || { echo "not root: the fresh root is a chroot: skipping"; exit 77; }
for p in dpkg-deb unshare chroot sha256sum; do
    command -v $p >/dev/null 2>&1 || nt_die "$p is not installed (scripts/setup installs it)"
done
started=$(date +%s)

# The packages, from a build of their own beside this one.
debs=$work/debs
NT_JOBS=${NT_PACKAGE_JOBS:-2} "$NT_SOURCE/scripts/package" --no-setup --build "$NT_BUILD/package-build" \
    --out "$debs" >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; nt_die "scripts/package failed"; }
names=""
for deb in "$debs"/*.deb; do names="$names $(dpkg-deb -f "$deb" Package)"; done
expect_out "scripts/package made the five packages" \
    "libnat-traversal-dev libnat-traversal1 nat-traversal nat-traversal-standins nat-traversal-store-standin" \
    sh -c "echo $names | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ \$//'"
expect "lintian -I -E --pedantic found nothing (scripts/package)" grep -qx 'package: lintian clean' "$work/package.log"

# Reproducible: a second run of the same commit, built afresh in another
# folder on another file system (a tmpfs), gives the same files.
mkdir -p "$work/tmpfs"
NT_JOBS=${NT_PACKAGE_JOBS:-2} unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs "$1" && "$2/scripts/package" --no-setup --no-lintian --build "$1/build" --out "$1/debs" &&
    cp -r "$1/debs" "$3"' _ "$work/tmpfs" "$NT_SOURCE" "$work/debs2" >"$work/package2.log" 2>&1 ||
    { cat "$work/package2.log" >&2; nt_die "scripts/package (again) failed"; }
expect_out "a second run gives the same .deb files" "$(cd "$debs" && sha256sum ./*.deb)" \
    sh -c "cd '$work/debs2' && sha256sum ./*.deb"
# The home page from the environment, the maintainer from the option.
NT_HOMEPAGE_URL=https://nat-traversal.example.org/ NT_JOBS=${NT_PACKAGE_JOBS:-2} "$NT_SOURCE/scripts/package" \
    --no-setup --no-lintian --build "$NT_BUILD/package-build" --out "$work/debs3" \
    --maintainer 'Ann Packager <ann@example.org>' >"$work/package3.log" 2>&1 ||
    { cat "$work/package3.log" >&2; nt_die "scripts/package (with a home page and maintainer) failed"; }
expect_out "Homepage from NT_HOMEPAGE_URL, Maintainer from --maintainer" \
    "https://nat-traversal.example.org/|Ann Packager <ann@example.org>" \
    sh -c "for d in '$work/debs3'/*.deb; do echo \"\$(dpkg-deb -f \"\$d\" Homepage)|\$(dpkg-deb -f \"\$d\" Maintainer)\"; done | sort -u"
expect_out "and the .pc's URL" "URL: https://nat-traversal.example.org/" \
    sh -c "dpkg-deb --fsys-tarfile '$work/debs3'/libnat-traversal-dev_*.deb | tar -xOf - --wildcards '*/nat_traversal.pc' | grep '^URL:'"
expect_empty "without them, the placeholders and a word about it" \
    sh -c "grep -q 'the packages carry the .example placeholders' '$work/package.log' || echo no word"

# What each package says of itself.
field() { dpkg-deb -f "$(ls "$debs/$1"_*.deb)" "$2"; }
for want in "libnat-traversal1 libs same" "libnat-traversal-dev libdevel same" "nat-traversal net foreign" \
            "nat-traversal-store-standin misc no" "nat-traversal-standins net no"; do
    set -- $want
    expect_out "$1: Section $2, Multi-Arch $3" "$2 $3" echo "$(field $1 Section) $(field $1 Multi-Arch)"
done
expect_out "the tool is in its own package" "./usr/bin/nat-traversal" \
    sh -c "dpkg-deb -c '$debs'/nat-traversal_*.deb | grep -o './usr/bin/..*'"
expect_empty "the library's package holds no program" sh -c "dpkg-deb -c '$debs'/libnat-traversal1_*.deb | grep -E '/s?bin/'"
deps_of() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//'; }
expect_out "the library needs the parameter store by its virtual name only" "libmeltor" \
    sh -c "echo '$(deps_of libnat-traversal1)' | grep -E 'meltor|standin|nat-traversal'"
expect_out "the stand-in store provides it and needs only the C library" "libmeltor|libc6" \
    echo "$(field nat-traversal-store-standin Provides)|$(deps_of nat-traversal-store-standin)"
expect "the stand-ins need a bus daemon (dbus)" sh -c "echo '$(deps_of nat-traversal-standins)' | grep -qx dbus"
expect_out "-dev needs only the library" "libnat-traversal1 (= $NT_VERSION)" field libnat-traversal-dev Depends
expect "-dev holds nat_traversal(3)" sh -c "dpkg-deb -c '$debs'/libnat-traversal-dev_*.deb | grep -q 'man3/nat_traversal.3.gz'"

# The base root (tests/install/base-root, made before the tests: it needs
# the archive): exactly the packages' dependencies (first of each
# alternative, without ours and the store they provide), the consumer's
# tools, and systemd (its systemd-tmpfiles makes the store's folder at
# install).
nt_root_list_check base "$debs" systemd gcc libc6-dev make pkg-config cmake
cache=$("$NT_SOURCE/tests/install/base-root" --print base)
[ -f "$cache" ] || nt_die "no base root $cache (scripts/test makes it before the tests, outside their network namespace: tests/install/base-root)"
r=$work/root
mkdir -p "$r"
tar -xf "$cache" -C "$r" || nt_die "cannot unpack $cache"
printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"
chmod +x "$r/usr/sbin/policy-rc.d"
mkdir -p "$r/tmp/debs" "$r/tmp/consumer"
cp "$debs"/*.deb "$r/tmp/debs/"
cp "$NT_SOURCE/tests/install/consumer/consumer.c" "$NT_SOURCE/tests/install/consumer/CMakeLists.txt" "$r/tmp/consumer/"

# inroot SHELL-TEXT: runs in the root, in a mount namespace of its own.
inroot() {
    unshare -m --propagation private sh -c '
        mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" || exit 1
        chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 sh -c "$2"' _ "$r" "$1"
}

# A device's own store: a package of its own that provides libmeltor; the
# library installs with it alone, none of the stand-ins.
mkdir -p "$work/device/DEBIAN" "$work/device/usr/lib/device"
cp "$NT_MELTOR_BUILT" "$work/device/usr/lib/device/libmeltor.so"
printf 'Package: device-store\nVersion: 1\nArchitecture: %s\nProvides: libmeltor\nMaintainer: x <x@x>\nDescription: a device store\n' \
    "$(dpkg-deb -f "$debs"/libnat-traversal1_*.deb Architecture)" >"$work/device/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/device" "$r/tmp/device-store.deb" >/dev/null 2>&1 || nt_die "cannot build the device's store package"
expect "the library installs beside a device's own store, without the stand-ins" inroot \
    'dpkg -i /tmp/device-store.deb /tmp/debs/libnat-traversal1_*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }'
expect_empty "no stand-in came with it" inroot "dpkg-query -W -f='\${Status}\\n' nat-traversal-store-standin nat-traversal-standins 2>/dev/null | grep ' installed'"
expect "dpkg -P removes the library and the device's store" inroot 'dpkg -P libnat-traversal1 device-store >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }'

expect "dpkg -i installs the five packages" inroot 'dpkg -i /tmp/debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }'
expect_out "the store's folder is made at install" "755 root" inroot "stat -c '%a %U' /var/lib/meltor"
for n in $names; do
    expect_out "$n is installed" "install ok installed" inroot "dpkg-query -W -f='\${Status}' $n"
done
expect "the loader's cache has the plug-in (ldconfig trigger)" inroot 'ldconfig -p | grep -q "libnat_traversal.so.1 "'
expect "each package has its copyright and changelog" inroot \
    "for n in $names; do [ -s /usr/share/doc/\$n/copyright ] && gzip -t /usr/share/doc/\$n/changelog.gz || exit 1; done"

ver=$NT_VERSION
consumer_out="version $ver ($(echo "$ver" | tr . ' ' | awk '{print $1 "." $2 "." $3}'))
getRandomPort: in range
initLib: version 1"
expect_out "the consumer built with pkg-config runs" "$consumer_out" inroot \
    'cd /tmp/consumer && cc -std=c99 -Wall -Wextra -Werror consumer.c -o /tmp/consumer-pc $(pkg-config --cflags --libs nat_traversal) >/tmp/cc.log 2>&1 || { cat /tmp/cc.log; exit 1; }; /tmp/consumer-pc'
expect_out "the consumer built with find_package runs" "$consumer_out" inroot \
    'cmake -S /tmp/consumer -B /tmp/consumer-cmake >/tmp/cmake.log 2>&1 && cmake --build /tmp/consumer-cmake >>/tmp/cmake.log 2>&1 || { cat /tmp/cmake.log; exit 1; }; /tmp/consumer-cmake/consumer'
expect_out "find_package found the installed package" "-- NatTraversal $ver found in /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)/cmake/NatTraversal" \
    inroot 'grep -- "-- NatTraversal " /tmp/cmake.log'
for prog in nat-traversal upnp-host device-services meltor-param; do
    expect "$prog starts (--help)" inroot "$prog --help >/dev/null"
done

expect "dpkg -P removes them" inroot "dpkg -P $names >/tmp/dpkg-r.log 2>&1 || { cat /tmp/dpkg-r.log; exit 1; }"
expect_empty "none of their files is left" inroot \
    'ls -d /usr/lib/*/libnat_traversal* /usr/lib/*/libmeltor* /usr/include/nat_traversal.h /usr/bin/nat-traversal /usr/sbin/upnp-host /usr/share/doc/libnat-traversal1 /var/lib/meltor 2>/dev/null'
echo "package test: $(($(date +%s) - started)) s"
nt_verdict
