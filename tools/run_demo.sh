#!/usr/bin/env bash
# The engine's main job on a fresh Debian 12 machine: install, build, and run a scripted console
# session that shows a few replies.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF -DVEK_BENCH=OFF >/dev/null
cmake --build build --target vek-engine
session='_xdversion
_newobj=s_rate
_newobj=k_rate
_specs=1
_newwire=0,40,1,20
_setbuffersize 1024
_kin=1,0
_geterror
_xdstats
(exit)'
while IFS= read -r request; do
  printf '> %s\n' "$request"
done <<<"$session" >/tmp/vek-demo-requests.$$
paste -d'\n' /tmp/vek-demo-requests.$$ <(printf '%s\n' "$session" | build/vek-engine "${VEK_START_TOKEN:-_engine742}" | sed 's/^/< /')
rm -f /tmp/vek-demo-requests.$$
