#!/usr/bin/env bash
# Installs the Debian packages listed in .ci/packages.txt that are not installed yet.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' .ci/packages.txt)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
run_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  run_root apt-get update -qq
  run_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The studio's page is built with npm: nodejs from some sources carries it, Debian's does not.
if ! command -v npm >/dev/null; then
  run_root apt-get update -qq
  run_root apt-get install -y -qq --no-install-recommends npm
fi
