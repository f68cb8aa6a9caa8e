#!/usr/bin/env bash
# Sets up, builds, installs into app/ and starts Vintrel. As an installed
# program (app/bin/vintrel) it keeps its data in ~/.local/share/vintrel.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
BUILD_TYPE=Release "$ROOT/scripts/build.sh" "$ROOT/build-release" -DBUILD_TESTING=OFF -DVINTREL_BUILD_BENCH=OFF
cmake --install "$ROOT/build-release" --prefix "$ROOT/app" >/dev/null
exec "$ROOT/app/bin/vintrel"
