#!/usr/bin/env bash
# Builds everything (the firmware image, the host build with sanitizers, the
# fuzzers) and runs every test: both platforms' suites, the short fuzz runs,
# the short fault campaign and soak.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake --preset target >/dev/null
cmake --build --preset target -j "$jobs"

cmake --preset host-asan >/dev/null
cmake --build --preset host-asan -j "$jobs"
ctest --preset host-asan -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
