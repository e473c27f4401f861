# SPDX-License-Identifier: BSD-3-Clause
# A listing of the gateway's mappings that ends on an error other than 713
# (past the last index) logs that error's code once at priority 4 before
# it ends, as the listing's other ends do; the setup then goes on with what
# was read. A listing that ends on 713 logs nothing of the kind.
meltor_set System.AlternateBoaPort 31234
m() { printf '{"remoteHost":"","externalPort":"%s","protocol":"TCP","internalPort":"%s","internalClient":"%s","enabled":"1","description":"%s","leaseDuration":"0"}' "$@"; }
# The listing; DESC is the description at index 1.
listing() {
    printf '[%s, %s, %s, %s]' "$(m 8080 80 198.18.0.50 printer)" "$(m 8081 81 198.18.0.51 "$1")" \
        "$(m 8082 82 198.18.0.52 nas)" "$(m 30001 30001 198.18.0.2 "$NT_DEVICE_ID (198.18.0.2:30001) 30001 TCP")"
}
mappings=$(listing camera)
# logged_once CODE: $lines is the one priority-4 line of a listing that
# ended at index 1 on CODE (a regex).
logged_once() { [[ $lines =~ ^"<4> Port mapping listing ended at index 1: error "$1$ ]]; }
# First an entry at index 1 whose answer is past the host's 256 KiB limit
# (too long for a command line: it comes in the scenario file).
printf '{"mappings": %s}' "$(listing "$(printf '%0300000d' 0 | tr 0 x)")" >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
mark=$(nt_log_lines)
host_start --refresh 0
wait_active PORT
lines=$(warnings_since "$mark")
expect "an entry past the limit: logged once: $lines" logged_once '-[0-9]+'
host_stop
gw set-mappings "$mappings" >/dev/null

# MODE at index 1, and the code that must be logged (a regex).
while read -r mode code; do
    gw fail-at-index 1 "$mode" >/dev/null
    gw clear-requests >/dev/null
    mark=$(nt_log_lines)
    host_start --refresh 0
    wait_active PORT
    expect_eq "$mode: listing read up to" \
        "$(gw_requests GetGenericPortMappingEntry | jq -r '.args[0][1]' | tr '\n' ' ')" "0 1 "
    lines=$(warnings_since "$mark")
    expect "$mode: logged once: $lines" logged_once "$code"
    host_stop
done <<'CASES'
fault:501 501
fault:402 402
http:503 (503|-[0-9]+)
drop -[0-9]+
CASES

# The listing's usual end: 713 past the last index, nothing logged, and the
# stale mapping at index 3 is found and deleted.
gw fail-at-index off >/dev/null
gw clear-requests >/dev/null
mark=$(nt_log_lines)
host_start --refresh 0
wait_active PORT
expect_eq "713: priority-4 lines" "$(warnings_since "$mark" | grep -c . || true)" 0
expect_eq "713: stale delete" "$(gw_requests DeletePortMapping | jq -r '.args[1][1]')" 30001
host_stop
