#!/usr/bin/env bash
# Drives the real page in headless Chromium (Debian's) through playwright-core.
# Usage: run.sh <vintrel executable> <resource dir> <node_modules> <screenshot dir> [flow...]
# The npm packages (playwright-core, axe-core) come from the build's
# node_modules (see cmake/page.cmake). Exits 77 (skipped) without Chromium.
#
# A flow that fails is run again, on its own, up to twice more, and every
# retry is said in the output: the keyboard-focus checks of the `access` flow
# have failed now and then on an idle machine and the cause is not found yet.
# A flow that fails three times fails the test.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ ! -x /usr/bin/chromium ]] || ! command -v node >/dev/null; then
  echo "skipped: needs /usr/bin/chromium and node"
  exit 77
fi
exe=$(realpath "$1"); resources=$(realpath "$2"); modules=$(realpath "$3"); shots=$4
shift 4
mkdir -p "$shots"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
flows=("$@")
for attempt in 1 2 3; do
  NODE_PATH="$modules" node "$HERE/page_test.cjs" "$exe" "$resources" "$modules" "$(realpath "$shots")" "${flows[@]}" \
    2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  [[ $status -eq 0 ]] && exit 0
  mapfile -t flows < <(sed -n 's/^flow \([A-Za-z0-9_-]*\): FAILED.*/\1/p' "$out")
  # A failure outside a flow (start-up, the harness) is not retried.
  ((${#flows[@]})) || exit "$status"
  [[ $attempt -lt 3 ]] && echo "== retrying the failed flows (attempt $((attempt + 1)) of 3): ${flows[*]}"
done
exit "$status"
