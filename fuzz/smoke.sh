#!/bin/sh
# Runs every fuzz target for a bounded time, starting from its seed corpus
# (fuzz/corpus/<target>, which also holds the inputs of past findings, so they
# are replayed first). New inputs go to the build directory, not the tree.
# Two targets run at a time (one per core of the machines it runs on).
#   fuzz/smoke.sh [build dir]      SP_FUZZ_SECONDS: seconds per target (60)
set -e
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
SECS=${SP_FUZZ_SECONDS:-60}
WORK="$BUILD/fuzz-work"
rm -rf "$WORK"
mkdir -p "$WORK"

# One target; its verdict goes to $WORK/<target>.verdict.
fuzz_one() {
  t=$1
  mkdir -p "$WORK/$t"
  # The remux must never size a buffer from what a header declares.
  extra=
  [ "$t" = remux ] && extra=-malloc_limit_mb=64
  if nice -n 10 "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECS" -max_len=8192 -timeout=20 \
      -rss_limit_mb=2048 $extra -print_final_stats=1 -artifact_prefix="$WORK/$t-" \
      "$WORK/$t" "fuzz/corpus/$t" >"$WORK/$t.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/$t.log")
    echo "fuzz_$t: $runs runs in $SECS s, no finding" >"$WORK/$t.verdict"
  else
    echo "fuzz_$t: FINDING (input saved under $WORK/$t-*)" >"$WORK/$t.verdict"
  fi
}

status=0
for pair in "request playlist" "upstream cachemap" "tsfix remux"; do
  for t in $pair; do fuzz_one "$t" & done
  wait
  for t in $pair; do
    if grep -q FINDING "$WORK/$t.verdict"; then
      tail -n 60 "$WORK/$t.log"
      status=1
    fi
    cat "$WORK/$t.verdict"
  done
done
exit $status
