#!/bin/sh
# Measures streamproxy against ffmpeg, streamlink and curl over the same loopback HLS content.
# Installs what is missing from Debian's packages, builds a Release server unless BENCH_SERVER
# names a binary, and runs bench.py with the arguments given (see --help; --smoke for a short run).
# Needs root or sudo for the packages and for resetting the server's peak-RSS counter.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)

MISSING=""
for tool in ffmpeg:ffmpeg nginx:nginx streamlink:streamlink curl:curl openssl:openssl python3:python3; do
  cmd=${tool%%:*}
  pkg=${tool#*:}
  command -v "$cmd" >/dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || MISSING="$MISSING $pkg"
done
if [ -n "$MISSING" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing:$MISSING" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $MISSING >&2
fi
export PATH="$PATH:/usr/sbin"

if [ -z "$BENCH_SERVER" ]; then
  "$ROOT/scripts/deps.sh" >&2
  BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target streamproxy >&2
  BENCH_SERVER="$BUILD/streamproxy"
fi
exec python3 "$ROOT/bench/bench.py" --server "$BENCH_SERVER" "$@"
