#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a small host
# against it twice, through the CMake package and through pkg-config, and
# runs it and the installed tool.
#   install_test.sh BUILD_DIR SOURCE_OF_THE_SMALL_HOST PICTURE
set -euo pipefail
build=$1
host_src=$2
picture=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
expected="15 formats, last TGA"

# The installed tool finds the module beside itself.
env -u FORMATBASE_MODULE "$prefix/bin/formatbase" formats | grep -q "TGA" \
  || { echo "installed tool does not list the formats"; exit 1; }

cmake -S "$host_src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
got=$(env -u FORMATBASE_MODULE "$work/cmake-build/installed_host" "$picture" | tr '\n' ' ')
[ "$got" = "$expected TGA 48 x 32 " ] || { echo "CMake package host: '$got'"; exit 1; }

pc=$(find "$prefix" -name formatbase-host.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir formatbase-host)
g++ -std=c++17 "$host_src/main.cpp" -o "$work/pc_host" $(pkg-config --cflags --libs formatbase-host) \
  -Wl,-rpath,"$libdir"
got=$(env -u FORMATBASE_MODULE "$work/pc_host" | tr '\n' ' ')
[ "$got" = "$expected " ] || { echo "pkg-config host: '$got'"; exit 1; }
echo "installed headers, libraries, tool, pkg-config file and CMake package work"
