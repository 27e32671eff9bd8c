#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each:
#   fuzz/run-libfuzzer.sh <build folder> [seconds per target, default 10]
# Each run starts from the checked-in corpus and saved crash inputs, adds
# what it finds to a fresh folder under <build>/fuzz/found/ (never to the
# checked-in corpus), and keeps an input that crashes, breaks a property or
# draws a sanitizer report (UBSan's included: the build makes every report
# fatal) as <build>/fuzz/artifacts/<target>-crash-<sha1>. Prints the
# coverage each target reached when its corpus was loaded and at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz/run-libfuzzer.sh <build folder> [seconds]}
seconds=${2:-10}

# target  dictionary  corpus folders
targets=(
  "lspci lspci.dict examples/machines"
  "machine_toml machine_toml.dict examples/machines"
  "driver_settings settings.dict fuzz/corpus/driver_settings"
  "driver_load settings.dict fuzz/corpus/driver_load fuzz/corpus/driver_settings"
  "control control.dict fuzz/corpus/control"
  "shared_block control.dict fuzz/corpus/shared_block"
  "machine_load machine_toml.dict fuzz/corpus/machine_load examples/machines"
)

artifacts=$build/fuzz/artifacts
mkdir -p "$artifacts"
failed=()
for row in "${targets[@]}"; do
  read -r name dict corpora <<<"$row"
  binary=$build/fuzz/fuzz_${name}_libfuzzer
  found=$build/fuzz/found/$name
  rm -rf "$found"
  mkdir -p "$found"
  inputs=($corpora)
  [ -d "fuzz/crashes/$name" ] && inputs+=("fuzz/crashes/$name")
  log=$build/fuzz/$name.log
  if "$binary" -max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1 \
      -dict="fuzz/dicts/$dict" -artifact_prefix="$artifacts/$name-" \
      "$found" "${inputs[@]}" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$name")
  fi
  first=$(grep -m1 -o 'INITED cov: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  last=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo '?')
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "fuzz_$name: $status, $runs inputs in ${seconds} s, coverage $first at start, $last at the end (log $log)"
done
if [ ${#failed[@]} -ne 0 ]; then
  for name in "${failed[@]}"; do
    echo "---- fuzz_$name ----"
    tail -40 "$build/fuzz/$name.log"
  done
  exit 1
fi
