#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The installed device-services on a dbus-daemon run from Debian's stock
# system.conf, with the installed policy folder as its package folder and a
# private socket: without the policy it may own nothing; with it, it owns
# its names, and readConfig and writeConfigActive of the installed plug-in
# work through it as root (the host daemon); others may not call.
#
# As root the bus runs as the stock file says (it drops to messagebus). As
# another user, the whole test runs as root of a user namespace of its own
# (the policy is root's); where messagebus is not mapped in the namespace
# (there, or in a container's), the bus stays root, since the switch cannot
# be made; 77 where user namespaces are not allowed.
# usage: system_bus.sh PATHS   (the build's tests/install/paths.sh)
set -u
stock=${NT_STOCK_SYSTEM_CONF:-/usr/share/dbus-1/system.conf}
[ -r "$stock" ] || { echo "no $stock (package dbus-system-bus-common): skipping"; exit 77; }
for p in dbus-daemon busctl; do
    command -v $p >/dev/null 2>&1 || { echo "$p is not installed: skipping"; exit 77; }
done
if [ "$(id -u)" != 0 ]; then
    unshare -r true 2>/dev/null || { echo "not root, and no user namespaces here: skipping"; exit 77; }
    exec unshare -r sh "$0" "$@"
fi
# mapped UID GID: this namespace can switch to that user.
mapped() {
    awk -v u="$1" '$1 <= u && u < $1 + $3 {f = 1} END {exit !f}' /proc/self/uid_map &&
        awk -v g="$2" '$1 <= g && g < $1 + $3 {f = 1} END {exit !f}' /proc/self/gid_map
}
as_messagebus=0
if id -u messagebus >/dev/null 2>&1 && mapped "$(id -u messagebus)" "$(id -g messagebus)"; then
    as_messagebus=1
else
    echo "messagebus is not a user this namespace can switch to: the bus stays root"
fi
. "$1"
. "$NT_SOURCE/tests/install/lib.sh"
# Nothing of the caller's buses may be reached.
for v in $(env | sed -n 's/^\(DBUS_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done

pids=
cleanup() {
    for p in $pids; do
        kill -0 "$p" 2>/dev/null && kill -TERM "$p" 2>/dev/null
    done
    for p in $pids; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
# The bus drops to messagebus, and "nobody" tries a call: both pass through.
chmod 711 "$work"

d=$work/root
nt_install "$d"
nt_install "$d" store
nt_install "$d" standins
libdir=$d$NT_LIBDIR
policy=$d$NT_DBUSDIR
[ -r "$policy/com.zarn.DeviceServices.conf" ] || { echo "FATAL: no policy in $policy"; exit 1; }

# make_conf NAME POLICY_DIR: the stock file with our socket and policy folder,
# and without the machine's own /etc additions, which could add listeners or
# holes; fork, pid file and syslog are turned off on the command line.
make_conf() {
    mkdir -p "$work/$1"
    sed -e "s|<listen>unix:path=/run/dbus/system_bus_socket</listen>|<listen>unix:path=$work/$1/socket</listen>|" \
        -e "s|<includedir>system.d</includedir>|<includedir>$2</includedir>|" \
        -e '\|<includedir>/etc/dbus-1/system.d</includedir>|d' \
        -e '\|<include ignore_missing="yes">/etc/dbus-1/system.conf</include>|d' \
        -e '\|<include ignore_missing="yes">/etc/dbus-1/system-local.conf</include>|d' \
        "$stock" >"$work/$1/system.conf"
    if [ $as_messagebus = 0 ]; then
        sed -i '\|<user>messagebus</user>|d' "$work/$1/system.conf"
    fi
    conf=$work/$1/system.conf
    # Each change took, and nothing else of the stock file changed.
    expect_out "$1: listens on its own socket only" "<listen>unix:path=$work/$1/socket</listen>" \
        sh -c "grep -o '<listen>.*</listen>' '$conf'"
    expect_out "$1: includes only $2" "<includedir>$2</includedir>" \
        sh -c "grep -o '<includedir>.*</includedir>' '$conf'"
    expect_empty "$1: nothing of /etc" grep -F '/etc/dbus-1' "$conf"
    changed=$(diff "$stock" "$conf" | grep -c '^<')
    want=5
    [ $as_messagebus = 0 ] && want=6
    [ "$changed" = $want ] && nt_pass "$1: $want lines of the stock file changed" ||
        nt_fail "$1: $changed lines of the stock file changed, want $want: $(diff "$stock" "$conf")"
}

# start_bus NAME: runs the bus of make_conf NAME; sets address.
start_bus() {
    dbus-daemon --config-file="$work/$1/system.conf" --nofork --nopidfile --nosyslog \
        --print-address=3 3>"$work/$1/address" </dev/null 2>"$work/$1/bus.log" &
    pids="$pids $!"
    bus=$!
    i=0
    while ! grep -q . "$work/$1/address" 2>/dev/null; do
        if ! kill -0 "$bus" 2>/dev/null || [ $i -ge 200 ]; then
            echo "FATAL: dbus-daemon ($1) did not come up: $(cat "$work/$1/bus.log")"; exit 1
        fi
        sleep 0.05; i=$((i + 1))
    done
    address=$(head -n 1 "$work/$1/address")
}

owner() {
    busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus GetNameOwner s "$1" 2>/dev/null | sed -n 's/^s "\(.*\)"$/\1/p'
}

services=$d$NT_SBINDIR/device-services
names="com.zarn.UPnP com.zarn.UPnP.Internal com.zarn.BasicDeviceInfo1 com.zarn.Net1 com.zarn.DeviceServices"

# Without the policy the stock defaults hold: no name may be owned.
empty=$work/no-policy
mkdir -p "$empty"
make_conf bare "$empty"
start_bus bare
DBUS_SYSTEM_BUS_ADDRESS=$address timeout 20 "$services" >"$work/bare.out" 2>"$work/bare.err" </dev/null
rc=$?
if [ $rc = 1 ] && grep -qF 'device-services: cannot own com.zarn.UPnP: Permission denied' "$work/bare.err"; then
    nt_pass "without the policy: \"cannot own com.zarn.UPnP: Permission denied\", exit 1"
else
    nt_fail "without the policy: status $rc: $(cat "$work/bare.err")"
fi

# With the installed policy.
make_conf stock "$policy"
start_bus stock
[ $as_messagebus = 0 ] || expect_out "the bus runs as messagebus" "$(id -u messagebus)" \
    awk '/^Uid:/ {print $2}' "/proc/$bus/status"
cat >"$work/devices.json" <<'JSON'
{
  "upnp": { "Enabled": true, "PortRange": [30000, 30999], "Router": "198.18.0.1" },
  "deviceInfo": { "SerialNumber": "AABBCC654321" }
}
JSON
DBUS_SYSTEM_BUS_ADDRESS=$address "$services" --config "$work/devices.json" \
    >"$work/services.out" 2>"$work/services.err" </dev/null &
svc=$!
pids="$svc $pids"
i=0
while [ -z "$(owner com.zarn.DeviceServices)" ]; do
    if ! kill -0 "$svc" 2>/dev/null || [ $i -ge 200 ]; then
        echo "FATAL: device-services did not own its names: $(cat "$work/services.err")"; exit 1
    fi
    sleep 0.05; i=$((i + 1))
done
unique=$(sed -n 's/^device-services: ready as \(:[0-9.]*\) (pid [0-9]*)$/\1/p' "$work/services.out")
for n in $names; do
    expect_out "device-services owns $n" "$unique" owner "$n"
done

# The plug-in's configuration reading and status publication, through it.
"$NT_CC" -std=c99 -Wall -Werror "$NT_SOURCE/tests/install/consumer/consumer.c" -o "$work/consumer" \
    $(nt_pc "$d" --cflags --libs nat_traversal) \
    -Wl,-rpath-link,"$libdir" || { echo "FATAL: the consumer did not build"; exit 1; }
store=$work/params
expect_out "the installed meltor-param sets the port" "" \
    env LD_LIBRARY_PATH="$libdir" "$d$NT_BINDIR/meltor-param" --store "$store" set System.AlternateBoaPort 8443
expect_out "readConfig through the stock bus" \
    "readConfig: 0 enabled=1 port=8443 router=198.18.0.1 range=30000-30999 deviceId=zarn654321 externalIP=
writeConfigActive: 0" \
    sh -c "DBUS_SYSTEM_BUS_ADDRESS='$address' MELTOR_STORE='$store' LD_LIBRARY_PATH='$libdir' \
           '$work/consumer' --read-config | grep -E '^(readConfig|writeConfigActive):'"
expect_out "the status sink got SetActive(true)" "b true" \
    busctl --address="$address" get-property com.zarn.UPnP.Internal /com/zarn/UPnP/Internal \
        com.zarn.UPnP.Internal.Status Active
expect_out "every read went to device-services" \
    "/com/zarn/UPnP org.freedesktop.DBus.Properties Get com.zarn.UPnP.NATTraversal Enabled" \
    sh -c "busctl --address='$address' --json=short get-property com.zarn.DeviceServices \
           /com/zarn/DeviceServices com.zarn.DeviceServices Calls |
           jq -r '.data[] | select(.[3] == \"com.zarn.UPnP.NATTraversal Enabled\") | join(\" \")'"

# Anyone but root is refused by the stock defaults.
if ! mapped 65534 65534; then
    echo "nobody (65534) is not mapped here: no other user to try a call with"
else
    expect_error "nobody may not call com.zarn.UPnP" "Access denied|AccessDenied" \
        setpriv --reuid=65534 --regid=65534 --clear-groups \
        busctl --address="$address" get-property com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal Router
fi

kill -TERM "$svc"
wait "$svc"
rc=$?
[ $rc = 0 ] && nt_pass "device-services ends with 0 on SIGTERM" || nt_fail "device-services ended with $rc: $(cat "$work/services.err")"
nt_verdict
