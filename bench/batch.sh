#!/usr/bin/env bash
# Wall time of formatbase convert --jobs N on a folder of mixed files:
#   bench/batch.sh [TARGET] [ROUNDS]      (default: png, 3 rounds)
# ImageMagick writes 64 files (PNG, GIF, TGA, PCX, PPM, PGM, PBM, JPEG; 1024 x
# 768 and 2048 x 1536) into a temporary folder; the tool (build/bin/formatbase
# unless $FB_TOOL says otherwise; build it in release mode for figures worth
# comparing) converts them to TARGET with 1 job, 2 jobs and one per core. The
# best of ROUNDS runs counts; every run's outputs must equal those of 1 job.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-png}
rounds=${2:-3}
tool=${FB_TOOL:-build/bin/formatbase}
[ -x "$tool" ] || { echo "batch.sh: no tool at $tool (build first, or set FB_TOOL)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"

# Eight pictures, each in eight formats.
exts=(png gif tga pcx ppm pgm pbm jpg)
for i in 0 1 2 3 4 5 6 7; do
  size=1024x768
  [ $((i % 2)) -eq 1 ] && size=2048x1536
  base="$work/base$i.png"
  case $((i % 4)) in
    0) convert -size "$size" -seed "$i" plasma:fractal -depth 8 "$base" ;;
    1) convert -size "$size" gradient:navy-gold -swirl $((i * 40)) -depth 8 "$base" ;;
    2) convert -size "$size" pattern:bricks -fill red -draw "circle 300,300 500,500" -depth 8 "$base" ;;
    3) convert -size "$size" -seed "$i" plasma:red-blue -blur 0x4 -depth 8 "$base" ;;
  esac
  for ext in "${exts[@]}"; do
    case $ext in
      gif) convert "$base" -colors 256 "$work/in/f${i}_$ext.$ext" ;;
      pbm) convert "$base" -monochrome "$work/in/f${i}_$ext.$ext" ;;
      pgm) convert "$base" -colorspace gray "$work/in/f${i}_$ext.$ext" ;;
      *) convert "$base" "$work/in/f${i}_$ext.$ext" ;;
    esac
  done
done
files=$(ls "$work/in" | wc -l)
bytes=$(du -sb "$work/in" | cut -f1)
cores=$(nproc)

# Best wall time of ROUNDS runs with N jobs, in seconds.
best() {
  local jobs=$1 best_time=""
  for _ in $(seq "$rounds"); do
    rm -rf "$work/out$jobs"; mkdir "$work/out$jobs"
    local start end t
    start=$(date +%s.%N)
    "$tool" convert -q "$work"/in/* --to "$target" --jobs "$jobs" --outdir "$work/out$jobs"
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best_time" ] || [ "$(echo "$t < $best_time" | bc)" -eq 1 ]; then best_time=$t; fi
  done
  if [ "$jobs" -ne 1 ]; then
    diff -r "$work/out1" "$work/out$jobs" >/dev/null || { echo "batch.sh: --jobs $jobs wrote other bytes" >&2; exit 1; }
  fi
  echo "$best_time"
}

echo "$files files ($((bytes / 1048576)) MiB) to $target, best of $rounds, $cores cores"
printf '%-8s %10s %9s\n' jobs "wall (s)" speed-up
t1=$(best 1)
for jobs in 1 2 "$cores"; do
  t=$t1
  [ "$jobs" -ne 1 ] && t=$(best "$jobs")
  printf '%-8s %10.2f %8.2fx\n' "$jobs" "$t" "$(echo "$t1 / $t" | bc -l)"
done
