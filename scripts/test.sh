#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: all tests on the normal build, then the
# unit tests (and the unit tests that need the test environment) and the page-input end-to-end
# test again under AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzz targets (fuzz/README.md); last, the Windows
# build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs" --timeout 900)

"$root/scripts/build.sh" "$root/build-asan" -DVELTO_SANITIZE=ON
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$root/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --parallel "$jobs" -L '^(unit|env)$')
# What pages send is also tried on the sanitizer build: deep arguments, floods, long inputs.
(cd "$root/build-asan" && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -R '^e2e_test_shell_page_input$')

# Every fuzz target for 20 s over its seeds and fresh mutations; a finding fails the run.
"$root/scripts/fuzz.sh" all 20

# The Windows cross build and its tests under Wine, only after every Linux test has passed.
"$root/scripts/test-windows.sh" "$root/build-win"
