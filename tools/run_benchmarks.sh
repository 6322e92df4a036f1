#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures (nothing here passes or fails).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BENCH=ON >/dev/null
cmake --build build
for bench in engine-bench operators-bench oscillators-bench render-bench workloads-bench \
             edits-under-load-bench patch-edits-bench objects-bench live-blocks-bench; do
  echo "== $bench"
  "build/bench/$bench"
done
