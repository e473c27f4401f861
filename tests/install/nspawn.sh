#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages under a real systemd: scripts/package makes them, dpkg
# installs them into a Debian 12 root (systemd, dbus and their
# dependencies: tests/install/base-root's, made before the tests), and
# systemd-nspawn boots it inside tests/netns/netns-run's device namespace,
# the fake gateway as its router. The container shares that namespace, so
# its interface is nt-dev0, a name with a dash. nspawn-inner.sh drives the
# run from outside; tests/install/nspawn-check (the root's nt-check.service)
# checks the units inside. Root only; bounded by NT_NSPAWN_WAIT.
# usage: nspawn.sh PATHS   (the build's tests/install/paths.sh)
set -u
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"
[ "$(id -u)" = 0 ] || { echo "not root: systemd-nspawn and the network namespaces need root: skipping"; exit 77; }
for p in systemd-nspawn dpkg-deb unshare chroot jq; do
    command -v $p >/dev/null 2>&1 || nt_die "$p is not installed (scripts/setup installs it)"
done
started=$(date +%s)

debs=$work/debs
NT_JOBS=${NT_PACKAGE_JOBS:-2} "$NT_SOURCE/scripts/package" --no-setup --no-lintian \
    --build "$NT_BUILD/package-build" --out "$debs" >"$work/package.log" 2>&1 ||
    { cat "$work/package.log" >&2; nt_die "scripts/package failed"; }

# The root (tests/install/base-root, made before the tests: it needs the
# archive): the packages' dependencies and systemd as init.
nt_root_list_check boot "$debs" systemd systemd-sysv
cache=$("$NT_SOURCE/tests/install/base-root" --print boot)
[ -f "$cache" ] || nt_die "no boot root $cache (scripts/test makes it before the tests, outside their network namespace: tests/install/base-root)"
r=$work/root
mkdir -p "$r"
tar -xf "$cache" -C "$r" || nt_die "cannot unpack $cache"
mkdir -p "$r/tmp/debs"
cp "$debs"/*.deb "$r/tmp/debs/"
unshare -m --propagation private sh -c '
    mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" || exit 1
    printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d" && chmod +x "$1/usr/sbin/policy-rc.d"
    chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sh -c "dpkg -i /tmp/debs/*.deb" 2>&1
    rc=$?; rm -f "$1/usr/sbin/policy-rc.d"; exit $rc' _ "$r" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; nt_die "dpkg -i in the root failed"; }
rm -rf "$r/tmp/debs"
# nspawn keeps its locks and mount propagation folders in
# /run/systemd/nspawn: the container's own goes at the end, and the folders
# this test made when they are empty (another run may be using them).
machine=nt-check-$$
made_run=""
for d in /run/systemd /run/systemd/nspawn; do
    [ -e $d ] || { made_run=$d; break; }
done
cleanup() {
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    if [ -n "$made_run" ]; then
        rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null
        [ "$made_run" = /run/systemd/nspawn ] || rmdir /run/systemd 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# A machine id of its own, as a device has one.
[ -s "$r/etc/machine-id" ] || systemd-id128 new >"$r/etc/machine-id"
# Whether nspawn can make a container here at all (it needs a cgroup
# hierarchy it may write to, and mount and PID namespaces): if not, its own
# message says which. No journal link: that needs the machine's own machine
# id, which a fresh root (or chroot) may lack.
if ! probe=$(timeout 60 systemd-nspawn --register=no --keep-unit --link-journal=no -q --machine="$machine" -D "$r" /bin/true 2>&1); then
    echo "systemd-nspawn cannot start a container here: $(printf '%s' "$probe" | tail -n 3 | tr '\n' ' '): skipping"
    exit 77
fi

# The units' PrivateUsers= needs user namespaces in the container, which
# the kernel refuses to a process under chroot (as ../shared/fresh-machine
# runs the suite) and some container policies forbid: there, and only
# there, a drop-in turns it off, and the test says so.
if ! timeout 60 systemd-nspawn --register=no --keep-unit --link-journal=no -q --machine="$machine" -D "$r" \
        /usr/bin/unshare -U true >/dev/null 2>&1; then
    echo "note: no user namespaces in a container here (under chroot, or forbidden): the units run with a drop-in PrivateUsers=no"
    for u in device-services.service upnp-host@.service; do
        mkdir -p "$r/etc/systemd/system/$u.d"
        printf '[Service]\nPrivateUsers=no\n' >"$r/etc/systemd/system/$u.d/no-user-namespace.conf"
    done
fi

# The device's configuration: traversal on, the router left to discovery
# (the default route), ports 30000-30999.
printf '{"upnp": {"Enabled": true, "Router": "", "PortRange": [30000, 30999], "ExternalIPAddress": ""},\n "deviceInfo": {"SerialNumber": "AABBCC654321"}}\n' \
    >"$r/etc/device-services.json"
echo 'DEVICE_SERVICES_OPTIONS="--config /etc/device-services.json"' >"$r/etc/default/device-services"
install -m 0755 "$NT_SOURCE/tests/install/nspawn-check" "$r/usr/local/sbin/nt-check"
cat >"$r/etc/systemd/system/nt-check.service" <<'EOF'
[Unit]
Description=checks the installed units, then powers off
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/nt-check
ExecStopPost=/bin/systemctl --no-block poweroff
[Install]
WantedBy=default.target
EOF
ln -s /etc/systemd/system/nt-check.service "$r/etc/systemd/system/default.target.wants/nt-check.service" 2>/dev/null ||
    { mkdir -p "$r/etc/systemd/system/default.target.wants" &&
      ln -s /etc/systemd/system/nt-check.service "$r/etc/systemd/system/default.target.wants/nt-check.service"; }
mkdir -p "$work/share"

NT_ROOT=$NT_SOURCE NT_BUILD=$NT_BUILD NT_WORK=$work/share NSPAWN_ROOT=$r NSPAWN_MACHINE=$machine \
    "$NT_SOURCE/tests/netns/netns-run" -- bash "$NT_SOURCE/tests/install/nspawn-inner.sh"
rc=$?
echo "nspawn test: $(($(date +%s) - started)) s"
[ $rc = 0 ] && nt_verdict
exit $rc
