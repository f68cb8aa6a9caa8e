#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each one. Every benchmark
# measures its baseline in the same run and prints ratios; the script exits
# non-zero when any benchmark misses its target.
#   bench/run.sh [name-filter]
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
"$ROOT/scripts/setup.sh"
PRESET=bench "$ROOT/scripts/build.sh" "$BUILD_DIR" || exit 1
status=0
for b in "$BUILD_DIR"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  name=$(basename "$b")
  [[ -n "${1:-}" && "$name" != *"$1"* ]] && continue
  # The soak takes an hour: only when asked for by name.
  [[ "$name" == bench_soak && "${1:-}" != *soak* ]] && continue
  echo "== $name"
  "$b" || { echo "!! $name missed its target"; status=1; }
done
exit $status
