#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks with the default build's optimisation (RelWithDebInfo,
# -O2: what users get) and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh bench
for b in build-bench/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@"
done
