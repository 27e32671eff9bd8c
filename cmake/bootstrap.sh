#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test zelk:
# the i386 toolchain, GoogleTest's sources (built here with -m32), toml++,
# CLI11, nlohmann-json, Google Benchmark for i386 (through multiarch), and
# clang 16 with its runtime for the libFuzzer build, and python3-jsonschema,
# which the tests validate zelk-host's JSON documents with.
# Idempotent: does nothing when everything is already there. Quiet: the
# package manager's output goes to build/bootstrap.log, shown only when a
# step fails; what shows is one line per step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
log="$root/build/bootstrap.log"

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
mkdir -p "$(dirname "$log")"
: >"$log"
# step <what> <command...>: the command's output into the log; on failure
# the log, and the step that failed.
step() {
  local what="$1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "bootstrap: failed: $what (log: ${log#"$root"/})" >&2
    exit 1
  fi
}
echo "installing build tools (log: ${log#"$root"/})"
echo "missing: ${missing[*]}" >>"$log"
# The i386 packages come through multiarch.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  step "adding the i386 architecture" "${sudo[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
step "reading the package lists" "${sudo[@]}" apt-get update
step "installing ${missing[*]}" "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
