#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and end-to-end) with CTest, then
# the standing checks: the load pass, the fuzz pass, the address and
# undefined-behaviour sanitizer pass (which reuses the fuzz build), the thread
# sanitizer pass, and the Windows build with its tests under Wine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build"}
"$ROOT/scripts/setup.sh"
echo "== set-up: $SECONDS s"
# The release preset (CMakePresets.json): RelWithDebInfo, tests and benchmarks.
start=$SECONDS
"$ROOT/scripts/build.sh" "$BUILD_DIR"
echo "== build: $((SECONDS - start)) s"
cd "$BUILD_DIR"
start=$SECONDS
ctest --output-on-failure -j"$(nproc)" --timeout 900
echo "== tests: $((SECONDS - start)) s"
# Load: 100 clients running programs at once while the list route is
# requested without pause; fails on a lost or reordered line, a run without
# its end, a failed request or a descriptor left open.
echo "== load pass"
"$BUILD_DIR/bench/bench_load"
"$ROOT/scripts/fuzz.sh"
"$ROOT/scripts/test-sanitizers.sh" asan tsan
# The Windows build and its tests under Wine (VINTREL_SKIP_WINDOWS=1 leaves them out).
start=$SECONDS
[[ -n "${VINTREL_SKIP_WINDOWS:-}" ]] || "$ROOT/scripts/test-windows.sh" "${WINDOWS_BUILD_DIR:-$ROOT/build-windows}" "$BUILD_DIR"
echo "== Windows: $((SECONDS - start)) s; everything: $SECONDS s"
