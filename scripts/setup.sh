#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Vintrel need,
# and the packages named as arguments (the Windows build adds its own).
# Quiet when everything is present; otherwise one apt-get update and install.
#   bash scripts/setup.sh [PACKAGE...]
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config dpkg-dev
  libboost1.81-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libyaml-cpp-dev libkainjow-mustache-dev libgit2-dev
  zlib1g-dev  # unpacking imported zip archives
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev  # the fuzzers (libFuzzer) in the test command
  python3 python3-venv python3-pip python3-cryptography python3-yaml
  chromium fonts-noto-color-emoji
  python3-tk xvfb  # the desktop-window starting point, run under a virtual X server
  "$@"
)

# Node.js and npm build the page (esbuild, TypeScript) and drive the browser
# test; a machine that already has Node.js (from any source) keeps it. The
# page's npm packages are installed by the build itself (cmake/page.cmake).
command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
