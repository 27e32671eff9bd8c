#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test zelk:
# the i386 toolchain, GoogleTest's sources (built here with -m32), toml++,
# CLI11, nlohmann-json, Google Benchmark for i386 (through multiarch), and
# clang 16 with its runtime for the libFuzzer build, and python3-jsonschema,
# which the tests validate zelk-host's JSON documents with.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(g++-multilib cmake make googletest libtomlplusplus-dev libcli11-dev clang-format
          nlohmann-json3-dev libbenchmark-dev:i386 clang-16 libclang-rt-16-dev python3-jsonschema)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
echo "bootstrap: installing ${missing[*]}"
# The i386 packages come through multiarch.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
