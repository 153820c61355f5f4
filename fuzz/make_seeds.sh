#!/bin/sh
# Builds the seed corpora of the fuzz targets: small images made here by
# ImageMagick and by our own writers (through the formatbase tool, when one
# is given), plus every file of the format in a corpus folder when there is
# one. Each file gets a few option trailers appended (the last four bytes of
# a fuzz input: flags, page, limit, failing allocation; see fuzz_driver.h).
# Nothing here is committed; the seeds are rebuilt.
#   fuzz/make_seeds.sh OUT_DIR [CORPUS_DIR]
# FB_TOOL names a built formatbase tool (default: build/bin/formatbase when
# it exists); FB_SEED_NAMES limits the targets seeded (default: all).
set -eu
out=${1:?usage: make_seeds.sh OUT_DIR [CORPUS_DIR]}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${2:-$root/../shared/corpus}
tool=${FB_TOOL:-$root/build/bin/formatbase}
[ -x "$tool" ] || tool=
names=${FB_SEED_NAMES:-png gif ico pbm pgm ppm jbig jbig2 jpeg2000 jpeg wbmp jng pcx dcx tga}

# Patterns of each format, by the fuzz target's name.
patterns() {
  case $1 in
    png) echo '*.png' ;;
    gif) echo '*.gif' ;;
    ico) echo '*.ico' ;;
    pbm) echo '*.pbm *.pnm' ;;
    pgm) echo '*.pgm *.pnm' ;;
    ppm) echo '*.ppm *.pnm' ;;
    jbig) echo '*.jbg' ;;
    jbig2) echo '*.jb2' ;;
    jpeg2000) echo '*.jp2 *.j2k *.jpc' ;;
    jpeg) echo '*.jpg *.jpeg' ;;
    wbmp) echo '*.wbmp *.wbm' ;;
    jng) echo '*.jng' ;;
    pcx) echo '*.pcx' ;;
    dcx) echo '*.dcx' ;;
    tga) echo '*.tga' ;;
  esac
}

# ImageMagick's coder for a target, and the variants it writes: a few
# sizes and colour classes, and the options that change the layout.
coder() {
  case $1 in
    jpeg2000) echo jp2 ;;
    *) echo "$1" ;;
  esac
}
variants() {
  case $1 in
    png) echo "-interlace none|-interlace line|-define png:color-type=3|-define png:bit-depth=16" ;;
    gif) echo "-interlace none|-interlace line" ;;
    tga|pcx|dcx) echo "-compress none|-compress rle" ;;
    jpeg) echo "-quality 75|-interlace line|-sampling-factor 2x2" ;;
    jpeg2000) echo "-quality 50|-define jp2:number-resolutions=2" ;;
    *) echo "-strip" ;;
  esac
}
images='rose: -resize 24x16|-size 20x12 gradient:red-blue|logo: -resize 16x16 -monochrome|-size 9x7 xc:gray50 -alpha set -channel A -fx 0.5'

# Trailers: a plain read; every page with a round trip and a callback; every
# page read twice; a cancel at the third tick; reads failing after 256 bytes;
# the fifth allocation failing; a round trip writing with COMP 2; two page
# records for read all pages.
trailers='\000\000\000\000 \007\000\000\000 \041\000\000\000 \014\000\003\000 \020\000\004\000 \000\000\000\005 \002\000\025\000 \001\002\000\000'

# seed FILE DIR NAME: the file with every trailer.
seed() {
  i=0
  for t in $trailers; do
    { cat "$1"; printf "$t"; } > "$2/$3.$i"
    i=$((i + 1))
  done
}

# The real ImageMagick (a stand-in may shadow it on PATH).
magick=
for m in /usr/bin/convert convert; do
  if command -v $m >/dev/null 2>&1 && $m -version 2>/dev/null | grep -q ImageMagick; then magick=$m; break; fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$tool" ] && [ -n "$magick" ]; then
  $magick rose: -resize 24x16 "$work/base.png"
  $magick -size 17x5 gradient:black-white -colors 4 "$work/gray.png"
fi

for name in $names; do
  dir=$out/$name
  mkdir -p "$dir"
  if [ -d "$corpus" ]; then
    for pattern in $(patterns "$name"); do
      find "$corpus" -type f -name "$pattern" | sort | while read -r file; do
        seed "$file" "$dir" "$(basename "$file")"
      done
    done
  fi
  if [ -n "$magick" ]; then
    k=0
    IFS='|'
    for image in $images; do
      for variant in $(variants "$name"); do
        k=$((k + 1))
        IFS=' '
        # shellcheck disable=SC2086
        $magick $image $variant "$(coder "$name"):$work/made" 2>/dev/null && seed "$work/made" "$dir" "made$k"
        IFS='|'
      done
    done
    IFS=' '
  fi
  # Our own writer's files, where it writes this format.
  if [ -n "$tool" ] && [ -f "$work/base.png" ]; then
    for src in base gray; do
      "$tool" convert "$work/$src.png" "$work/ours" --to "$name" >/dev/null 2>&1 &&
        seed "$work/ours" "$dir" "ours-$src"
      rm -f "$work/ours"
    done
  fi
  # Write mode (flag 0x40): a page of every image type to write, 40 x 9
  # pixels of noise; the fuzzer varies type, size, option and pixels.
  t=1
  while [ $t -le 24 ]; do
    { printf "\\$(printf %03o $t)\\047\\000\\010\\000"; head -c 600 /dev/urandom
      printf '\100\000\000\000'; } > "$dir/write$t"
    t=$((t + 1))
  done
  echo "$name: $(ls "$dir" | wc -l) seeds"
done
