#!/bin/sh
# Cross-builds the tests for ARCH and runs them under qemu-user: the unit and
# integration tests, with "all" the end-to-end tests too (whose servers run
# emulated as well; the tools they start, ffmpeg, nginx, players, are this
# machine's). Only what the chosen tests need is built, at -O1 without debug
# information, which about halves the compile time of -O2 -g.
#   scripts/cross_test.sh ARCH [all]        ARCH: arm64 or armhf
# Environment: SP_CROSS_JOBS, ctest's parallel jobs (2).
set -eu
cd "$(dirname "$0")/.."
arch=${1:-}
case $arch in
  arm64|armhf) ;;
  *) echo "usage: scripts/cross_test.sh arm64|armhf [all]" >&2; exit 2 ;;
esac
labels='^(unit|integration)$'
[ "${2:-}" = all ] && labels='^(unit|integration|e2e)$'
./scripts/deps.sh test "$arch"
export STREAMPROXY_NO_REBOOT=1

dir=build-$arch
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-$arch.cmake" >/dev/null
# The chosen tests' programs, and the servers and library the script tests read.
targets="streamproxy streamproxy-macos"
for t in $(ctest --test-dir "$dir" -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: *//p'); do
  ninja -C "$dir" -t query "$t" >/dev/null 2>&1 && targets="$targets $t"
done
cmake --build "$dir" --target $targets
ctest --test-dir "$dir" --output-on-failure -j"${SP_CROSS_JOBS:-2}" -L "$labels"
