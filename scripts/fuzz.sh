#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets with clang in $1 and runs each for $2
# seconds. Inputs that make a target fail are kept in tests/fuzz/<target>/
# as regression inputs; the grown corpus stays in $1/corpus/<target>/.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build-fuzz}"
SECONDS_EACH="${2:-60}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
cd "$ROOT"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTM_FUZZ=ON -DTM_SANITIZE=ON -DTM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target fuzz_targets

export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$ROOT/tests/ubsan.supp"
failed=()
for fuzzer in "$BUILD"/fuzz/*_fuzz; do
  name="$(basename "$fuzzer" _fuzz)"
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if ! "$fuzzer" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="tests/fuzz/$name/found-" "$corpus" "tests/fuzz/$name" >"$BUILD/$name.log" 2>&1; then
    failed+=("$name")
    echo "fuzz: $name found a failing input (tests/fuzz/$name/found-*); log: $BUILD/$name.log"
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$BUILD/$name.log" | sed "s/^/fuzz: $name /" || true
done
if ((${#failed[@]})); then
  echo "fuzz: failing targets: ${failed[*]}"
  exit 1
fi
echo "fuzz: no failure"
