#!/bin/sh
# Installs the Debian packages that building needs; only what is missing.
#   scripts/deps.sh [test] [package] [arm64] [armhf]
# test: what the test suite needs too; package: what scripts/package.sh
# needs; arm64, armhf: the cross toolchain, that architecture's libraries
# (added to dpkg's architectures) and qemu-user, with test also its test
# libraries.
set -e
PKGS="build-essential cmake ninja-build pkg-config libssl-dev nlohmann-json3-dev libavformat-dev libavcodec-dev libavutil-dev"
TEST_PKGS="libgtest-dev libgmock-dev libbenchmark-dev ffmpeg nginx-light curl openssl python3 clang libclang-rt-14-dev prometheus chromium systemd gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav mpv vlc-bin vlc-plugin-base"
PACKAGE_PKGS="lintian help2man file"
test=0
arches=""
for a in "$@"; do
  case $a in
    test) test=1; PKGS="$PKGS $TEST_PKGS $PACKAGE_PKGS" ;;
    package) PKGS="$PKGS $PACKAGE_PKGS" ;;
    arm64|armhf) arches="$arches $a" ;;
    *) echo "deps.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
for arch in $arches; do
  PKGS="$PKGS crossbuild-essential-$arch qemu-user"
  for p in libssl-dev libavformat-dev libavcodec-dev libavutil-dev; do PKGS="$PKGS $p:$arch"; done
  [ $test -eq 1 ] && PKGS="$PKGS libgtest-dev:$arch libgmock-dev:$arch"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
  fi
done
MISSING=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || MISSING="$MISSING $p"
done
[ -z "$MISSING" ] && exit 0
echo "installing:$MISSING"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $MISSING
