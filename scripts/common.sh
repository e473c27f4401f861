# SPDX-License-Identifier: BSD-3-Clause
# Shared by the scripts (POSIX sh; bash scripts source it too): the option
# parser, the job count and a build that shows its progress and keeps its
# whole output in a log.

# nt_opt SPEC "$@": the option in $1, for a loop of this shape:
#   while nt_opt "--out= --quick" "$@"; do
#       case $nt_opt in --out) out=$nt_arg ;; --quick) quick=1 ;; esac
#       shift "$nt_shift"
#   done
#   shift "$nt_shift"
# SPEC lists the long options; "=" ends those that take a value, given as
# the next word or after "=" (--out DIR, --out=DIR). -h and --help are
# always there: the caller's usage on standard output, exit 0. Sets nt_opt
# (the option), nt_arg (its value) and nt_shift (the words it took).
# Returns 1 where the options end: no words left, "--" (taken: nt_shift 1)
# or a word not starting with "-" (an operand: nt_shift 0). An unknown
# option, a missing value or a value given to a flag ends the caller with
# status 2, the fault first on stderr ("NAME: unknown option: --frob", NAME
# from $nt_me, else the script's name), then the usage.
nt_opt() {
    _nt_spec=" $1 "
    shift
    nt_opt="" nt_arg="" nt_shift=0
    [ $# -gt 0 ] || return 1
    case $1 in
        --) nt_shift=1; return 1 ;;
        -h|--help) usage; exit 0 ;;
        --*=*) nt_opt=${1%%=*} nt_arg=${1#*=} _nt_inline=1 ;;
        -?*) nt_opt=$1 _nt_inline=0 ;;
        *) return 1 ;;
    esac
    case $_nt_spec in
        *" $nt_opt= "*)
            if [ $_nt_inline = 1 ]; then nt_shift=1
            elif [ $# -ge 2 ]; then nt_arg=$2 nt_shift=2
            else nt_usage_error "$nt_opt needs a value"
            fi ;;
        *" $nt_opt "*)
            [ $_nt_inline = 0 ] || nt_usage_error "$nt_opt takes no value"
            nt_shift=1 ;;
        *) nt_usage_error "unknown option: $1" ;;
    esac
}
# nt_usage_error TEXT: bad usage, as nt_opt reports it: exit 2.
nt_usage_error() {
    echo "${nt_me:-$(basename "$0")}: $*" >&2
    usage >&2
    exit 2
}

# nt_jobs: the job count for builds and ctest: NT_JOBS, else every CPU this
# process may use. A bad NT_JOBS ends the caller with status 2.
nt_jobs() {
    case ${NT_JOBS:-} in
        '') nproc ;;
        *[!0-9]*|0*) echo "$(basename "$0"): NT_JOBS must be a positive whole number, not \"$NT_JOBS\"" >&2; exit 2 ;;
        *) echo "$NT_JOBS" ;;
    esac
}

# nt_duration SECONDS: "42s" or "3m07s".
nt_duration() {
    if [ "$1" -ge 60 ]; then printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); else printf '%ds' "$1"; fi
}

# nt_build LABEL DIR LOG JOBS [CMAKE_CONFIGURE_ARGS...]: configures and
# builds DIR, all output into LOG; prints a line at each tenth of the build
# and, on failure, the compiler's errors and the log's place.
nt_build() {
    label=$1 dir=$2 log=$3 jobs=$4
    shift 4
    mkdir -p "$dir" "$(dirname "$log")"
    : >"$log"
    if ! cmake -S "$root" -B "$dir" "$@" >>"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "$label: configuring failed; whole output: $log" >&2
        return 1
    fi
    # dash has no pipefail: the build's status comes back through a file.
    { cmake --build "$dir" -j "$jobs" 2>&1; echo $? >"$log.rc"; } | tee -a "$log" |
        awk -v label="$label" '
            # Make prints "[ 45%] Building ..." lines; a no-op build shows none.
            /^\[ *[0-9]+%\] (Building|Linking)/ {
                p = int(substr($0, 2) + 0); step = int(p / 10) * 10
                if (step > last) { last = step; printf "  %s: %d%%\n", label, step; fflush() }
            }'
    rc=$(cat "$log.rc"); rm -f "$log.rc"
    if [ "$rc" != 0 ]; then
        grep -E 'error:|Error [0-9]+|undefined reference' "$log" | head -n 20 >&2
        echo "$label: build failed; whole output: $log" >&2
        return 1
    fi
}
