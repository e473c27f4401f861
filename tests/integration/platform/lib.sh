# SPDX-License-Identifier: BSD-3-Clause
# Shared by the platform tests: assertions and bus shorthands. Each check
# prints what it compared, so a failure shows the whole picture. The caller
# has set src or NT_SOURCE (the source tree), or here (this folder).
# shellcheck source=../../support/testlib.sh
. "${src:-${NT_SOURCE:-$here/../../..}}/tests/support/testlib.sh"

# expect_out DESC EXPECTED CMD...: CMD succeeds and prints exactly EXPECTED.
expect_out() {
    desc=$1 want=$2; shift 2
    got=$("$@" 2>&1); rc=$?
    if [ $rc != 0 ] || [ "$got" != "$want" ]; then
        nt_fail "$desc: '$*' gave [$got] (status $rc), want [$want]"
    else
        nt_pass "$desc"
    fi
}

# expect_error DESC PATTERN CMD...: CMD fails and its message matches PATTERN (grep -E).
expect_error() {
    desc=$1 pat=$2; shift 2
    got=$("$@" 2>&1); rc=$?
    if [ $rc = 0 ] || ! printf '%s\n' "$got" | grep -Eq -- "$pat"; then
        nt_fail "$desc: '$*' gave [$got] (status $rc), want a failure matching /$pat/"
    else
        nt_pass "$desc"
    fi
}

# busctl on the system bus, which is the private one the test runs.
sysbus() { busctl --system "$@"; }
getp() { busctl --system get-property "$@"; }
control() { busctl --system "$1" com.zarn.DeviceServices /com/zarn/DeviceServices com.zarn.DeviceServices "$2"; }
reload() { busctl --system call com.zarn.DeviceServices /com/zarn/DeviceServices com.zarn.DeviceServices Reload; }

# Waits (bounded) until the control object's Generation differs from $1.
wait_generation_after() {
    i=0
    while [ "$(control get-property Generation)" = "u $1" ]; do
        [ $i -ge 200 ] && { nt_fail "device-services did not reload"; return 1; }
        sleep 0.05; i=$((i + 1))
    done
}
