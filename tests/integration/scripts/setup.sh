#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# scripts/setup over stand-ins of dpkg-query, apt-get and sudo: its status is
# apt-get's whether or not a policy-rc.d was there before; service starts are
# forbidden while apt-get installs; a policy-rc.d it made is removed, one it
# found is left as it was.
# usage: setup.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/integration/platform/lib.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# Every package is missing; apt-get records its arguments and whether the
# policy forbade service starts at that moment.
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
cat >"$tmp/bin/apt-get" <<'STUB'
#!/bin/sh
p=absent
[ -x "$NT_POLICY_RC_D" ] && { "$NT_POLICY_RC_D"; p="exit $?"; }
echo "$1 policy=$p" >>"$NT_TEST_DIR/apt"
echo "$*" >>"$NT_TEST_DIR/apt-args"
[ "$1" = install ] && exit "${NT_FAKE_INSTALL_RC:-0}"
exit 0
STUB
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/"*
export PATH="$tmp/bin:$PATH" NT_TEST_DIR=$tmp NT_POLICY_RC_D=$tmp/policy-rc.d NT_SETUP_LOG=$tmp/setup.log

# run DESC WANT_STATUS INSTALL_RC: runs setup; checks its status and apt-get's record.
run() {
    rm -f "$tmp/apt"
    NT_FAKE_INSTALL_RC=$3 "$src/scripts/setup" >"$tmp/out" 2>&1; rc=$?
    want_apt="update policy=exit 101
install policy=exit 101"
    if [ $rc != "$2" ]; then
        nt_fail "$1: status $rc, want $2 [$(cat "$tmp/out")]"
    elif [ "$(cat "$tmp/apt" 2>/dev/null)" != "$want_apt" ]; then
        nt_fail "$1: apt-get ran as [$(cat "$tmp/apt" 2>/dev/null)]"
    else
        nt_pass "$1: status $rc"
    fi
}

printf '#!/bin/sh\nexit 101\n' >"$tmp/policy-rc.d"; chmod +x "$tmp/policy-rc.d"
cp "$tmp/policy-rc.d" "$tmp/policy.orig"
run "a policy-rc.d already there" 0 0
expect "the policy found is left" cmp -s "$tmp/policy-rc.d" "$tmp/policy.orig"

rm -f "$tmp/policy-rc.d"
run "no policy-rc.d before" 0 0
expect "the policy it made is removed" not [ -e "$tmp/policy-rc.d" ]

run "apt-get install fails" 1 100
expect --show 'cat "$tmp/out"' "and says so" grep -q '^setup: failed: apt-get install' "$tmp/out"
expect "policy removed after a failure" not [ -e "$tmp/policy-rc.d" ]
# A device target adds its cross compiler (and qemu-user for armhf); an
# unknown one is refused before apt-get runs.
for t in "i386|crossbuild-essential-i386|qemu-user-static" "armhf|crossbuild-essential-armhf qemu-user-static|"; do
    arch=${t%%|*} rest=${t#*|}; want=${rest%|*} not=${rest#*|}
    rm -f "$tmp/apt-args"
    "$src/scripts/setup" --target "$arch" >"$tmp/out" 2>&1; rc=$?
    args=$(grep '^install' "$tmp/apt-args" 2>/dev/null)
    case " $args " in
        *" $want "*) if [ -n "$not" ] && case " $args " in *" $not "*) true ;; *) false ;; esac; then
                         nt_fail "--target $arch: also $not [$args]"
                     else nt_pass "--target $arch: installs $want ($rc)"; fi ;;
        *) nt_fail "--target $arch: status $rc, apt-get install [$args]" ;;
    esac
done
rm -f "$tmp/apt-args"
"$src/scripts/setup" --target mips >"$tmp/out" 2>&1; rc=$?
if [ $rc = 2 ] && [ ! -e "$tmp/apt-args" ] && [ "$(head -n 1 "$tmp/out")" = "setup: --target needs i386 or armhf" ]; then
    nt_pass "--target mips: refused with 2, apt-get not run"
else
    nt_fail "--target mips: status $rc [$(cat "$tmp/out")] apt-get: $(cat "$tmp/apt-args" 2>/dev/null)"
fi
rm -f "$tmp/apt-args"
"$src/scripts/setup" --pupnp=2.0 >"$tmp/out" 2>&1; rc=$?
if [ $rc = 2 ] && [ ! -e "$tmp/apt-args" ] && [ "$(head -n 1 "$tmp/out")" = "setup: --pupnp needs 1.14" ]; then
    nt_pass "--pupnp 2.0: refused with 2, apt-get not run"
else
    nt_fail "--pupnp 2.0: status $rc [$(cat "$tmp/out")] apt-get: $(cat "$tmp/apt-args" 2>/dev/null)"
fi
nt_verdict
