#!/usr/bin/env bash
# Installs what the build needs (on a fresh Debian 12 machine), builds a
# Release tree and starts the window, passing the arguments on, for example:
#   scripts/run.sh                       the window, no project
#   scripts/run.sh /zjx ~/site.ZJX       the window with a project open
# The console crawler of the same build is build/release/bench/crawl-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh cmake ninja-build g++ qt6-base-dev qt6-declarative-dev qt6-webengine-dev nginx-light
build=${QUARRION_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRION_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quarrion crawl-bench
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MSG
run.sh: there is no display to show the window on. Either run it on a desktop,
or on a virtual screen (Debian packages xvfb and xauth):
  xvfb-run -a -s "-screen 0 1280x800x24" $build/ui/quarrion $*
MSG
  exit 1
fi
exec "$build/ui/quarrion" "$@"
