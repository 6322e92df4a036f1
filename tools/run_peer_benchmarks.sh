#!/usr/bin/env bash
# Renders the workloads in bench/workloads with the release engine and with the peer engines
# (SuperCollider, Csound, Pd) and reference kernels of the peer benchmark, interleaved in
# one run; peers.sh prints the table (also in $WORK/results/table.md). Figures only: nothing
# here passes or fails.
#
#   tools/run_peer_benchmarks.sh                         the full run (60 s renders, 5 reps)
#   SECONDS_AUDIO=10 REPS=3 tools/run_peer_benchmarks.sh  quicker, less precise
#
# Settings: PEER_BENCH (default bench/peer-bench, the copy that has W5), ENGINES, WORKLOADS,
# OUR_ENGINE_BLOCKS (e.g. 512,64: the engine at each block size, as ours-512 and ours-64),
# WORK (default /tmp/perfbench), BUILD_DIR (default build), JOBS (build jobs, default 4);
# peers.sh's own knobs (SECONDS_AUDIO, REPS, CG_SHORT, CG_LONG, CG_JOBS, STEPS, OUT) pass
# through. Installing the peers needs root: apt-get runs directly as root, else through sudo.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
PEER_BENCH="${PEER_BENCH:-$ROOT/bench/peer-bench}"
PEER_BENCH="$(cd "$PEER_BENCH" && pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
export WORK="${WORK:-/tmp/perfbench}"
export ENGINES="${ENGINES:-sc-512,csound-k512,pd-512,ref-native,ref-fixed,ours}"
export WORKLOADS="${WORKLOADS:-W1,W2,W3,W4,W5}"
export OUR_ENGINE_CMD="$PEER_BENCH/project.sh"
export OUR_ENGINE_ARGV="$PEER_BENCH/project-argv.sh"
export VEK_ROOT="$ROOT"
export VEK_ENGINE="$ROOT/$BUILD_DIR/vek-engine"
# The peers compute on one core and the table compares CPU time, so ours does too unless told
# otherwise (tools/run_thread_benchmarks.sh measures several threads).
export VEK_DSP_THREADS="${VEK_DSP_THREADS:-1}"
steps="${STEPS:-install build time callgrind report}"

case " $steps " in
  *" install "*)
    if [ "$(id -u)" -eq 0 ]; then
      STEPS=install bash "$PEER_BENCH/peers.sh"
    else
      sudo env WORK="$WORK" STEPS=install bash "$PEER_BENCH/peers.sh"
    fi
    ;;
esac

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-4}" --target vek-engine

rest="$(echo " $steps " | sed 's/ install / /')"
STEPS="$rest" bash "$PEER_BENCH/peers.sh"
