#!/usr/bin/env bash
# The engine's main job on a fresh Debian 12 machine, with or without a sound card: install,
# build, render an example patch to a WAV file and print the render's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target vek-engine
patch=${1:-examples/table_oscillator.vek}
out=${2:-build/demo.wav}
build/vek-engine --render "$out" --seconds 10 "$patch"
echo "wrote $out"
