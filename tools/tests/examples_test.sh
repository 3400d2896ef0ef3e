#!/usr/bin/env bash
# examples/ built as a user builds it, against the installed tree, and run
# against `sealwire serve`: exchange always; pinned_host (a pin set with
# ssl_set_option) when the header declares that export, with the device's
# pin and with another.
# Arguments: <build dir> <source dir> <C compiler> <sealwire command>
set -euo pipefail
build=$1 source=$2 cc=$3 tool=$4
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cmake -S "$source/examples" -B "$tmp/examples" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; fail "cmake"; }
cmake --build "$tmp/examples" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "build"; }
export LD_LIBRARY_PATH=$(dirname "$(find "$tmp/prefix" -name 'libsealwire.so.1' | head -n1)")

# serve <port file> [options]: a reference server in the background.
serve() {
  local port_file=$1; shift
  "$tool" --quiet serve --port 0 --port-file "$port_file" "$@" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$port_file" ] && return; sleep 0.05; done
  fail "serve did not start"
}
serve "$tmp/plain.port"
[ "$("$tmp/examples/exchange" 127.0.0.1 "$(cat "$tmp/plain.port")" "hello device" 2>/dev/null)" = \
  "hello device" ] || fail "exchange"

if grep -q "pinned_host left out" "$tmp/cmake.log"; then
  grep -q "ssl_set_option" "$tmp/prefix/include/sealwire.h" && fail "pinned_host left out though the header names ssl_set_option"
  echo "exchange ok; pinned_host left out: this sealwire.h declares no ssl_set_option"
  exit 0
fi
"$tool" --quiet cert --out "$tmp/device" >/dev/null
"$tool" --quiet cert --out "$tmp/other" >/dev/null
serve "$tmp/tls.port" --tls --cert "$tmp/device/cert.pem" --cert-key "$tmp/device/key.pem"
port=$(cat "$tmp/tls.port")
pin=$("$tool" --quiet pin --cert "$tmp/device/cert.pem")
[ "$("$tmp/examples/pinned_host" 127.0.0.1 "$port" "$pin" "pinned" 2>/dev/null)" = pinned ] ||
  fail "pinned_host with the device's pin"
if "$tmp/examples/pinned_host" 127.0.0.1 "$port" "$("$tool" --quiet pin --cert "$tmp/other/cert.pem")" \
  x >/dev/null 2>&1; then fail "pinned_host accepted another key"; fi
status=0
"$tmp/examples/pinned_host" 127.0.0.1 "$port" "sha256//not-a-pin" x >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "a pin that is no pin: exit $status"
echo "exchange and pinned_host ok"
