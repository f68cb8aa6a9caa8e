#!/usr/bin/env bash
# Builds the release artefacts into dist/ (or OUT_DIR):
#   vintrel-<version>-linux-x64.tar.gz        the executable, README.md, LICENSE, THIRD-PARTY-NOTICES.txt
#   vintrel-<version>-linux-x64.debug         its debug information (gdb finds it by the debug link)
#   vintrel_<version>_amd64.deb               the Debian package (CPack)
#   vintrel-windows-x64.zip                   when scripts/build-windows.sh exists
# The build folder is build-package/ (or BUILD_DIR); the Windows build's is
# build-windows/ (or WINDOWS_BUILD_DIR).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build-package"}
OUT_DIR=${OUT_DIR:-"$ROOT/dist"}

"$ROOT/scripts/setup.sh"

# The package preset (CMakePresets.json): portable executable, debug
# information split off.
cmake -S "$ROOT" --preset package -B "$BUILD_DIR" -DVINTREL_LTO="${VINTREL_LTO:-OFF}" >/dev/null
cmake --build "$BUILD_DIR" --target vintrel vintrel_notices -j"$(nproc)"

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
[[ -n "$VERSION" ]] || { echo "package.sh: no project version in $BUILD_DIR/CMakeCache.txt" >&2; exit 1; }
NAME="vintrel-$VERSION-linux-x64"
mkdir -p "$OUT_DIR"

# The archive (one folder holding the executable, README.md, LICENSE and the
# third-party notices) and the Debian package, both made by CPack from the
# install rules (cmake/packaging.cmake).
rm -f "$BUILD_DIR/cpack/$NAME.tar.gz" "$BUILD_DIR/cpack/vintrel_${VERSION}_amd64.deb"
(cd "$BUILD_DIR" && cpack -G "TGZ;DEB" -B "$BUILD_DIR/cpack" >/dev/null)
cp "$BUILD_DIR/cpack/$NAME.tar.gz" "$OUT_DIR/"
echo "Wrote $OUT_DIR/$NAME.tar.gz"
cp "$BUILD_DIR/vintrel.debug" "$OUT_DIR/$NAME.debug"
cp "$BUILD_DIR/cpack/vintrel_${VERSION}_amd64.deb" "$OUT_DIR/"
echo "Wrote $OUT_DIR/vintrel_${VERSION}_amd64.deb"

if [[ -f "$ROOT/scripts/build-windows.sh" ]]; then
  WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-"$ROOT/build-windows"}
  bash "$ROOT/scripts/build-windows.sh" "$WINDOWS_BUILD_DIR"
  cp "$WINDOWS_BUILD_DIR/vintrel-windows-x64.zip" "$OUT_DIR/"
  echo "Wrote $OUT_DIR/vintrel-windows-x64.zip"
else
  echo "No Windows build (scripts/build-windows.sh is missing): vintrel-windows-x64.zip skipped"
fi
