#!/usr/bin/env bash
# Installs what the build needs and configures the build tree (BUILD_DIR,
# default build; KERNEL_ELF to wrap another kernel).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B "${BUILD_DIR:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KERNEL_ELF:+-DKERNEL_ELF="$KERNEL_ELF"}
