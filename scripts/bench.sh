#!/usr/bin/env bash
# `make bench`: the end-to-end HTTP intake benchmark (bench/e2e/run.sh)
# against the build in $BUILD (default: build).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
export BUILD="${BUILD:-build}"
exec bash "$ROOT/bench/e2e/run.sh"
