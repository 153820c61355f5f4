#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz (the g++ build is not
# touched), builds their seeds (fuzz/make_seeds.sh) and runs one target for
# as long as asked, two processes at most (the machine is shared).
#   fuzz/run.sh NAME [SECONDS] [libFuzzer options...]
# NAME is a target's format name (png, gif, tga, ...). FB_CORPUS names another
# corpus folder than ../shared/corpus. The corpus grown by the run stays in
# build-fuzz/corpus/NAME; every crash, leak and hang that still reproduces is
# saved minimised as tests/regress/NAME/HASH.fuzz, and the run then exits 1.
# Long runs keep their corpus outside the tree, so that it outlives the build:
#   FB_FUZZ_BUILD    build folder (default build-fuzz; ./check's short run
#                    rebuilds build-fuzz, so a long run beside it needs another)
#   FB_FUZZ_CORPUS   the grown corpus (default BUILD/corpus/NAME)
#   FB_FUZZ_WORKERS  fuzzing processes (default 2)
set -eu
name=${1:?usage: run.sh NAME [SECONDS] [libFuzzer options...]}
seconds=${2:-300}
[ $# -ge 2 ] && shift 2 || shift 1
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FB_FUZZ_BUILD:-$root/build-fuzz}
grown=${FB_FUZZ_CORPUS:-$build/corpus/$name}
workers=${FB_FUZZ_WORKERS:-2}

command -v clang++-14 >/dev/null || { echo "fuzzing needs clang: apt-get install -y clang-14" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DFB_BUILD_FUZZ=ON \
    -DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCH=OFF -DFB_WERROR=OFF >/dev/null
fi
cmake --build "$build" --target "fuzz_$name" -j4 >/dev/null
[ -d "$build/seeds/$name" ] || FB_SEED_NAMES=$name "$root/fuzz/make_seeds.sh" "$build/seeds" "${FB_CORPUS:-}" >/dev/null
mkdir -p "$grown" "$build/artifacts/$name"

# Dictionaries of the format's magic words, where there is one.
dict=
[ -f "$root/fuzz/$name.dict" ] && dict=-dict=$root/fuzz/$name.dict

# LeakSanitizer (on by default) catches what escapes the allocator count too.
# The fuzzer's status is not the run's: every finding is checked below.
"$build/bin/fuzz_$name" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=262144 \
  -artifact_prefix="$build/artifacts/$name/" $dict "$@" \
  "$grown" "$build/seeds/$name" || true

# Findings that still fail on the target as built are minimised and kept as
# regression files (tests/regress/NAME/*.fuzz, replayed by regress_tests,
# option bytes included); the others were fixed meanwhile and are dropped.
saved=0
for found in "$build/artifacts/$name"/crash-* "$build/artifacts/$name"/leak-* \
             "$build/artifacts/$name"/timeout-*; do
  [ -f "$found" ] || continue
  if "$build/bin/fuzz_$name" -timeout=10 "$found" >/dev/null 2>&1; then
    rm -f "$found"
    continue
  fi
  small=$found.min
  # A bounded minimisation: a hang's every run takes the full timeout.
  "$build/bin/fuzz_$name" -minimize_crash=1 -runs=10000 -max_total_time=120 -timeout=10 \
    -exact_artifact_path="$small" "$found" >/dev/null 2>&1 || true
  [ -s "$small" ] || cp "$found" "$small"
  mkdir -p "$root/tests/regress/$name"
  cp "$small" "$root/tests/regress/$name/$(sha1sum "$small" | cut -c1-16).fuzz"
  rm -f "$found" "$small"
  saved=$((saved + 1))
done
echo "$name: $(ls "$grown" | wc -l) inputs in the corpus, $saved new regression files"
[ "$saved" -eq 0 ]
