# SPDX-License-Identifier: BSD-3-Clause
# Shared by the install tests (sh, sourced after the build's paths.sh):
# the platform tests' assertions, a scratch folder, and DESTDIR installs.
. "$NT_SOURCE/tests/integration/platform/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/nt-install.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# nt_install DESTDIR [COMPONENT]: installs the build (its default components,
# or COMPONENT) under DESTDIR; the output goes to $work/install.log.
nt_install() {
    if ! DESTDIR=$1 "$NT_CMAKE" --install "$NT_BUILD" ${2:+--component "$2"} >>"$work/install.log" 2>&1; then
        echo "FATAL: cmake --install ${2:+--component $2} into $1 failed:" >&2
        tail -n 20 "$work/install.log" >&2
        exit 1
    fi
}

# nt_tree DIR: every file and link under DIR, relative to it, sorted.
nt_tree() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./|/|' | LC_ALL=C sort); }

# nt_private_count: how many names the tool's private node lists
# (include/nat_traversal_private.map); every build here has NAT-PMP.
nt_private_count() { sed -n 's/^ *[A-Za-z_][A-Za-z0-9_]*;$/x/p' "$NT_PRIVATE_EXPORTS" | wc -l; }

# nt_elf_files DIR: the ELF files under DIR.
nt_elf_files() {
    find "$1" -type f | while read -r f; do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] && echo "$f"
    done
}

# expect_empty DESC CMD...: CMD prints nothing (whatever its status: for
# searches that must find nothing).
expect_empty() {
    desc=$1; shift
    got=$("$@" 2>&1)
    if [ -n "$got" ]; then nt_fail "$desc: '$*' gave [$got]"; else nt_pass "$desc"; fi
}

# nt_pc DESTDIR ARGS...: pkg-config over the tree under DESTDIR as over a
# sysroot (with the machine's own folders after it, as a sysroot holds its
# own .pc files).
nt_pc() {
    _nt_root=$1; shift
    PKG_CONFIG_LIBDIR="$_nt_root$NT_LIBDIR/pkgconfig:$(pkg-config --variable pc_path pkg-config)" \
        PKG_CONFIG_SYSROOT_DIR="$_nt_root" pkg-config "$@"
}

# nt_flags_in_tree DESTDIR FLAGS...: every -I and -L of FLAGS is under DESTDIR.
nt_flags_in_tree() {
    _nt_root=$1; shift
    for _nt_f in "$@"; do
        case $_nt_f in
        -I"$_nt_root"/*|-L"$_nt_root"/*) ;;
        -I*|-L*) echo "  $_nt_f is outside $_nt_root"; return 1 ;;
        esac
    done
}

# nt_root_list_check NAME DEBS EXTRA...: tests/install/NAME-root.packages
# (the root tests/install/base-root makes before the tests) lists exactly
# what the .deb files in DEBS depend on (each first alternative, without
# them and the store they provide) and the EXTRA packages; if not, fails
# the test, naming the lines to add and remove, and ends it.
nt_root_list_check() {
    _nt_list=$NT_SOURCE/tests/install/$1-root.packages _nt_debs=$2; shift 2
    _nt_ours=$(for _nt_d in "$_nt_debs"/*.deb; do dpkg-deb -f "$_nt_d" Package; done)
    _nt_deps=$(for _nt_d in "$_nt_debs"/*.deb; do dpkg-deb -f "$_nt_d" Depends; done | tr ',' '\n' |
        sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v -x -e '' -e libmeltor $(printf -- '-e %s ' $_nt_ours);
        printf '%s\n' "$@")
    _nt_deps=$(printf '%s\n' "$_nt_deps" | LC_ALL=C sort -u)
    _nt_listed=$(grep -v -e '^#' -e '^[[:space:]]*$' "$_nt_list" | LC_ALL=C sort -u)
    if [ "$_nt_deps" != "$_nt_listed" ]; then
        printf '%s\n' "$_nt_deps" >"$work/deps"; printf '%s\n' "$_nt_listed" >"$work/listed"
        nt_fail "tests/install/$(basename "$_nt_list") is not what the packages depend on and$(printf ' %s' "$@"):$(
            diff "$work/deps" "$work/listed" | sed -n 's/^< / add /p; s/^> / remove /p' | tr -d '\n')"
        nt_verdict
    fi
    nt_pass "tests/install/$(basename "$_nt_list") is what the packages depend on and$(printf ' %s' "$@")"
}
