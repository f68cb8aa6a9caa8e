#!/usr/bin/env bash
# Sets up, builds, installs into app/ and starts Vintrel. As an installed
# program (app/bin/vintrel) it keeps its data in ~/.local/share/vintrel.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
PRESET=run "$ROOT/scripts/build.sh"  # Release, no tests or benchmarks, in build-release/
cmake --install "$ROOT/build-release" --prefix "$ROOT/app" >/dev/null
exec "$ROOT/app/bin/vintrel"
