#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The licence is stated once, in LICENSE, and every source file of the tree
# names it in its first comment line (after a shebang or an XML declaration),
# so that a file added later without one fails here. "Source file" is every
# file of the tree (tracked, or new and not ignored) except those that cannot
# or need not carry a comment: documents (*.md, LICENSE), JSON, and the fuzz
# targets' inputs, whose every byte is the case. A list of what is exempt
# rather than of what is checked: a new kind of file is checked by default.
# usage: spdx.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/support/testlib.sh"
line='SPDX-License-Identifier: BSD-3-Clause'

exempt() {
    case $1 in
        LICENSE|*.md|*.json|tests/fuzz/seeds/*|tests/fuzz/regressions/*) return 0 ;;
    esac
    return 1
}

# tagged FILE: the identifier is in line 1, or in line 2 after "#!" or "<?xml".
tagged() {
    first=$(head -n 1 "$1")
    case $first in *"$line"*) return 0 ;; esac
    case $first in
        '#!'*|'<?xml'*) head -n 2 "$1" | tail -n 1 | grep -qF -- "$line" ;;
        *) return 1 ;;
    esac
}

# files DIR: every file of the tree, relative to DIR.
files() {
    if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$1" ls-files --cached --others --exclude-standard
    else
        (cd "$1" && find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
    fi
}

# untagged DIR: the files of DIR that should carry the line and do not.
untagged() {
    files "$1" | while IFS= read -r f; do
        [ -f "$1/$f" ] || continue # deleted in the work tree, not yet in the index
        exempt "$f" && continue
        tagged "$1/$f" || echo "$f"
    done
}

expect "LICENSE is the BSD 3-Clause licence" grep -qx 'BSD 3-Clause License' "$src/LICENSE"
expect "LICENSE names the copyright holders" \
    grep -qx 'Copyright (c) [0-9]*, the libnat_traversal authors' "$src/LICENSE"
missing=$(untagged "$src")
if [ -n "$missing" ]; then
    nt_fail "files without '$line' at the top: $(echo "$missing" | tr '\n' ' ')"
else
    nt_pass "every source file of the tree ($(files "$src" | wc -l) files) names its licence"
fi

# The check itself, on a scratch tree (no git there: the find side).
t=$(mktemp -d) || exit 1
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/a" "$t/tests/fuzz/seeds/x"
printf '/* %s */\nint x;\n' "$line" >"$t/a/good.c"
printf '#!/bin/sh\n# %s\n' "$line" >"$t/a/good.sh"
printf '<?xml version="1.0"?>\n<!-- %s -->\n<a/>\n' "$line" >"$t/a/good.conf"
printf 'int y;\n/* %s */\n' "$line" >"$t/a/late.c"
printf '#!/bin/sh\necho\n# %s\n' "$line" >"$t/a/late.sh"
printf 'cmake_minimum_required(VERSION 3.18)\n' >"$t/a/CMakeLists.txt"
printf '[Unit]\n' >"$t/a/new.service"
printf 'anything\n' >"$t/tests/fuzz/seeds/x/seed"
printf '# notes\n' >"$t/a/notes.md"
expect_found() {
    want="a/CMakeLists.txt a/late.c a/late.sh a/new.service"
    got=$(untagged "$t" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || { echo "  got [$got], want [$want]"; return 1; }
}
expect "the check finds what is late or missing, and only that" expect_found
nt_verdict
