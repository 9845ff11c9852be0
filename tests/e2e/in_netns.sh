#!/bin/sh
# Runs a test in a network namespace of its own whose TCP buffers stay small
# (64 KiB at most), so that a player that stops reading is seen by the server
# within a few segments instead of behind megabytes of loopback autotuning.
# Without the rights for a namespace the test runs as it is (its stall checks
# then skip themselves).
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up &&
    sysctl -q -w net.ipv4.tcp_wmem="4096 16384 65536" net.ipv4.tcp_rmem="4096 16384 65536" &&
    exec "$@"' sh "$@"
fi
exec "$@"
