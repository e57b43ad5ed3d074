#!/usr/bin/env bash
# Runs every test: host unit tests, image layout checks and the end-to-end
# boots under QEMU (ctest), then a bounded fuzz run of the decompressor.
# Usage: scripts/test.sh            (FUZZ_SECONDS=N to change the fuzz time)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KERNEL_ELF:+-DKERNEL_ELF="$KERNEL_ELF"}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
