#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#   scripts/fuzz.sh                 every target for 120 s (or $FUZZ_SECONDS)
#   scripts/fuzz.sh NAME...         only these targets
#   scripts/fuzz.sh --smoke         every target for a short burst (the test run uses this,
#                                   so a target that stops building or crashes at once is seen)
# Corpora grow in tests/fuzz/corpus-NAME/ (ignored by git). Inputs that once broke a target
# are kept in tests/fuzz/seeds-NAME/ and fed to every run, the smoke run included; a run
# never writes into that folder.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
targets=()
for a in "$@"; do
  case "$a" in
    --smoke) smoke=1 ;;
    *) targets+=("$a") ;;
  esac
done

build=${QUARRION_FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUARRION_SANITIZE=ON -DQUARRION_FUZZ=ON -DQUARRION_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*Fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

for t in "${targets[@]}"; do
  exe="$build/tests/$t"
  [ -x "$exe" ] || { echo "fuzz: no target $t" >&2; exit 1; }
  args=("-artifact_prefix=$build/$t-")
  [ -f "tests/fuzz/$t.dict" ] && args+=("-dict=tests/fuzz/$t.dict")
  # libFuzzer adds new inputs to the first folder only, so the seeds come second.
  seeds=()
  [ -d "tests/fuzz/seeds-$t" ] && seeds+=("tests/fuzz/seeds-$t")
  if [ "$smoke" -eq 1 ]; then
    echo "fuzz smoke: $t"
    scratch="$build/smoke-$t"
    rm -rf "$scratch" && mkdir -p "$scratch"
    "$exe" "${args[@]}" -seed=1 -runs=5000 -max_total_time=30 -rss_limit_mb=2048 "$scratch" "${seeds[@]}" \
      >/dev/null 2>"$build/$t.log" || { cat "$build/$t.log" >&2; exit 1; }
  else
    corpus="tests/fuzz/corpus-$t"
    mkdir -p "$corpus"
    echo "fuzz: $t for ${FUZZ_SECONDS:-120} s"
    "$exe" "${args[@]}" -max_total_time="${FUZZ_SECONDS:-120}" -rss_limit_mb=2048 "$corpus" "${seeds[@]}"
  fi
done
