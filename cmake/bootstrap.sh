# Shared by ./check and ./demo (sourced, not run): installs the Debian
# packages the build and the tests need, and configures and builds a tree.

# Packages every build needs, whatever the formats use.
FB_BUILD_PACKAGES="cmake g++ make pkg-config googletest libgtest-dev zlib1g-dev"

fb_jobs() {
  if [ -n "${FB_JOBS:-}" ]; then echo "$FB_JOBS"; return; fi
  local n
  n=$(nproc 2>/dev/null || echo 2)
  [ "$n" -gt 6 ] && n=6
  echo "$n"
}

# Every package named in deps/*.txt (one per line, '#' starts a comment).
fb_listed_packages() {
  local f
  for f in deps/*.txt; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$f" | grep -v '^$' || true
  done
}

fb_is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

fb_install_packages() {
  local wanted missing=() p
  wanted=$(printf '%s\n' $FB_BUILD_PACKAGES $(fb_listed_packages) | sort -u)
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "note: not a Debian system; make sure these are installed:" $wanted >&2
    return 0
  fi
  for p in $wanted; do
    fb_is_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local run=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      run=(sudo -n)
    else
      echo "error: these Debian packages are missing and installing them needs root:" >&2
      echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
      echo "run that as root (or with sudo), then run this script again." >&2
      return 1
    fi
  fi
  DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -q "${missing[@]}"
}

fb_generator_args() {
  # Keep the generator of an existing tree; otherwise prefer Ninja when present.
  local dir=$1
  if [ -f "$dir/CMakeCache.txt" ]; then return; fi
  if command -v ninja >/dev/null 2>&1; then echo "-G Ninja"; fi
}

# fb_build DIR [cmake options...]
fb_build() {
  local dir=$1; shift
  # shellcheck disable=SC2046
  cmake -S . -B "$dir" $(fb_generator_args "$dir") "$@"
  cmake --build "$dir" -j "$(fb_jobs)"
}
