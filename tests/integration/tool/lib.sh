# SPDX-License-Identifier: BSD-3-Clause
# Shared by the inspection tool's tests (bash, sourced with $tool set): runs
# of the tool and checks of what it printed, on the shared verdict library.
# shellcheck source=../../support/testlib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../support/testlib.sh"

# check DESCRIPTION COMMAND...: COMMAND must succeed; shows the run when not.
check() { expect --show show "$@"; }
show() { printf '  exit %s\n  stdout: %s\n  stderr: %s\n' "$rc" "$out" "$err"; }

# run ARGS...: the tool (bounded), with out, err and rc set.
run() {
    local tmp=${NT_WORK:-$NT_RUN_DIR}
    echo "[+] nat-traversal $*" >&2
    out=$(timeout 60 "$tool" "$@" 2>"$tmp/stderr"); rc=$?
    err=$(cat "$tmp/stderr")
}
# json_of FILTER: jq -r on the last output, which must be JSON.
json_of() { jq -r "$1" <<<"$out"; }
# equals GOT WANT, contains TEXT PART, line TEXT LINE, starts TEXT PREFIX:
# the checks, each saying what it missed.
equals() { [ "$1" = "$2" ] || { echo "  got [$1], want [$2]"; return 1; }; }
contains() { grep -qF -- "$2" <<<"$1" || { echo "  [$2] not in output"; return 1; }; }
line() { grep -qxF -- "$2" <<<"$1" || { echo "  no line [$2]"; return 1; }; }
starts() {
    local l
    while IFS= read -r l; do [[ "$l" == "$2"* ]] && return 0; done <<<"$1"
    echo "  no line starting [$2]"; return 1
}
store() { printf '%s\n' "$@" >"$MELTOR_STORE"; }
