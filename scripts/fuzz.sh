#!/usr/bin/env bash
# The fuzzers of fuzz/ (libFuzzer, clang, with the address and
# undefined-behaviour sanitizers), built in build-fuzz/.
#
#   scripts/fuzz.sh
#     the test command's smoke pass: every target replays its seed corpus and
#     then fuzzes for a few seconds (VINTREL_FUZZ_SECONDS, default 15); a crash,
#     a failed check, a leak or a hang fails it.
#   scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer options...]
#     a longer run of one target (default 600 s). New inputs go to
#     build-fuzz/fuzz/corpus/TARGET and are kept between runs; a crash leaves
#     its input in build-fuzz/fuzz/crashes/ (run the target with that file as
#     its argument to replay it). Add a small input worth keeping to
#     fuzz/corpus/TARGET so that every test run tries it again.
# TARGET is one of: settings registry_yaml providers_key fernet channel router
# names reply records zip.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR="$ROOT/build-fuzz"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
start=$SECONDS

# The fuzz-asan preset (CMakePresets.json), which the asan pass of
# scripts/test-sanitizers.sh shares.
configure() {
  cmake -S "$ROOT" --preset fuzz-asan -B "$DIR" -DVINTREL_FUZZ_SECONDS="${VINTREL_FUZZ_SECONDS:-15}" >/dev/null
}

if (($# == 0)); then
  echo "== fuzz pass"
  configure
  cmake --build "$DIR" --target fuzzers
  (cd "$DIR" && ctest --output-on-failure -j"$(nproc)" -L '^fuzz$')
  echo "== fuzz pass: $((SECONDS - start)) s"
  exit 0
fi

TARGET=$1
SECONDS_TO_RUN=${2:-600}
shift $(($# < 2 ? $# : 2))
"$ROOT/scripts/setup.sh"
configure
cmake --build "$DIR" --target "fuzz_$TARGET"
mkdir -p "$DIR/fuzz/corpus/$TARGET" "$DIR/fuzz/crashes"
exec "$DIR/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_TO_RUN" -timeout=20 -rss_limit_mb=2048 \
  -close_fd_mask=1 -handle_int=0 -print_final_stats=1 -artifact_prefix="$DIR/fuzz/crashes/$TARGET-" "$@" \
  "$DIR/fuzz/corpus/$TARGET" "$ROOT/fuzz/corpus/$TARGET"
