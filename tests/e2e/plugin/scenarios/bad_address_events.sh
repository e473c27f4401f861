# SPDX-License-Identifier: BSD-3-Clause
# The gateway's external address is taken only as a dotted-quad IPv4
# address: an evented ExternalIPAddress, the answer a "0.0.0.0" event asks
# for and a refresh's answer that are anything else are refused at priority
# 4, the previous address stays and nothing new is published. A good address
# after them is still taken.
gw_start
host_start --refresh 0
wait_active PORT
sid=$(gw subscriptions | jq -r '.[0].sid')
digits=$(printf '%060000d' 0 | tr 0 7)

# answered_since MARK: a priority-4 line or anything published since MARK.
answered_since() { [ -n "$(nt_log_since "$1" | grep '^<4> ')" ] || [ -n "$(bus_calls_since)" ]; }
# The value as the log shows it: its first 64 characters, then "...".
shown() { if [ ${#1} -gt 64 ]; then printf '%s...' "${1:0:64}"; else printf '%s' "$1"; fi; }
check_refused() { # WHAT MARK FROM VALUE
    nt_until "$NT_WAIT" answered_since "$2" || nt_fail "$1: neither refused nor published"
    expect_eq "$1: priority-4 lines" "$(nt_log_since "$2" | grep '^<4> ' || true)" \
        "<4> Ignoring external IP address from $3, not an IPv4 address: $(shown "$4")"
    expect_eq "$1: published" "$(bus_calls_since | cut -c1-80)" ""
    expect_eq "$1: sink" "$(bus_status | cut -c1-80)" "true 198.19.0.7"
}

for value in 'not-an-ip;$(reboot)' '-1.-1.-1.-1' "$digits" 198.19.0.256 198.19.0.8x 198.19.0 \
             0x7f.0.0.1 '198.19.0.8<b/>'; do
    mark=$(nt_log_lines)
    bus_mark
    gw notify ExternalIPAddress "$value" >/dev/null
    check_refused "event \"${value:0:40}\"" "$mark" "an event" "$value"
done

# Odd SEQ numbers: 0 once the initial event was taken, and one more than
# half the count's range ahead, are not after the last event taken: said at
# priority 7; the value is checked as any event's, nothing published. pupnp
# reads SEQ as a long: built for a 32-bit device it answers 400 to a SEQ
# past 2147483647 and drops the event before the plug-in sees it
# (docs/KNOWN-LIMITS.md); then nothing is published either.
elf_class=$(od -An -tu1 -j4 -N1 "$NT_BUILD/libnat_traversal.so" | tr -d ' ')
for seq in 0 4294967295; do
    mark=$(nt_log_lines)
    bus_mark
    answer=$(gw notify-seq "$seq" ExternalIPAddress -1.-1.-1.-1)
    if [ "$elf_class" = 1 ] && [ "$seq" -gt 2147483647 ]; then
        expect_eq "event with SEQ $seq on a 32-bit device: pupnp's answer" \
            "$(printf '%s' "$answer" | jq -c '[.[].status]')" "[400]"
    else
        expect_eq "event with SEQ $seq: answer" "$(printf '%s' "$answer" | jq -c '[.[].status]')" "[200]"
        expect_eq "event with SEQ $seq: refused for its SEQ" \
            "$(nt_log_since "$mark" | grep -cE "^<7> Ignoring event $seq of subscription uuid:[-0-9a-f]+: not after [0-9]+\$")" 1
    fi
    if [ "$elf_class" = 1 ] && [ "$seq" -gt 2147483647 ]; then
        expect_eq "event with SEQ $seq: priority-4 lines" "$(nt_log_since "$mark" | grep '^<4> ' || true)" ""
    else
        expect_eq "event with SEQ $seq: priority-4 lines" "$(nt_log_since "$mark" | grep '^<4> ' || true)" \
            "<4> Ignoring external IP address from an event, not an IPv4 address: -1.-1.-1.-1"
    fi
    expect_eq "event with SEQ $seq: published" "$(bus_calls_since | cut -c1-80)" ""
    expect_eq "event with SEQ $seq: sink" "$(bus_status | cut -c1-80)" "true 198.19.0.7"
done
# The gateway's next SEQ: the raw NOTIFYs below come in its sequence.
next_seq=$(gw subscriptions | jq -r '.[0].seq')

# "0.0.0.0" asks the gateway, and what it answers is checked as well.
gw set-external-ip 'not-an-ip;$(reboot)' >/dev/null
mark=$(nt_log_lines)
bus_mark
expect_eq "NOTIFY 0.0.0.0 answered" "$(gw_raw_notify "$sid" ExternalIPAddress 0.0.0.0 "$next_seq")" 200
check_refused "answer to a 0.0.0.0 event" "$mark" GetExternalIPAddress 'not-an-ip;$(reboot)'

mark=$(nt_log_lines)
bus_mark
host_signal USR1
check_refused "answer to a refresh" "$mark" GetExternalIPAddress 'not-an-ip;$(reboot)'

gw notify-seq $((next_seq + 1)) ExternalIPAddress 198.19.0.9 >/dev/null
expect --show 'bus_status' "a good address is still taken" \
    nt_until "$NT_WAIT" bus_status_is "true 198.19.0.9"
expect_log 6 "External IP address changed to 198.19.0.9"
expect_no_log_re '^<6> External IP address changed to (not|-1|7777|198\.19\.0\.(256|8x|8<)|198\.19\.0$|0x)'
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
