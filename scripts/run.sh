#!/bin/sh
# Installs what is missing, builds a Release binary and runs the server on port 7744.
# Argument: maximal buffer size in bytes (default 16 MiB).
set -e
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSP_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target streamproxy
exec ./build-release/streamproxy "${1:-16777216}"
