# SPDX-License-Identifier: BSD-3-Clause
# The part every namespace builder of the tests shares (sourced by
# tests/netns/netns-run, the two-namespace pair, and by
# tests/e2e/miniupnpd/topology, the router with its LAN and WAN): the
# verbose echo, the probe that re-runs the builder inside fresh namespaces
# (or skips with 77 where none can be made), and the traps that run the
# builder's cleanup however it ends.
# shellcheck shell=bash

# NS_VERBOSE=1 echoes every command run through pp.
NS_VERBOSE=${NS_VERBOSE:-0}
pp() {
    [ "$NS_VERBOSE" = 1 ] && printf '[+] %s\n' "$*" >&2
    "$@"
}

# ns_reexec NAME MARK VALUE FLAG... -- ARG...: unless MARK is set in the
# environment, re-runs the calling script ($0) with ARGs under
# `unshare FLAG...` (as root; else with --map-root-user, where user
# namespaces are allowed), with MARK=VALUE, and never returns. Exits 77,
# saying why on stderr as NAME, when a tool is missing or no namespace can
# be made. Returns when already inside, with MARK unset and its value in
# NS_INSIDE_VALUE.
ns_reexec() {
    local name=$1 mark=$2 value=$3 tool
    shift 3
    local flags=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do flags+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    if [ -n "${!mark:-}" ]; then
        # shellcheck disable=SC2034 # the caller's
        NS_INSIDE_VALUE=${!mark}
        unset "$mark"
        return 0
    fi
    for tool in unshare nsenter ip; do
        command -v "$tool" >/dev/null 2>&1 ||
            { echo "$name: $tool is missing; skipping" >&2; exit 77; }
    done
    if [ "$(id -u)" = 0 ] && unshare "${flags[@]}" true 2>/dev/null; then
        :
    elif unshare --map-root-user "${flags[@]}" true 2>/dev/null; then
        flags=(--map-root-user "${flags[@]}")
    else
        echo "$name: cannot create network namespaces here (not root, no user namespaces); skipping" >&2
        exit 77
    fi
    export "$mark=$value"
    pp exec unshare "${flags[@]}" -- "$(readlink -f "$0")" "$@"
}

# ns_traps CLEANUP: CLEANUP runs once at the exit, whatever ends the
# script; it sees the exit status in $? and exits with it itself.
ns_traps() {
    # shellcheck disable=SC2064
    trap "$1" EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# ns_wait_for CMD...: polls (never sleeps blindly) for up to ~5 s until CMD
# succeeds.
ns_wait_for() {
    local _
    for _ in $(seq 1 500); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.01
    done
    echo "timed out waiting for: $*" >&2
    return 1
}
