#!/bin/sh
# Installs the Debian packages that building (and, with "test", testing) needs; only what is missing.
set -e
PKGS="build-essential cmake ninja-build pkg-config libssl-dev nlohmann-json3-dev libavformat-dev libavcodec-dev libavutil-dev"
if [ "$1" = "test" ]; then
  PKGS="$PKGS libgtest-dev libgmock-dev libbenchmark-dev ffmpeg nginx-light curl openssl python3 clang libclang-rt-14-dev prometheus chromium systemd gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav mpv"
fi
MISSING=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || MISSING="$MISSING $p"
done
[ -z "$MISSING" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$MISSING"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $MISSING
