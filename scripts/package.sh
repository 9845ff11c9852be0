#!/bin/sh
# Builds the Debian package of one architecture (cpack -G DEB) from a Release
# build and checks what it holds: files, control fields, the architecture of
# the binary, lintian (no error, no warning) and an install with dpkg --dry-run.
# Prints the package's path last.
#   scripts/package.sh [ARCH [build directory]]
# ARCH: amd64 (this machine's, the default), arm64 or armhf; a foreign one is
# cross-built with cmake/toolchain-ARCH.cmake, its manual page coming from the
# host build in build-release. Default directory: build-release, or
# build-release-ARCH for a foreign ARCH.
set -eu
cd "$(dirname "$0")/.."
host=$(dpkg --print-architecture)
arch=${1:-$host}
case $arch in
  "$host") dir=${2:-build-release}; cross="" ;;
  arm64|armhf) dir=${2:-build-release-$arch}; cross=$arch ;;
  *) echo "package.sh: unknown architecture $arch (amd64, arm64, armhf)" >&2; exit 2 ;;
esac
./scripts/deps.sh package $cross

release() { # <dir> [cmake arguments...]
  d=$1
  shift
  cmake -S . -B "$d" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSP_BUILD_TESTS=OFF "$@" >/dev/null
}
if [ -n "$cross" ]; then
  release build-release
  cmake --build build-release --target streamproxy
  release "$dir" -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-$arch.cmake" \
    -DSP_HOST_STREAMPROXY="$(pwd)/build-release/streamproxy"
  # The packaged binary runs under the toolchain file's emulator, as the tests do.
  run="$(sed -n 's/^set(SP_CROSS_QEMU \(.*\))$/\1/p' "cmake/toolchain-$arch.cmake") -L /"
else
  release "$dir"
  run=""
fi
cmake --build "$dir" --target streamproxy sp_changelog sp_man_page
rm -f "$dir"/streamproxy_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/streamproxy_*_"$arch".deb)

fail=0
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./etc/default/streamproxy ./usr/bin/streamproxy \
  ./usr/lib/systemd/system/streamproxy.service ./usr/share/doc/streamproxy/README.md \
  ./usr/share/doc/streamproxy/changelog.gz ./usr/share/doc/streamproxy/copyright \
  ./usr/share/man/man1/streamproxy.1.gz | sort)
if [ "$contents" != "$expected" ]; then
  echo "package files differ:"; echo "$contents"; fail=1
fi
[ "$(dpkg-deb -f "$deb" Package)" = streamproxy ] || { echo "wrong package name"; fail=1; }
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "wrong Architecture field"; fail=1; }
for lib in libssl3 libavformat59 libavcodec59 libavutil57; do
  dpkg-deb -f "$deb" Depends | grep -q "$lib" || { echo "no dependency on $lib"; fail=1; }
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/streamproxy ] \
  || { echo "the settings file is not a conffile"; fail=1; }

# What is inside is what the tree has, built for ARCH, and the program runs.
x=$(mktemp -d /tmp/sp-deb-XXXXXX)
trap 'rm -rf "$x"' EXIT INT TERM
dpkg-deb -x "$deb" "$x"
cmp -s "$x/usr/lib/systemd/system/streamproxy.service" packaging/streamproxy.service \
  || { echo "packaged unit differs from packaging/streamproxy.service"; fail=1; }
cmp -s "$x/etc/default/streamproxy" packaging/streamproxy.default \
  || { echo "packaged settings differ from packaging/streamproxy.default"; fail=1; }
case $arch in
  amd64) machine="x86-64" ;;
  arm64) machine="ARM aarch64" ;;
  armhf) machine="ARM, EABI5" ;;
esac
kind=$(file -b "$x/usr/bin/streamproxy")
case $kind in *"$machine"*) ;; *) echo "not a binary for $arch: $kind"; fail=1 ;; esac
version=$(STREAMPROXY_NO_REBOOT=1 $run "$x/usr/bin/streamproxy" --version)
[ "$version" = "streamproxy $(dpkg-deb -f "$deb" Version)" ] || { echo "--version says: $version"; fail=1; }
head -1 packaging/changelog | grep -q "^streamproxy ($(dpkg-deb -f "$deb" Version))" \
  || { echo "packaging/changelog does not start with this version"; fail=1; }

# Debian's conventions, and installable here against ARCH's multiarch libraries.
lrc=0
tags=$(lintian --fail-on error,warning "$deb" 2>&1) || lrc=$?
printf '%s\n' "$tags" | grep -v -e '^running with root privileges' -e '^$' || true
[ $lrc -eq 0 ] || { echo "lintian: errors or warnings (above)"; fail=1; }
dpkg --dry-run -i "$deb" >"$x/dry-run" 2>&1 || { cat "$x/dry-run"; echo "dpkg --dry-run -i failed"; fail=1; }

[ "$fail" -eq 0 ] || exit 1
echo "package contents checked"
echo "$deb"
