# SPDX-License-Identifier: BSD-3-Clause
# Shared by scripts/test and scripts/demo (POSIX sh): the job count and a
# build that shows its progress and keeps its whole output in a log.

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
