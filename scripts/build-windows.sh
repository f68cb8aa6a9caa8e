#!/usr/bin/env bash
# Builds the Windows version of Vintrel on Debian 12 and packs it:
#   bash scripts/build-windows.sh [BUILD_DIR]      (default: build-windows/)
# Installs the cross compiler and Wine with apt-get when missing, builds
# OpenSSL, yaml-cpp, GoogleTest and libgit2 for Windows from Debian's source packages
# (cached outside the work tree, see scripts/windows-deps.sh), cross-compiles
# the program, its Windows unit tests and the test interpreter, and writes
# vintrel-windows-x64.zip into the build folder: one folder "vintrel" holding
# vintrel.exe (static, no DLLs beyond Windows' own; the page's assets and the
# readme are compiled into it, so it runs alone), README.md, LICENSE and
# THIRD-PARTY-NOTICES.txt.
# The page is bundled in the Windows build folder as in the Linux build (node
# and npm from scripts/setup.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-"$ROOT/build-windows"}

# The Linux packages too: the header-only libraries come from them (see
# cmake/mingw-w64.cmake).
"$ROOT/scripts/setup.sh" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 unzip

PREFIX=$("$ROOT/scripts/windows-deps.sh" | tail -1)

# The windows preset (CMakePresets.json): the MinGW-w64 toolchain file, Release.
cmake -S "$ROOT" --preset windows -B "$BUILD_DIR" -DVINTREL_WINDOWS_PREFIX="$PREFIX" \
  ${BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$BUILD_TYPE"} >/dev/null
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The package, made by CPack from the install rules (cmake/packaging.cmake):
# the executable (assets inside, stripped), the readme, the licence and the
# notices of the third-party code inside the executable.
rm -f "$BUILD_DIR/cpack/vintrel-windows-x64.zip" "$BUILD_DIR/vintrel-windows-x64.zip"
(cd "$BUILD_DIR" && cpack -G ZIP -B "$BUILD_DIR/cpack" >/dev/null)
# Only DLLs that every Windows 10/11 has may be needed by the packed executable.
SYSTEM_DLLS='^(kernel32|user32|advapi32|ws2_32|mswsock|iphlpapi|crypt32|shell32|bcrypt|msvcrt|ntdll|ole32|rpcrt4|secur32|gdi32|api-ms-win-.*)\.dll$'
PACKED=$(mktemp)
trap 'rm -f "$PACKED"' EXIT
unzip -p "$BUILD_DIR/cpack/vintrel-windows-x64.zip" vintrel/vintrel.exe >"$PACKED"
foreign=$(x86_64-w64-mingw32-objdump -p "$PACKED" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -vE "$SYSTEM_DLLS" || true)
if [[ -n "$foreign" ]]; then
  echo "vintrel.exe needs DLLs a clean Windows does not have: $foreign" >&2
  exit 1
fi
mv "$BUILD_DIR/cpack/vintrel-windows-x64.zip" "$BUILD_DIR/"
echo "$BUILD_DIR/vintrel-windows-x64.zip"
