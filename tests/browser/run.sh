#!/usr/bin/env bash
# Drives the real page in headless Chromium (Debian's) through playwright-core
# from npm. Usage: run.sh <vintrel executable> <resource dir>
#        run.sh --install   (only fetches playwright-core)
# playwright-core is kept outside the work tree, in $VINTREL_BROWSER_DEPS
# (default ~/.cache/vintrel-browser-test). Exits 77 (skipped) when Chromium or
# Node.js is not installed.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEPS="${VINTREL_BROWSER_DEPS:-$HOME/.cache/vintrel-browser-test}"
PLAYWRIGHT_VERSION="1.57.0"

install_deps() {
  if [[ ! -f "$DEPS/node_modules/playwright-core/package.json" ]] ||
     ! grep -q "\"version\": \"$PLAYWRIGHT_VERSION\"" "$DEPS/node_modules/playwright-core/package.json"; then
    mkdir -p "$DEPS"
    # The browser itself comes from Debian; playwright-core downloads nothing.
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --silent --no-audit --no-fund --prefix "$DEPS" \
      "playwright-core@$PLAYWRIGHT_VERSION" >/dev/null
  fi
}

if [[ "${1:-}" == "--install" ]]; then
  install_deps
  exit 0
fi

if [[ ! -x /usr/bin/chromium ]] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: needs /usr/bin/chromium, node and npm"
  exit 77
fi
install_deps
NODE_PATH="$DEPS/node_modules" exec node "$HERE/page_test.cjs" "$(realpath "$1")" "$(realpath "$2")"
