#!/usr/bin/env bash
# Installs what the build needs and configures the build tree (BUILD_DIR,
# default build; KERNEL_ELF to wrap another kernel).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# KERNEL_ELF is passed also when unset: the cache would otherwise keep a kernel
# wrapped before, and the tree would not go back to the project's own.
cmake -S . -B "${BUILD_DIR:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL_ELF="${KERNEL_ELF:-}"
