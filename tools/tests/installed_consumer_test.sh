#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a small user
# program against it twice: with find_package and with pkg-config.
# Arguments: <build dir> <consumer source dir> <C compiler> <stripped: ON/OFF>
set -euo pipefail
build=$1 consumer=$2 cc=$3 stripped=${4:-OFF}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libsealwire.so.*.*.*' | head -n1)
[ -n "$lib" ] || { echo "no versioned library installed"; exit 1; }
libdir=$(dirname "$lib")
for link in libsealwire.so libsealwire.so.1; do
  [ -L "$libdir/$link" ] || { echo "missing link $link"; exit 1; }
done
readelf -d "$lib" | grep -q 'SONAME.*\[libsealwire\.so\.1\]' || { echo "wrong SONAME"; exit 1; }
[ -f "$prefix/include/sealwire.h" ] || { echo "header not installed"; exit 1; }

# A plain `cmake --install` strips the library and the command (unless the
# build says SEALWIRE_INSTALL_STRIP=OFF); the build tree keeps its debug information.
for f in "$lib" "$prefix/bin/sealwire"; do
  case $stripped in
  ON | 1 | TRUE) file -b "$f" | grep -q ", stripped" || { echo "not stripped: $f"; exit 1; } ;;
  *) file -b "$f" | grep -q "not stripped" || { echo "stripped: $f"; exit 1; } ;;
  esac
done
file -bL "$build/src/libsealwire.so" | grep -q "not stripped" || { echo "install stripped the build tree's library"; exit 1; }
echo "installed: $(du -sk "$prefix" | cut -f1) KiB"

# The installed dissector loads in tshark: its fields filter an empty capture.
dissector=$libdir/wireshark/plugins/sealwire.lua
[ -f "$dissector" ] || { echo "dissector not installed"; exit 1; }
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x01\0\0\0' >"$tmp/empty.pcap"
tshark -r "$tmp/empty.pcap" -X lua_script:"$dissector" -Y sealwire.digest.good >/dev/null 2>&1 ||
  { echo "the installed dissector does not give sealwire.digest.good to tshark"; exit 1; }

# The file a program loads for libsealwire.so.1, as a real path.
loaded() { readlink -f "$(ldd "$1" | awk '$1 == "libsealwire.so.1" { print $3 }')"; }

# The installed command finds the installed library by itself.
digest=$(env -u LD_LIBRARY_PATH "$prefix/bin/sealwire" --quiet md5 --data abc)
[ "$digest" = 900150983cd24fb0d6963f7d28e17f72 ] || { echo "installed tool: $digest"; exit 1; }
[ "$(loaded "$prefix/bin/sealwire")" = "$(readlink -f "$lib")" ] || { echo "tool uses another library"; exit 1; }

# CMake: find_package(sealwire) and sealwire::sealwire.
cmake -S "$consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
[ "$(loaded "$tmp/cmake-build/consumer")" = "$(readlink -f "$lib")" ] || { echo "cmake consumer uses another library"; exit 1; }
"$tmp/cmake-build/consumer"

# pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion sealwire)" = 1.0.0 ] || { echo "pkg-config version"; exit 1; }
# shellcheck disable=SC2046
"$cc" -std=c99 -o "$tmp/pc-consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs sealwire)
LD_LIBRARY_PATH=$libdir "$tmp/pc-consumer"
echo "installed tree works with CMake and pkg-config"
