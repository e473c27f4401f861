#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The plug-in's core (plugin/) never names the exported record `config`:
# the name binds to whatever the process exports under it, a host's own
# variable included, so the core reaches the record through configRecord()
# (config/config_record.h). Comments and string literals are left out.
# usage: core_config_name.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/support/testlib.sh"

# uses FILE...: lines that name `config` as an identifier (not a member,
# not part of a longer name), as FILE:LINE: TEXT.
uses() {
    for f in "$@"; do
        sed -e 's|//.*$||' -e 's/"\([^"\\]\|\\.\)*"/""/g' "$f" | grep -nE '(^|[^A-Za-z0-9_.>])config([^A-Za-z0-9_]|$)' |
            sed "s|^|${f#"$src"/}:|"
    done
}

found=$(uses "$src"/plugin/*.cpp "$src"/plugin/*.h)
[ -z "$found" ] && nt_pass "plugin/ names the record only through configRecord()" ||
    nt_fail "plugin/ names config directly (use configRecord()):
$found"

# The check itself, on a small file.
t=$(mktemp -d) || exit 1
trap 'rm -rf "$t"' EXIT
printf '%s\n' 'ScopedLock cl(&config.lock); // config in a comment' \
    'ntLog(LOG_INFO, "config %s", s.config);' 'int configured = readPort(cfg.port);' \
    'f(configRecord(), config);' >"$t/x.cpp"
got=$(uses "$t/x.cpp" | sed 's|^.*x.cpp:||' | cut -d: -f1 | tr '\n' ' ')
expect "the check finds the lines that name config, and only those" [ "$got" = "1 4 " ]
nt_verdict
