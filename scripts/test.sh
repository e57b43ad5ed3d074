#!/usr/bin/env bash
# Runs every test: a bounded fuzz run of the decompressor, then the host unit
# tests, image layout checks and end-to-end boots under QEMU (ctest).
# Usage: scripts/test.sh            (FUZZ_SECONDS=N to change the fuzz time)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KERNEL_ELF:+-DKERNEL_ELF="$KERNEL_ELF"}
cmake --build "$build"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
