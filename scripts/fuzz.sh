#!/usr/bin/env bash
# Builds the decompressor's fuzz target with clang (ASan and UBSan) and runs
# it for the given number of seconds (default 60). The corpus is kept in
# build/fuzzing/corpus, so later runs go on from where earlier ones stopped;
# fuzz/seeds (written by fuzz/make_seeds.py) starts it with command lines and
# screens of each kind.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build/fuzzing}

cmake -S . -B "$build" -G Ninja -DBOOT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /dev/null
cmake --build "$build" --target decompress_fuzz
mkdir -p "$build/corpus"
log="$build/fuzz.log"
if ! "$build/fuzz/decompress_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 -dict=fuzz/decompress_fuzz.dict -artifact_prefix="$build/" \
    "$build/corpus" fuzz/seeds > "$log" 2>&1; then
  cat "$log"
  echo "fuzz: the decompressor failed on an input (see above)" >&2
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
