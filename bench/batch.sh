#!/usr/bin/env bash
# Wall time of formatbase convert --jobs N on a folder of mixed files:
#   bench/batch.sh [TARGET] [ROUNDS]      (default: png, 3 rounds)
# ImageMagick writes 64 files (PNG, GIF, TGA, PCX, PPM, PGM, PBM, JPEG; 1024 x
# 768 and 2048 x 1536) into a temporary folder; the tool (build/bin/formatbase
# unless $FB_TOOL says otherwise; build it in release mode for figures worth
# comparing) converts them to TARGET with 1, 2, 4 and 8 jobs and one per core.
# The best of ROUNDS runs counts, with the CPU time (user + system) of that
# run; every run's outputs must equal those of 1 job. With $FB_BASELINE set
# to another build of the tool, each round runs it too, right after ours, so
# that both see the same load on a shared machine; the last column is its
# time over ours. The load average is printed before and after.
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

baseline=${FB_BASELINE:-}
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "batch.sh: no baseline tool at $baseline" >&2; exit 1; }

# One run of TOOL with N jobs into DIR: "wall cpu" in seconds.
run() {
  local run_tool=$1 jobs=$2 dir=$3 TIMEFORMAT='%R %U %S' times
  rm -rf "$dir"; mkdir "$dir"
  times=$( { time "$run_tool" convert -q "$work"/in/* --to "$target" --jobs "$jobs" --outdir "$dir" ; } 2>&1 )
  echo "$times" | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
}

# Best of ROUNDS with N jobs: "wall cpu [baseline-wall]".
best() {
  local jobs=$1 ours="" theirs="" r b
  for _ in $(seq "$rounds"); do
    r=$(run "$tool" "$jobs" "$work/out$jobs")
    if [ -z "$ours" ] || [ "$(echo "${r% *} < ${ours% *}" | bc)" -eq 1 ]; then ours=$r; fi
    if [ -n "$baseline" ]; then
      b=$(run "$baseline" "$jobs" "$work/base$jobs")
      if [ -z "$theirs" ] || [ "$(echo "${b% *} < $theirs" | bc)" -eq 1 ]; then theirs=${b% *}; fi
    fi
  done
  if [ "$jobs" -ne 1 ]; then
    diff -r "$work/out1" "$work/out$jobs" >/dev/null || { echo "batch.sh: --jobs $jobs wrote other bytes" >&2; exit 1; }
  fi
  echo "$ours $theirs"
}

echo "$files files ($((bytes / 1048576)) MiB) to $target, best of $rounds, $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$baseline" ]; then
  printf '%-6s %9s %8s %9s %13s %9s\n' jobs "wall (s)" speed-up "cpu (s)" "baseline (s)" "its/ours"
else
  printf '%-6s %9s %8s %9s\n' jobs "wall (s)" speed-up "cpu (s)"
fi
t1=""
for jobs in $(printf '%s\n' 1 2 4 8 "$cores" | awk -v c="$cores" '$1 <= c && !seen[$1]++'); do
  set -- $(best "$jobs")
  [ -n "$t1" ] || t1=$1
  if [ -n "$baseline" ]; then
    printf '%-6s %9.2f %7.2fx %9.2f %13.2f %8.2fx\n' "$jobs" "$1" "$(echo "$t1 / $1" | bc -l)" "$2" "$3" \
      "$(echo "$3 / $1" | bc -l)"
  else
    printf '%-6s %9.2f %7.2fx %9.2f\n' "$jobs" "$1" "$(echo "$t1 / $1" | bc -l)" "$2"
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
