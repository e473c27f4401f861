#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages on a fresh minimal Debian root: scripts/package makes
# them from this tree, dpkg -i installs them into a root that mmdebstrap
# made from Debian's archive (with only what their Depends name and a C
# compiler, pkg-config and CMake for the consumer), and there the consumer
# builds against the installed -dev package, with pkg-config and with
# find_package, and runs; the installed programs start; removal and purge
# leave none of their files. The base root is tests/install/base-root's,
# made before the tests (it needs Debian's archive). Root only (chroot).
# usage: packages.sh PATHS   (the build's tests/install/paths.sh)
set -u
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"
[ "$(id -u)" = 0 ] || { echo "not root: the fresh root is a chroot: skipping"; exit 77; }
for p in mmdebstrap dpkg-deb unshare chroot sha256sum; do
    command -v $p >/dev/null 2>&1 || nt_die "$p is not installed (scripts/setup installs it)"
done
started=$(date +%s)

# The packages, from a build of their own beside this one.
debs=$work/debs
NT_JOBS=${NT_PACKAGE_JOBS:-2} "$NT_SOURCE/scripts/package" --no-setup --build "$NT_BUILD/package-build" \
    --out "$debs" >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; nt_die "scripts/package failed"; }
names=""
for deb in "$debs"/*.deb; do names="$names $(dpkg-deb -f "$deb" Package)"; done
expect_out "scripts/package made the three packages" "libnat-traversal-dev libnat-traversal1 nat-traversal-standins" \
    sh -c "echo $names | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ \$//'"
expect "lintian found nothing (scripts/package)" grep -qx 'package: lintian clean' "$work/package.log"

# The base root (tests/install/base-root, made before the tests: it needs
# the archive): exactly the packages' dependencies (first of each
# alternative, without ours and the store they provide), and the
# consumer's tools.
deps=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v -x -e '' -e libmeltor $(printf -- '-e %s ' $names) |
    LC_ALL=C sort -u)
listed=$(grep -v -e '^#' -e '^[[:space:]]*$' "$NT_SOURCE/tests/install/base-root.packages" |
    grep -v -x -e gcc -e libc6-dev -e make -e pkg-config -e cmake | LC_ALL=C sort -u)
if [ "$deps" != "$listed" ]; then
    printf '%s\n' "$deps" >"$work/deps"; printf '%s\n' "$listed" >"$work/listed"
    nt_fail "tests/install/base-root.packages is not what the packages depend on:$(diff "$work/deps" "$work/listed" |
        sed -n 's/^< / add /p; s/^> / remove /p' | tr -d '\n')"
    nt_verdict
fi
"$NT_SOURCE/tests/install/base-root" || nt_die "no base root (scripts/test makes it before the tests, outside their network namespace)"
cache=$("$NT_SOURCE/tests/install/base-root" --print)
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

expect "dpkg -i installs the three packages" inroot 'dpkg -i /tmp/debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }'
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
    'ls /usr/lib/*/libnat_traversal* /usr/lib/*/libmeltor* /usr/include/nat_traversal.h /usr/bin/nat-traversal /usr/sbin/upnp-host /usr/share/doc/libnat-traversal1 2>/dev/null'
echo "package test: $(($(date +%s) - started)) s"
nt_verdict
