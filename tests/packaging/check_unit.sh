#!/bin/sh
# The service unit as systemd reads it: no warning at all from
# systemd-analyze verify, and the few settings that matter most.
#   check_unit.sh <unit file> <streamproxy binary>
# SP_TEST_EMULATOR: the command that runs a cross-built binary (qemu-user).
set -eu
unit=$1
binary=$2
dir=$(mktemp -d /tmp/sp-unit-XXXXXX)
trap 'rm -rf "$dir"' EXIT INT TERM
# verify insists that ExecStart's program exists; the one just built stands in.
sed "s|^ExecStart=/usr/bin/streamproxy |ExecStart=$binary |" "$unit" > "$dir/streamproxy.service"
grep -q "^ExecStart=$binary " "$dir/streamproxy.service" || { echo "no ExecStart=/usr/bin/streamproxy line"; exit 1; }
out=$(systemd-analyze verify "$dir/streamproxy.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze verify: $out"; exit 1; }

fail=0
want() {
  grep -qx "$1" "$unit" || { echo "missing: $1"; fail=1; }
}
want 'Restart=on-failure'
# The watchdog's reboot is the only privilege kept.
want 'AmbientCapabilities=CAP_SYS_BOOT'
want 'CapabilityBoundingSet=CAP_SYS_BOOT'
want 'NoNewPrivileges=yes'
want 'DynamicUser=yes'
want 'SystemCallFilter=@system-service @reboot'
# The buffer size is a setting.
want 'EnvironmentFile=-/etc/default/streamproxy'
want 'ExecStart=/usr/bin/streamproxy $OPTIONS ${BUFFER_SIZE}'
grep -q '^BUFFER_SIZE=' "$(dirname "$unit")/streamproxy.default" || { echo "streamproxy.default sets no BUFFER_SIZE"; fail=1; }
if [ "$(grep -c '^AmbientCapabilities=\|^CapabilityBoundingSet=' "$unit")" -ne 2 ]; then
  echo "capabilities granted more than once"
  fail=1
fi
# Players of one live channel share its download on the box.
grep -q '^OPTIONS=.*--share' "$(dirname "$unit")/streamproxy.default" || { echo "streamproxy.default: no --share"; fail=1; }
# The binary accepts the command line the unit builds from the default settings.
. "$(dirname "$unit")/streamproxy.default"
${SP_TEST_EMULATOR:-} "$binary" $OPTIONS --version >/dev/null || { echo "$binary rejects: $OPTIONS"; fail=1; }
exit $fail
