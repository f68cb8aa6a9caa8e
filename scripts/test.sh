#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and end-to-end) with CTest.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build"}
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" "$BUILD_DIR" -DBUILD_TESTING=ON
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 900
"$ROOT/scripts/fuzz.sh"
# The Windows build and its tests under Wine (VINTREL_SKIP_WINDOWS=1 leaves them out).
[[ -n "${VINTREL_SKIP_WINDOWS:-}" ]] || "$ROOT/scripts/test-windows.sh" "${WINDOWS_BUILD_DIR:-$ROOT/build-windows}" "$BUILD_DIR"
