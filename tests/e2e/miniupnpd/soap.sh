# SPDX-License-Identifier: BSD-3-Clause
# SOAP and GENA requests with curl, answers reduced to what a control point
# sees. Source it (bash).
# shellcheck shell=bash

# service_url DESC_URL SERVICE_TYPE ELEMENT: the absolute URL in ELEMENT
# (controlURL, eventSubURL) of the first service of that type in the
# description, or nothing.
service_url() {
    local desc base path
    desc=$(curl -s --max-time 10 "$1" | tr -d '\r\n') || return 1
    # The first such element after the service type belongs to that service.
    path=$(sed -n "s|.*<serviceType>$2</serviceType>||p" <<<"$desc" |
        grep -o "<$3>[^<]*</$3>" | head -n 1 | sed "s|</\{0,1\}$3>||g")
    [ -n "$path" ] || return 1
    case $path in
        http://*) echo "$path" ;;
        *) base=$(sed 's|^\(http://[^/]*\).*|\1|' <<<"$1"); echo "$base$path" ;;
    esac
}
control_url() { service_url "$1" "$2" controlURL; }
event_url() { service_url "$1" "$2" eventSubURL; }

# soap [-x PREFIX] CONTROL_URL SERVICE_TYPE ACTION [NAME VALUE]...
# Sends the action as pupnp would (text/xml, SOAPACTION header, arguments in
# the order given) and prints one line:
#   "200 Name=Value Name=Value ..."          output arguments in order
#   "500 fault CODE DESCRIPTION"             a UPnPError
#   "HTTP-STATUS other"                      anything else
# PREFIX runs curl elsewhere (e.g. "$NT_OTHER_EXEC" for another LAN host).
soap() {
    local prefix=""
    if [ "$1" = -x ]; then prefix=$2; shift 2; fi
    local url=$1 stype=$2 action=$3 body args="" status reply code text
    shift 3
    while [ $# -ge 2 ]; do
        args="$args<$1>$2</$1>"
        shift 2
    done
    body="<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$action xmlns:u=\"$stype\">$args</u:$action></s:Body></s:Envelope>"
    reply=$(mktemp)
    # shellcheck disable=SC2086
    status=$($prefix curl -s --max-time 10 -o "$reply" -w '%{http_code}' \
        -H 'Content-Type: text/xml; charset="utf-8"' \
        -H "SOAPACTION: \"$stype#$action\"" --data-binary "$body" "$url")
    text=$(tr -d '\r\n' <"$reply")
    rm -f "$reply"
    if grep -q "<errorCode>" <<<"$text"; then
        code=$(sed -n 's|.*<errorCode>\([^<]*\)</errorCode>.*|\1|p' <<<"$text")
        text=$(sed -n 's|.*<errorDescription>\([^<]*\)</errorDescription>.*|\1|p' <<<"$text")
        echo "$status fault $code $text"
    elif grep -q "${action}Response" <<<"$text"; then
        # Output arguments: the unprefixed leaf elements of the response.
        args=$(sed "s|.*<[A-Za-z0-9_]*:${action}Response[^>]*>||; s|</[A-Za-z0-9_]*:${action}Response>.*||" <<<"$text" |
            grep -o '<[A-Za-z][A-Za-z0-9_]*>[^<]*</' | sed 's|^<\([^>]*\)>\(.*\)</$|\1=\2|' | tr '\n' ' ')
        echo "$status ${args% }" | sed 's/ $//'
    else
        echo "$status other"
    fi
}

# subscribe [-x PREFIX] EVENT_URL TIMEOUT: "STATUS TIMEOUT-HEADER-VALUE".
subscribe() {
    local prefix=""
    if [ "$1" = -x ]; then prefix=$2; shift 2; fi
    local headers status timeout
    # shellcheck disable=SC2086
    headers=$($prefix curl -s --max-time 10 -o /dev/null -D - -X SUBSCRIBE \
        -H "CALLBACK: <http://${NT_DEV_IP:-198.18.0.2}:9/notify>" -H "NT: upnp:event" \
        -H "TIMEOUT: Second-$2" "$1" | tr -d '\r')
    status=$(head -n 1 <<<"$headers" | cut -d' ' -f2)
    timeout=$(grep -i '^timeout:' <<<"$headers" | sed 's/^[^:]*: *//')
    echo "$status ${timeout:-none}"
}
