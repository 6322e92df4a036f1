#!/usr/bin/env bash
# Builds the release engine and measures blocks on several threads against supernova and
# Csound (bench/threads/run.py; its knobs pass through: CORES, REPS, THREADS, SECONDS_AUDIO,
# COPIES, ENGINES, WORK, RT, PEER_BENCH). Installs the peers with apt-get as root or through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if ! command -v supernova >/dev/null || ! command -v csound >/dev/null; then
  $sudo apt-get install -y supercollider-supernova csound >/dev/null
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target vek-engine
python3 bench/threads/run.py
