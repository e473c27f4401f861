#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Runs CMD on a private bus whose device-services reads a scratch
# configuration file ("{}" to start with) named by NT_TEST_CONFIG, which CMD
# may rewrite and reload.
# usage: with_config.sh PRIVATE_BUS DEVICE_SERVICES CMD...
set -u
pb=$1 svc=$2; shift 2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
echo '{}' >"$tmp/devices.json"
NT_TEST_CONFIG="$tmp/devices.json" "$pb" --services "$svc" --config "$tmp/devices.json" -- "$@"
