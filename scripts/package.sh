#!/bin/sh
# Builds the Debian package (cpack -G DEB) from a Release build and checks what
# it holds. Prints the package's path last.
#   scripts/package.sh [build directory, default build-release]
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
dir=${1:-build-release}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSP_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target streamproxy
rm -f "$dir"/streamproxy_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/streamproxy_*.deb)

fail=0
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./etc/default/streamproxy ./usr/bin/streamproxy \
  ./usr/lib/systemd/system/streamproxy.service ./usr/share/doc/streamproxy/LICENSE.uplot \
  ./usr/share/doc/streamproxy/README.md | sort)
if [ "$contents" != "$expected" ]; then
  echo "package files differ:"; echo "$contents"; fail=1
fi
[ "$(dpkg-deb -f "$deb" Package)" = streamproxy ] || { echo "wrong package name"; fail=1; }
dpkg-deb -f "$deb" Depends | grep -q libssl3 || { echo "no dependency on libssl3"; fail=1; }
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/streamproxy ] \
  || { echo "the settings file is not a conffile"; fail=1; }

# What is inside is what the tree has, and the program runs.
x=$(mktemp -d /tmp/sp-deb-XXXXXX)
trap 'rm -rf "$x"' EXIT INT TERM
dpkg-deb -x "$deb" "$x"
cmp -s "$x/usr/lib/systemd/system/streamproxy.service" packaging/streamproxy.service \
  || { echo "packaged unit differs from packaging/streamproxy.service"; fail=1; }
cmp -s "$x/etc/default/streamproxy" packaging/streamproxy.default \
  || { echo "packaged settings differ from packaging/streamproxy.default"; fail=1; }
version=$(STREAMPROXY_NO_REBOOT=1 "$x/usr/bin/streamproxy" --version)
[ "$version" = "streamproxy $(dpkg-deb -f "$deb" Version)" ] || { echo "--version says: $version"; fail=1; }

[ "$fail" -eq 0 ] || exit 1
echo "package contents checked"
echo "$deb"
