#!/usr/bin/env bash
# ./scripts/package-deb in a build of its own, the packages checked as a
# user meets them: split as Debian splits a library (names, sections,
# Multi-Arch, dependencies from dpkg-shlibdeps, symbols, shlibs and an
# ldconfig trigger instead of maintainer scripts), lintian without errors
# or warnings, each file where it belongs, hardened and stripped with the
# debug information in -dbgsym packages, unpacked into a fresh root where
# the command runs with that library and a user program builds against it
# with CMake and pkg-config.
# Arguments: <source dir> <consumer source dir> <C compiler> <version>
set -euo pipefail
source=$1 consumer=$2 cc=$3 version=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
for tool in lintian hardening-check; do
  command -v $tool >/dev/null || fail "$tool is not installed (./scripts/install-deps)"
done

"$source/scripts/package-deb" --build "$tmp/build" --out "$tmp/dist" >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log"; tail -n 40 "$tmp/build.log"; fail "package-deb"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
deb() { echo "$tmp/dist/${1}_${version}_${arch}.${2:-deb}"; }
expected="libsealwire-dev libsealwire1 libsealwire1-dbgsym sealwire sealwire-dbgsym"
[ "$(cd "$tmp/dist" && ls | sed 's/_.*//' | sort | tr '\n' ' ')" = "$expected " ] ||
  fail "packages: $(ls "$tmp/dist")"

# lintian, run here too: no error and no warning on any package.
lintian --fail-on error,warning "$tmp"/dist/* >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log"; fail "lintian"; }
grep -E "^[EW]: " "$tmp/lintian.log" && fail "lintian reports errors or warnings"

# Control fields, as a table: package, field, value ('*' ends a prefix).
field() { dpkg-deb -f "$(deb "$1" "${3:-deb}")" "$2"; }
while read -r package name value; do
  got=$(field "$package" "$name")
  if [[ $value == *'*' ]]; then [[ $got == "${value%\*}"* ]]; else [ "$got" = "$value" ]; fi ||
    fail "$package $name: '$got', not '$value'"
done <<END
libsealwire1 Section libs
libsealwire1 Multi-Arch same
libsealwire-dev Section libdevel
libsealwire-dev Multi-Arch same
libsealwire-dev Depends libsealwire1 (= $version)
sealwire Depends libsealwire1 (= $version), *
sealwire Multi-Arch no
libsealwire1 Version $version
END
for package in libsealwire1 sealwire; do
  depends=$(field $package Depends)
  [[ $depends == *"libssl3 ("* && $depends == *"libc6 ("* ]] || fail "$package Depends: $depends"
done
[[ $(field libsealwire1 Maintainer) =~ ^[^\<]+\ \<[^@]+@[a-z0-9-]+(\.[a-z0-9-]+)+\>$ ]] ||
  fail "Maintainer: $(field libsealwire1 Maintainer)"
[[ $(field libsealwire1 Maintainer) != *localhost* ]] || fail "Maintainer at localhost"

# The library's control files: a later package that links libsealwire.so.1
# depends on this one; ldconfig runs by trigger; every export is a symbol.
control=$tmp/control
dpkg-deb -e "$(deb libsealwire1)" "$control"
[ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] || fail "maintainer scripts: $(ls "$control")"
[ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "triggers"
grep -q "^libsealwire 1 libsealwire1 (>= $version)" "$control/shlibs" || fail "shlibs"
head -n1 "$control/symbols" | grep -q "^libsealwire.so.1 libsealwire1 #MINVER#" || fail "symbols head"
exports=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$source/src/exports.txt" | sort)
[ "$(sed -n 's/^ \([A-Za-z_0-9]*\)@SEALWIRE_1 .*/\1/p' "$control/symbols" | grep -v '^SEALWIRE_1$' | sort)" = "$exports" ] ||
  fail "symbols file and src/exports.txt differ"

# Each file in its package.
root=$tmp/root
for package in libsealwire1 libsealwire-dev sealwire; do
  dpkg-deb -x "$(deb $package)" "$tmp/$package"
  dpkg-deb -x "$(deb $package)" "$root"
done
man=usr/share/man
while read -r package file; do
  [ -e "$tmp/$package/$file" ] || [ -L "$tmp/$package/$file" ] || fail "not in $package: $file"
done <<END
libsealwire1 $lib/libsealwire.so.$version
libsealwire1 $lib/libsealwire.so.1
libsealwire1 usr/share/doc/libsealwire1/copyright
libsealwire1 usr/share/doc/libsealwire1/changelog.gz
libsealwire-dev usr/include/sealwire.h
libsealwire-dev $lib/libsealwire.so
libsealwire-dev $lib/pkgconfig/sealwire.pc
libsealwire-dev $lib/cmake/sealwire/sealwireConfig.cmake
libsealwire-dev $lib/cmake/sealwire/sealwireConfigVersion.cmake
libsealwire-dev $lib/cmake/sealwire/sealwireTargets.cmake
libsealwire-dev $man/man3/sealwire.3.gz
libsealwire-dev $man/man3/ssl_tcp_send_msg.3.gz
libsealwire-dev usr/share/doc/libsealwire-dev/copyright
sealwire usr/bin/sealwire
sealwire $man/man1/sealwire.1.gz
sealwire $man/man7/sealwire-wireshark.7.gz
sealwire usr/share/bash-completion/completions/sealwire
sealwire $lib/wireshark/plugins/sealwire.lua
sealwire usr/share/doc/sealwire/copyright
sealwire usr/share/doc/sealwire/changelog.gz
END
# Nothing of one package in another: the library package holds the shared
# object only, the .so link is the development package's.
[ "$(cd "$tmp/libsealwire1" && find . -type f -o -type l | grep -v '^./usr/share/doc/' | sort | tr '\n' ' ')" = \
  "./$lib/libsealwire.so.1 ./$lib/libsealwire.so.$version " ] || fail "libsealwire1 holds more"
[ ! -e "$tmp/sealwire/$lib/libsealwire.so.1" ] || fail "sealwire holds the library"
[ "$(readlink "$root/$lib/libsealwire.so.1")" = "libsealwire.so.$version" ] || fail "link .so.1"
[ "$(readlink "$root/$lib/libsealwire.so")" = libsealwire.so.1 ] || fail "link .so"
readelf -d "$root/$lib/libsealwire.so.$version" | grep -q 'SONAME.*\[libsealwire\.so\.1\]' || fail "SONAME"
for page in $man/man1/sealwire.1.gz $man/man3/sealwire.3.gz $man/man7/sealwire-wireshark.7.gz; do
  gzip -t "$root/$page" || fail "$page is not gzip"
  man -l "$root/$page" >/dev/null 2>&1 || fail "man -l $page"
done
[ "$(readlink "$root/$man/man3/ssl_tcp_send_msg.3.gz")" = sealwire.3.gz ] || fail "ssl_tcp_send_msg(3) link"
# The dissector loads from where the package put it, as Wireshark's own
# plugin folder for every user.
if command -v tshark >/dev/null; then
  printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x01\0\0\0' >"$tmp/empty.pcap"
  tshark -r "$tmp/empty.pcap" -X lua_script:"$root/$lib/wireshark/plugins/sealwire.lua" \
    -Y sealwire.response_in >/dev/null 2>&1 || fail "the packaged dissector does not load in tshark"
  [ "$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')" = "/$lib/wireshark/plugins" ] ||
    fail "Wireshark's global Lua plugin folder is not /$lib/wireshark/plugins"
fi

# The licences: the project's, and that of the parser compiled into the command.
copyright=$root/usr/share/doc/sealwire/copyright
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$copyright" || fail "copyright format"
grep -qF " $(sed -n 's/^Permission is hereby granted/&/p' "$source/LICENSE")" "$copyright" || fail "LICENSE text"
grep -q "^License: BSD-3-clause" "$copyright" || fail "CLI11's licence"
zcat "$root/usr/share/doc/sealwire/changelog.gz" | head -n1 | grep -q "^sealwire ($version) " || fail "changelog"

# Hardened (control-flow marks aside: Debian's C start files carry none, so
# the linker drops them), stripped, and each pointing to its debug file in
# its -dbgsym package by build id.
hardening-check --nocfprotection "$root/usr/bin/sealwire" "$root/$lib/libsealwire.so.$version" \
  >"$tmp/hardening.log" 2>&1 || { cat "$tmp/hardening.log"; fail "hardening-check"; }
for pair in "sealwire usr/bin/sealwire" "libsealwire1 $lib/libsealwire.so.$version"; do
  read -r package f <<<"$pair"
  dbg=$tmp/$package-dbgsym
  dpkg-deb -x "$(deb "$package-dbgsym" ddeb)" "$dbg"
  [ "$(readlink "$dbg/usr/share/doc/$package-dbgsym")" = "$package" ] || fail "$package-dbgsym doc link"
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
echo "$(cd "$tmp/dist" && ls | tr '\n' ' '): lintian clean, hardened, install and serve CMake and pkg-config users"
