#!/usr/bin/env bash
# Installs what the build and the tests need (on a fresh Debian 12 machine),
# builds a Debug tree with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev
  microsocks dante-server
  shared-mime-info netbase
  nginx-light tinyproxy squid python3-pyftpdlib pure-ftpd
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev xvfb xauth xdotool imagemagick
)
bash scripts/install-packages.sh "${packages[@]}"

# The fuzz targets are built with clang and each run for a short burst, so a
# target that no longer builds or trips at once is caught here.
bash scripts/fuzz.sh --smoke

build=${QUARRION_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARRION_SANITIZE=ON -DQUARRION_TESTS=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests write into the build tree and temporary folders only: anything
# they leave in the source tree (a file a test wrote beside its sources, a
# test runner's log) is a fault, and fails the run.
source_state() {
  git status --porcelain --untracked-files=all 2>/dev/null || true
}
before=$(source_state)
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=$?
after=$(source_state)
if [ "$after" != "$before" ]; then
  echo "The tests changed the source tree:"
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") || true
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
