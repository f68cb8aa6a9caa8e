#!/usr/bin/env bash
# The sanitizer passes of the test command, each in its own build folder (the
# compiler cache is shared with the main build):
#   asan  address and undefined-behaviour sanitizers, clang, in build-fuzz/:
#         the library scripts/fuzz.sh builds with these sanitizers is reused,
#         only the unit tests are added
#   tsan  thread sanitizer, GCC (build-tsan/)
# asan runs every unit and end-to-end test; tsan the tests labelled "threads":
# those of the code that runs threads, and generation, whose model client
# resolves names on a thread. The unit tests are built with the sanitizer, as
# they run the library in their own process. The end-to-end tests talk to the
# server from outside, so the release build's (BUILD_DIR, default build/) run
# against the pass's own server, named by VINTREL_TEST_EXECUTABLE. Every
# sanitizer writes its reports into the pass's reports/ folder, and a report
# there fails the pass even when the test that caused it passed.
#
#   scripts/test-sanitizers.sh [asan] [tsan]     (default: both)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LINUX_BUILD=${BUILD_DIR:-"$ROOT/build"}
PASSES=("$@")
((${#PASSES[@]})) || PASSES=(asan tsan)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Runs one pass: NAME, the preset it configures (CMakePresets.json), its build
# folder, the sanitizer's environment variable and options, the label its tests
# must also have (ctest -L; empty: every unit and end-to-end test), the label
# of those left out (ctest -LE; may be empty), then the targets to build here
# and, after "--", extra cmake options. The labels and the targets that build
# each label's tests are set in tests/CMakeLists.txt.
run_pass() {
  local name=$1 preset=$2 dir=$3 env_name=$4 options=$5 label=$6 excluded=$7
  shift 7
  local start=$SECONDS targets=()
  while (($#)) && [[ $1 != -- ]]; do targets+=("$1"); shift; done
  (($#)) && shift
  echo "== sanitizer pass: $name"
  cmake -S "$ROOT" --preset "$preset" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" --target "${targets[@]}"
  [[ -f "$LINUX_BUILD/CTestTestfile.cmake" ]] || "$ROOT/scripts/build.sh" "$LINUX_BUILD"
  cmake --build "$LINUX_BUILD" --target "e2e${label:+_$label}_tests"
  local reports="$dir/reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0 filter=() place
  [[ -z "$label" ]] || filter+=(-L "^$label\$")
  [[ -z "$excluded" ]] || filter+=(-LE "$excluded")
  # The unit tests built here, then the release build's end-to-end tests.
  for place in "$dir:unit" "$LINUX_BUILD:e2e"; do
    (cd "${place%:*}" && env "$env_name=$options:log_path=$reports/$name" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
      VINTREL_TEST_EXECUTABLE="$dir/vintrel" \
      ctest --output-on-failure -j"$(nproc)" --timeout 900 -L "^${place##*:}\$" "${filter[@]}") || status=1
  done
  if compgen -G "$reports/*" >/dev/null; then
    for f in "$reports"/*; do
      echo "---- $f"
      cat "$f"
    done
    echo "sanitizer pass $name: the reports above fail it"
    status=1
  fi
  echo "== sanitizer pass $name: $((SECONDS - start)) s"
  return $status
}

for pass in "${PASSES[@]}"; do
  case $pass in
    asan)
      # Clang, in the build folder of scripts/fuzz.sh; leaks are checked too.
      # Left out: the tests labelled "descriptors", which take every
      # descriptor from the server. The sanitizer runtime itself needs
      # descriptors (it checks memory through a pipe before a type check and
      # opens its report file), and without them it reports a fault that is
      # not there.
      run_pass asan fuzz-asan "$ROOT/build-fuzz" ASAN_OPTIONS \
        "halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
        '' '^descriptors$' \
        vintrel unit_tests \
        -- -DVINTREL_FUZZ_SECONDS="${VINTREL_FUZZ_SECONDS:-15}"
      ;;
    tsan)
      run_pass tsan tsan "$ROOT/build-tsan" TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1" \
        threads '' \
        vintrel unit_threads_tests
      ;;
    *)
      echo "unknown sanitizer pass: $pass (asan, tsan)" >&2
      exit 2
      ;;
  esac
done
