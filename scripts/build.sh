#!/usr/bin/env bash
# Configures and builds Vintrel with a configuration named in CMakePresets.json
# (default: release, into build/).
#   [PRESET=NAME] [BUILD_TYPE=TYPE] scripts/build.sh [BUILD_DIR] [extra cmake options...]
# BUILD_DIR replaces the preset's build folder, BUILD_TYPE its build type; the
# extra options go to the configuration after the preset's own.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PRESET=${PRESET:-release}
BUILD_DIR=${1:-}
shift || true
args=()
[[ -z "$BUILD_DIR" ]] || args+=(-B "$BUILD_DIR")
[[ -z "${BUILD_TYPE:-}" ]] || args+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
cmake -S "$ROOT" --preset "$PRESET" "${args[@]}" "$@" >/dev/null
if [[ -n "$BUILD_DIR" ]]; then
  cmake --build "$BUILD_DIR" -j"$(nproc)"
else
  (cd "$ROOT" && cmake --build --preset "$PRESET" -j"$(nproc)")
fi
