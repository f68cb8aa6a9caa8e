#!/usr/bin/env bash
# Drives the real page in headless Chromium (Debian's) through playwright-core.
# Usage: run.sh <vintrel executable> <resource dir> <node_modules> <screenshot dir> [flow...]
# The npm packages (playwright-core, axe-core) come from the build's
# node_modules (see cmake/page.cmake). Exits 77 (skipped) without Chromium.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ ! -x /usr/bin/chromium ]] || ! command -v node >/dev/null; then
  echo "skipped: needs /usr/bin/chromium and node"
  exit 77
fi
exe=$(realpath "$1"); resources=$(realpath "$2"); modules=$(realpath "$3"); shots=$4
shift 4
mkdir -p "$shots"
NODE_PATH="$modules" exec node "$HERE/page_test.cjs" "$exe" "$resources" "$modules" "$(realpath "$shots")" "$@"
