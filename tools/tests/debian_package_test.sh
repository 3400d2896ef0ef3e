#!/usr/bin/env bash
# ./scripts/package-deb in a build of its own, the package checked as a
# user meets it: its name, its dependencies (from dpkg-shlibdeps), its files,
# stripped with the debug information in the -dbgsym package, unpacked into
# a fresh root where the command runs with that library and a user program
# builds against it with CMake and pkg-config.
# Arguments: <source dir> <consumer source dir> <C compiler> <version>
set -euo pipefail
source=$1 consumer=$2 cc=$3 version=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$source/scripts/package-deb" --build "$tmp/build" --out "$tmp/dist" >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log"; tail -n 40 "$tmp/build.log"; fail "package-deb"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb=$tmp/dist/sealwire_${version}_${arch}.deb
ddeb=$tmp/dist/sealwire-dbgsym_${version}_${arch}.ddeb
[ -f "$deb" ] || fail "no $(basename "$deb") in: $(ls "$tmp/dist")"
[ -f "$ddeb" ] || fail "no $(basename "$ddeb")"

# Control fields: dpkg-shlibdeps found OpenSSL's package.
[ "$(dpkg-deb -f "$deb" Package)" = sealwire ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"libssl3 ("* && $depends == *"libc6 ("* ]] || fail "Depends: $depends"
# A later package that links libsealwire.so.1 gets a dependency on this one.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -q "^libsealwire 1 sealwire (>= $version)" ||
  fail "shlibs"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
lib=usr/lib/$multiarch
for f in usr/bin/sealwire $lib/libsealwire.so.$version usr/include/sealwire.h \
  $lib/pkgconfig/sealwire.pc $lib/cmake/sealwire/sealwireConfig.cmake \
  $lib/cmake/sealwire/sealwireConfigVersion.cmake $lib/cmake/sealwire/sealwireTargets.cmake \
  usr/share/man/man1/sealwire.1 usr/share/man/man3/sealwire.3 \
  usr/share/bash-completion/completions/sealwire usr/share/sealwire/wireshark/sealwire.lua \
  usr/share/doc/sealwire/copyright; do
  [ -f "$root/$f" ] || fail "not in the package: $f"
done
[ "$(readlink "$root/$lib/libsealwire.so.1")" = "libsealwire.so.$version" ] || fail "link .so.1"
[ "$(readlink "$root/$lib/libsealwire.so")" = libsealwire.so.1 ] || fail "link .so"
readelf -d "$root/$lib/libsealwire.so.$version" | grep -q 'SONAME.*\[libsealwire\.so\.1\]' || fail "SONAME"

# The licences: the project's, and that of the parser compiled into the command.
copyright=$root/usr/share/doc/sealwire/copyright
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$copyright" || fail "copyright format"
grep -qF " $(sed -n 's/^Permission is hereby granted/&/p' "$source/LICENSE")" "$copyright" || fail "LICENSE text"
grep -q "^License: BSD-3-clause" "$copyright" || fail "CLI11's licence"

# Stripped, each pointing to its debug file in the -dbgsym package by build id.
dbg=$tmp/dbgsym
dpkg-deb -x "$ddeb" "$dbg"
for f in usr/bin/sealwire $lib/libsealwire.so.$version; do
  file -b "$root/$f" | grep -q ", stripped" || fail "$f is not stripped: $(file -b "$root/$f")"
  readelf -S "$root/$f" | grep -q "\.debug_info" && fail "$f keeps .debug_info"
  id=$(readelf -n "$root/$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  debug=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug file for $f (build id $id)"
  readelf -S "$debug" 2>/dev/null | grep -q "\.debug_info" || fail "$debug has no .debug_info"
done

# The command runs with the library of the package.
export LD_LIBRARY_PATH=$root/$lib
tool=$root/usr/bin/sealwire
[ "$("$tool" --quiet md5 --data abc)" = 900150983cd24fb0d6963f7d28e17f72 ] || fail "md5"
"$tool" --version | grep -qF "library $version ($root/$lib/libsealwire.so.$version)" ||
  fail "the command loaded another library: $("$tool" --version)"
man -l "$root/usr/share/man/man1/sealwire.1" >/dev/null 2>&1 || fail "man page"

# A user program: find_package against the unpacked tree, and pkg-config.
cmake -S "$consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_COMPILER="$cc" >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "consumer cmake"; }
cmake --build "$tmp/cmake-build" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "consumer build"; }
grep -q "$root/usr/include" "$tmp/cmake-build/CMakeFiles/consumer.dir/flags.make" || fail "consumer did not use the package's header"
"$tmp/cmake-build/consumer"
export PKG_CONFIG_PATH=$root/$lib/pkgconfig
[ "$(pkg-config --modversion sealwire)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" -std=c99 -o "$tmp/pc-consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs sealwire)
[ "$(readlink -f "$(ldd "$tmp/pc-consumer" | awk '$1 == "libsealwire.so.1" { print $3 }')")" = \
  "$root/$lib/libsealwire.so.$version" ] || fail "pkg-config consumer uses another library"
"$tmp/pc-consumer"
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, installs and serves CMake and pkg-config users"
