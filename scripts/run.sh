#!/usr/bin/env bash
# Installs what the build needs (on a fresh Debian 12 machine), builds a
# Release tree and starts the console crawler with the given arguments,
# for example: scripts/run.sh --url http://127.0.0.1:8080/ --out /tmp/mirror
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh cmake ninja-build g++ nginx-light
build=${QUARRION_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRION_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target crawl-bench
exec "$build/bench/crawl-bench" "$@"
