#!/usr/bin/env bash
# Runs every test: bounded fuzz runs of the setup, the decompressor, the EFI stub and the
# image builder, then the host unit tests, image layout checks and end-to-end boots under
# QEMU (ctest).
# Usage: scripts/test.sh   (SETUP_FUZZ_SECONDS=N, FUZZ_SECONDS=N, EFI_FUZZ_SECONDS=N,
#                           BUILDER_FUZZ_SECONDS=N change the fuzz times)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/configure.sh
build=${BUILD_DIR:-build}
cmake --build "$build"
scripts/fuzz.sh "${SETUP_FUZZ_SECONDS:-30}" setup
scripts/fuzz.sh "${FUZZ_SECONDS:-60}" decompress
scripts/fuzz.sh "${EFI_FUZZ_SECONDS:-30}" efi_options
scripts/fuzz.sh "${BUILDER_FUZZ_SECONDS:-30}" image_builder
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
