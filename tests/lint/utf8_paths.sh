#!/usr/bin/env bash
# Text inside the program is UTF-8, but on Windows a std::filesystem::path made
# from a narrow string goes through the ANSI code page and garbles every name
# outside it (an accented project, a data folder under a non-Latin user name).
# Paths are made from text with path_from_utf8 only. This check finds
# constructions that bypass it:
#  - fs::path(...) / std::filesystem::path(...) of anything but a string
#    literal, nothing or path_from_utf8(...); a line that converts wide text
#    (a std::wstring from a Windows call) says so with the comment "wide text";
#  - a path joined with a narrow string: `/ name + ".git"` and the like are
#    caught by the Windows build itself (see base/platform.hpp).
# Files that only the POSIX build compiles (posix/ folders) are left out.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
found=$(grep -rnE '(fs|std::filesystem|filesystem)::path\(' src --include='*.cpp' --include='*.hpp' \
  | grep -vE '/posix/[^:]*\.cpp:' \
  | grep -vE '::path\((\)|"|L"|path_from_utf8\()' \
  | grep -v 'wide text' || true)
if [[ -n "$found" ]]; then
  echo "Paths made from narrow text without path_from_utf8:"
  echo "$found"
  exit 1
fi
echo "no narrow path constructions"
