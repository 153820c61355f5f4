#!/bin/sh
# The short fuzzing run of ./check: builds every fuzz target with clang in
# build-fuzz (the g++ trees are left alone), seeds them (fuzz/make_seeds.sh,
# our own writers through build/bin/formatbase) and runs each for a few
# seconds. Any crash, leak, hang or broken invariant fails the run; the
# input that found it is kept in build-fuzz/ci-artifacts/NAME/.
#   fuzz/ci.sh [SECONDS_PER_TARGET]   (default 4)
# FB_FUZZ_BUILD names another build folder (a long run may be using build-fuzz).
set -eu
seconds=${1:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FB_FUZZ_BUILD:-$root/build-fuzz}
jobs=${FB_JOBS:-2}
names="png gif ico pbm pgm ppm jbig jbig2 jpeg2000 jpeg wbmp jng pcx dcx tga"

command -v clang++-14 >/dev/null || { echo "fuzzing needs clang-14 (deps/fuzz.txt)" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DFB_BUILD_FUZZ=ON \
    -DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCH=OFF -DFB_WERROR=OFF >/dev/null
fi
cmake --build "$build" --target fuzzers -j "$jobs" >/dev/null

seeds=$build/ci-seeds
rm -rf "$seeds"
"$root/fuzz/make_seeds.sh" "$seeds" "${FB_CORPUS:-}" >/dev/null

failed=
for name in $names; do
  grown=$(mktemp -d)
  artifacts=$build/ci-artifacts/$name
  mkdir -p "$artifacts"
  dict=
  [ -f "$root/fuzz/$name.dict" ] && dict=-dict=$root/fuzz/$name.dict
  # shellcheck disable=SC2086
  if "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" $dict \
       "$grown" "$seeds/$name" >"$build/ci-$name.log" 2>&1; then
    echo "fuzz $name: $(grep -m1 'stat::number_of_executed_units' "$build/ci-$name.log" | awk '{print $2}') runs, no fault"
  else
    echo "fuzz $name: FAILED (log build-fuzz/ci-$name.log, input in build-fuzz/ci-artifacts/$name/)" >&2
    grep -E 'ERROR|SUMMARY|format [0-9]+:' "$build/ci-$name.log" | head -5 >&2 || true
    failed="$failed $name"
  fi
  rm -rf "$grown"
done
[ -z "$failed" ] || { echo "fuzzing found faults in:$failed" >&2; exit 1; }
