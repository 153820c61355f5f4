#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz (the g++ build is not
# touched), builds their seeds from the shared corpus, and runs one target.
#   fuzz/run.sh NAME [SECONDS] [libFuzzer options...]
# FB_CORPUS names another corpus folder than ../shared/corpus.
# NAME is a target's format name (png, gif, tga, ...). Two processes at most:
# the machine is shared. Crashes, leaks and hangs land in
# build-fuzz/artifacts/NAME/; the corpus grown by the run in build-fuzz/corpus/NAME.
set -eu
name=${1:?usage: run.sh NAME [SECONDS] [libFuzzer options...]}
seconds=${2:-300}
[ $# -ge 2 ] && shift 2 || shift 1
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

command -v clang++-14 >/dev/null || { echo "fuzzing needs clang: apt-get install -y clang-14" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DFB_BUILD_FUZZ=ON \
    -DFB_BUILD_TESTS=OFF -DFB_BUILD_BENCH=OFF -DFB_WERROR=OFF >/dev/null
fi
cmake --build "$build" --target "fuzz_$name" -j4 >/dev/null
[ -d "$build/seeds/$name" ] || "$root/fuzz/make_seeds.sh" "$build/seeds" "${FB_CORPUS:-}" >/dev/null
mkdir -p "$build/corpus/$name" "$build/artifacts/$name"

# Dictionaries of the format's magic words, where there is one.
dict=
[ -f "$root/fuzz/$name.dict" ] && dict=-dict=$root/fuzz/$name.dict

# LeakSanitizer (on by default) catches what escapes the allocator count too.
exec "$build/bin/fuzz_$name" -fork=2 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=262144 \
  -artifact_prefix="$build/artifacts/$name/" $dict "$@" \
  "$build/corpus/$name" "$build/seeds/$name"
