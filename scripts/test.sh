#!/usr/bin/env bash
# Runs every test: a bounded fuzz run of the decompressor, then the host unit
# tests, image layout checks and end-to-end boots under QEMU (ctest).
# Usage: scripts/test.sh            (FUZZ_SECONDS=N to change the fuzz time)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/configure.sh
build=${BUILD_DIR:-build}
cmake --build "$build"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
