#!/usr/bin/env bash
# Builds the Windows version (scripts/build-windows.sh) and runs its tests
# under Wine: the Windows unit tests inside Wine, then the end-to-end tests,
# which start vintrel.exe under Wine and talk to it from Linux.
#   bash scripts/test-windows.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR]
# The Linux build folder provides the end-to-end test program (built with
# scripts/build.sh, the release preset; made here when missing).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WIN_BUILD=${1:-"$ROOT/build-windows"}
LINUX_BUILD=${2:-${BUILD_DIR:-"$ROOT/build"}}

"$ROOT/scripts/build-windows.sh" "$WIN_BUILD"
[[ -x "$LINUX_BUILD/tests/wine_e2e_test" ]] || "$ROOT/scripts/build.sh" "$LINUX_BUILD"
cmake --build "$LINUX_BUILD" --target wine_e2e_test

export WINEPREFIX="$WIN_BUILD/wineprefix" WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
# A fresh prefix is made by the first start (about ten seconds or more).
[[ -d "$WINEPREFIX" ]] || "$WINE" wineboot --init >/dev/null 2>&1 || true

# The unpacked package is what the end-to-end tests start.
rm -rf "$WIN_BUILD/package"
mkdir -p "$WIN_BUILD/package"
(cd "$WIN_BUILD/package" && unzip -q "$WIN_BUILD/vintrel-windows-x64.zip")
cp "$WIN_BUILD/tests/windows/stand_in_python.exe" "$WIN_BUILD/stand_in_python.exe"

status=0
echo "== Windows unit tests (Wine)"
(cd "$WIN_BUILD/tests/windows" && "$WINE" ./vintrel_windows_test.exe --gtest_brief=1) || status=1
echo "== Windows end-to-end tests (vintrel.exe under Wine)"
VINTREL_WINDOWS_BUILD="$WIN_BUILD" "$LINUX_BUILD/tests/wine_e2e_test" --gtest_brief=1 || status=1
# Wine's server lingers a few seconds after the last program; end it now.
/usr/lib/wine/wineserver -k 2>/dev/null || true
exit $status
