#!/bin/sh
# Installs what is missing, builds and runs the whole test suite.
set -e
cd "$(dirname "$0")/.."
./scripts/deps.sh test
export STREAMPROXY_NO_REBOOT=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2
# The Debian package and what it holds.
./scripts/package.sh
# Sanitizer builds, fuzz smoke and a short soak.
./scripts/hardening.sh
