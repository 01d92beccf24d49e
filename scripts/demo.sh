#!/usr/bin/env bash
# Runs the driver on its embedded defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
./build/trelmovan-ingestor --help || true
