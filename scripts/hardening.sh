#!/bin/sh
# The hardening part of the test command: the whole suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer (real-time
# tests, label "slow", left out), the threaded
# tests under ThreadSanitizer, a bounded run of every fuzz target, and a short
# soak of the real binary. Any sanitizer report, in a test or in a server it
# started, fails the run.
#
#   scripts/hardening.sh [build dir prefix]     (default "build": build-asan, ...)
# Environment:
#   SP_HARDEN_STEPS   steps to run, any of "asan tsan fuzz soak" (all)
#   SP_TSAN_TESTS     ctest regex of the threaded tests
#   SP_FUZZ_SECONDS   seconds per fuzz target (60)
#   SP_SOAK_STREAMS, SP_SOAK_SECONDS   size of the soak (50 streams, 60 s)
set -e
cd "$(dirname "$0")/.."
P=${1:-build}
STEPS=${SP_HARDEN_STEPS:-asan tsan fuzz soak}
TSAN_TESTS=${SP_TSAN_TESTS:-^(cbuffer_test|hls_download_loop_test|hls_recovery_test|hls_stream_resource_test|shared_ring_test|ucurl_fetch_test|stream_e2e_test|faults_e2e_test|remux_logic_test|remux_media_test|libav_loader_test)\$}
export STREAMPROXY_NO_REBOOT=1

LOGS="$(pwd)/$P-sanitizer-logs"
SAN_ASAN="detect_leaks=1:halt_on_error=1:log_path=$LOGS/asan"
SAN_UBSAN="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan"
SAN_TSAN="halt_on_error=1:second_deadlock_stack=1:log_path=$LOGS/tsan"

T0=$(date +%s)
timed() {
  now=$(date +%s)
  echo "hardening: $1 took $((now - T0)) s"
  T0=$now
}

# Runs ctest with the sanitizers' reports going to $LOGS; fails when ctest
# fails or any report was written (also by a child that ctest did not see die).
san_ctest() {
  rm -rf "$LOGS"
  mkdir -p "$LOGS"
  rc=0
  ASAN_OPTIONS=$SAN_ASAN UBSAN_OPTIONS=$SAN_UBSAN TSAN_OPTIONS=$SAN_TSAN \
    ctest --output-on-failure "$@" || rc=1
  if [ -n "$(ls "$LOGS")" ]; then
    for f in "$LOGS"/*; do
      echo "==== $f"
      cat "$f"
    done
    echo "hardening: sanitizer findings (reports above)"
    rc=1
  fi
  return $rc
}

# Sanitizer builds use -O1 (Debug with -O1): about half the compile time of -O2,
# and the suite still runs briskly.
for step in $STEPS; do
  case $step in
  asan)
    # clang: gcc's combined runtime writes UBSan reports to standard error
    # whatever log_path says, so a report of a server child could go unseen.
    CC=clang CXX=clang++ cmake -S . -B "$P-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DSP_SANITIZE=address,undefined >/dev/null
    cmake --build "$P-asan"
    timed "asan build"
    # Real-time tests (label slow) measure the plain build; under the
    # sanitizers they would only stretch CI past its budget.
    san_ctest --test-dir "$P-asan" -j2 -LE slow
    timed "asan suite"
    ;;
  tsan)
    cmake -S . -B "$P-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
      -DSP_SANITIZE=thread >/dev/null
    # Only the threaded tests (and the binary they start) are built here.
    targets=$(ctest --test-dir "$P-tsan" -N -R "$TSAN_TESTS" | sed -n 's/^ *Test *#[0-9]*: *//p')
    cmake --build "$P-tsan" --target streamproxy $targets
    timed "tsan build"
    if [ -n "$targets" ]; then
      san_ctest --test-dir "$P-tsan" -j2 -R "$TSAN_TESTS"
    fi
    timed "tsan tests ($(echo $targets | wc -w))"
    ;;
  fuzz)
    CC=clang CXX=clang++ cmake -S . -B "$P-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSP_FUZZ=ON -DSP_BUILD_TESTS=OFF >/dev/null
    cmake --build "$P-fuzz" --target fuzz_targets
    timed "fuzz build"
    ./fuzz/smoke.sh "$P-fuzz"
    timed "fuzz smoke"
    ;;
  soak)
    cmake --build "$P" --target streamproxy
    python3 tests/soak/soak.py --binary "$P/streamproxy" \
      --streams "${SP_SOAK_STREAMS:-50}" --seconds "${SP_SOAK_SECONDS:-60}" --check
    timed "soak"
    ;;
  *)
    echo "hardening: unknown step $step"
    exit 2
    ;;
  esac
done
