#!/usr/bin/env bash
# The sanitizer passes of the test command, each in its own build folder (the
# compiler cache is shared with the main build):
#   asan  address and undefined-behaviour sanitizers, clang, in build-fuzz/:
#         the library scripts/fuzz.sh builds with these sanitizers is reused,
#         only the tests are added
#   tsan  thread sanitizer, GCC (build-tsan/)
# asan builds and runs every unit and end-to-end test; tsan the tests of the
# code that runs threads, and generation, whose model client resolves names on
# a thread. The server
# those tests start is built the same way, so it is checked too: every
# sanitizer writes its reports into the pass's reports/ folder, and a report
# there fails the pass even when the test that caused it passed.
#
#   scripts/test-sanitizers.sh [asan] [tsan]     (default: both)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PASSES=("$@")
((${#PASSES[@]})) || PASSES=(asan tsan)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

UNIT_TARGETS=()
for src in "$ROOT"/tests/unit/*_test.cpp; do
  UNIT_TARGETS+=("unit_$(basename "$src" .cpp)")
done
E2E_TARGETS=()
for src in "$ROOT"/tests/e2e/*_test.cpp; do
  E2E_TARGETS+=("e2e_$(basename "$src" .cpp)")
done
TSAN_TARGETS=(unit_browser_test unit_chat_client_test unit_llm_test e2e_startup_test e2e_generate_test)

# Runs one pass: NAME, its build folder, sanitizer environment variable, its
# options, the tests to run and those left out (ctest patterns; the second may
# be empty), then the cmake configuration after "--" and the targets to build.
run_pass() {
  local name=$1 dir=$2 env_name=$3 options=$4 tests=$5 excluded=$6
  shift 6
  local start=$SECONDS configure=()
  while (($#)) && [[ $1 != -- ]]; do shift; done
  shift
  while (($#)) && [[ $1 != -- ]]; do configure+=("$1"); shift; done
  shift
  echo "== sanitizer pass: $name"
  "${configure[@]}" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DVINTREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" --target vintrel "$@"
  local reports="$dir/reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  (cd "$dir" && env "$env_name=$options:log_path=$reports/$name" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    ctest --output-on-failure -j"$(nproc)" --timeout 900 -R "$tests" ${excluded:+-E "$excluded"}) || status=$?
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
      # Clang, configured as scripts/fuzz.sh configures it; leaks are checked too.
      # Left out: the test that takes every descriptor from the server. The
      # sanitizer runtime itself needs descriptors (it checks memory through a
      # pipe before a type check and opens its report file), and without them
      # it reports a fault that is not there.
      run_pass asan "$ROOT/build-fuzz" ASAN_OPTIONS \
        "halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
        '^(unit|e2e)\.' '^e2e\.ConnectionLimits\.SlowClientsAndDescriptorExhaustion$' \
        -- env CXX=clang++ CC=clang cmake -DVINTREL_BUILD_FUZZ=ON -DVINTREL_FUZZ_SECONDS="${VINTREL_FUZZ_SECONDS:-15}" \
        -- "${UNIT_TARGETS[@]}" "${E2E_TARGETS[@]}"
      ;;
    tsan)
      run_pass tsan "$ROOT/build-tsan" TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1" \
        '^(unit\.(BrowserChoice|BrowserLookup|OpenBrowser|ChatClientTest|TlsTest|Llm)|e2e\.(Startup|Running|Generate))\.' '' \
        -- cmake -DVINTREL_SANITIZE_THREAD=ON \
        -- "${TSAN_TARGETS[@]}"
      ;;
    *)
      echo "unknown sanitizer pass: $pass (asan, tsan)" >&2
      exit 2
      ;;
  esac
done
