#!/bin/sh
# Installs what is missing, builds and runs the whole test suite.
set -e
cd "$(dirname "$0")/.."
./scripts/deps.sh test arm64 armhf
export STREAMPROXY_NO_REBOOT=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2
# The Debian packages, each checked (lintian, dpkg --dry-run) on its own.
T0=$(date +%s)
for arch in amd64 arm64 armhf; do
  ./scripts/package.sh "$arch"
  echo "test: package $arch took $(($(date +%s) - T0)) s"
  T0=$(date +%s)
done
# The arm64 unit and integration tests under qemu-user (armhf and the
# end-to-end tests: scripts/cross_test.sh ARCH all, outside CI).
./scripts/cross_test.sh arm64
echo "test: arm64 tests took $(($(date +%s) - T0)) s"
# Sanitizer builds, fuzz smoke and a short soak.
./scripts/hardening.sh
