#!/usr/bin/env bash
# Builds one fuzz target with clang (ASan and UBSan) and runs it for the given
# number of seconds. Targets:
#   decompress     the decompressor (default, 60 s); fuzz/seeds (written by
#                  fuzz/make_seeds.py) starts it with command lines and screens
#                  of each kind;
#   efi_options    load options, "efi=" and "initrd=" through the EFI stub and
#                  its simulated firmware (30 s), seeded by fuzz/make_efi_seeds.py;
#   setup          the setup's main sequence on its simulated machine, with the
#                  loader's fields, the BIOS's answers and the processor taken
#                  from the input (30 s), seeded by fuzz/make_setup_seeds.py;
#   image_builder  kernel files through the image builder's checks and
#                  composition (30 s), seeded by fuzz/make_builder_seeds.py.
# Each keeps its corpus in build/fuzzing/TARGET-corpus, so later runs go on
# from where earlier ones stopped.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
target=${2:-decompress}
build=${FUZZ_BUILD_DIR:-build/fuzzing}
corpus="$build/$target-corpus"
case "$target" in
  setup)
    seconds=${1:-30}
    options=(-max_len=4096 -timeout=10)
    seeds="$build/setup-seeds"
    python3 fuzz/make_setup_seeds.py "$seeds" ;;
  decompress)
    seconds=${1:-60}
    options=(-max_len=65536 -dict=fuzz/decompress_fuzz.dict)
    seeds=fuzz/seeds ;;
  efi_options)
    seconds=${1:-30}
    options=(-max_len=4096 -timeout=10)
    seeds="$build/efi_options-seeds"
    python3 fuzz/make_efi_seeds.py "$seeds" ;;
  image_builder)
    seconds=${1:-30}
    options=(-max_len=16384 -timeout=10)
    seeds="$build/image_builder-seeds"
    python3 fuzz/make_builder_seeds.py "$seeds" ;;
  *)
    echo "fuzz: no target $target (decompress, efi_options, setup, image_builder)" >&2
    exit 2 ;;
esac

cmake -S . -B "$build" -G Ninja -DBOOT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /dev/null
cmake --build "$build" --target "${target}_fuzz"
mkdir -p "$corpus"
log="$build/$target-fuzz.log"
if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 "${options[@]}" \
    -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds" > "$log" 2>&1; then
  cat "$log"
  echo "fuzz: $target failed on an input (see above)" >&2
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
