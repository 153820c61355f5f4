#!/bin/sh
# Builds the seed corpora of the fuzz targets from the shared test corpus:
# every file of a format, each with a few option trailers appended (the
# last four bytes of a fuzz input: flags, page, limit, failing allocation;
# see fuzz_driver.h). Nothing here is committed; the seeds are rebuilt.
#   fuzz/make_seeds.sh OUT_DIR [CORPUS_DIR]
set -eu
out=${1:?usage: make_seeds.sh OUT_DIR [CORPUS_DIR]}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${2:-$root/../shared/corpus}
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 1; }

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

# Trailers: a plain read; every page with a round trip and a callback; every
# page read twice; a cancel at the third tick; reads failing after 256 bytes;
# the fifth allocation failing; a round trip writing with COMP 2; two page
# records for read all pages.
trailers='\000\000\000\000 \007\000\000\000 \041\000\000\000 \014\000\003\000 \020\000\004\000 \000\000\000\005 \002\000\025\000 \001\002\000\000'

# The real ImageMagick (a stand-in may shadow it on PATH).
magick=
for m in /usr/bin/convert convert; do
  if command -v $m >/dev/null 2>&1 && $m -version 2>/dev/null | grep -q ImageMagick; then magick=$m; break; fi
done
for name in png gif ico pbm pgm ppm jbig jbig2 jpeg2000 jpeg wbmp jng pcx dcx tga; do
  dir=$out/$name
  mkdir -p "$dir"
  for pattern in $(patterns $name); do
    find "$corpus" -type f -name "$pattern" | sort | while read -r file; do
      base=$(basename "$file")
      i=0
      for t in $trailers; do
        { cat "$file"; printf "$t"; } > "$dir/$base.$i"
        i=$((i + 1))
      done
    done
  done
  # Formats the corpus lacks get small images made by ImageMagick.
  if [ "$(ls "$dir" | wc -l)" -eq 0 ] && [ -n "$magick" ]; then
    coder=$(echo $name | sed s/jpeg2000/jp2/)
    made=$(mktemp)
    k=0
    for spec in "rose: -resize 24x16" "-size 20x12 gradient:red-blue" "logo: -resize 16x16 -monochrome"; do
      k=$((k + 1))
      # shellcheck disable=SC2086
      $magick $spec "$coder:$made" 2>/dev/null || continue
      { cat "$made"; printf '\000\000\000\000'; } > "$dir/made$k.0"
      { cat "$made"; printf '\007\000\000\000'; } > "$dir/made$k.1"
    done
    rm -f "$made"
  fi
  # Write mode (flag 0x40): a page of every image type to write, 40 x 9
  # pixels of noise; the fuzzer varies type, size, option and pixels.
  t=1
  while [ $t -le 24 ]; do
    { printf "\\$(printf %03o $t)\\047\\000\\010\\000"; head -c 600 /dev/urandom
      printf '\100\000\000\000'; } > "$dir/write$t"
    t=$((t + 1))
  done
  # A target with no files still starts from something.
  [ "$(ls "$dir" | wc -l)" -gt 0 ] || printf '\000\000\000\000\000\000\000\000' > "$dir/empty"
  echo "$name: $(ls "$dir" | wc -l) seeds"
done
