#!/usr/bin/env bash
# Builds the EFI stub's fuzz target with clang (ASan and UBSan) and runs it
# for the given number of seconds (default 30). The corpus is kept in
# build/fuzzing/efi-corpus, so later runs go on from where earlier ones stopped.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-build/fuzzing}

cmake -S . -B "$build" -G Ninja -DBOOT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /dev/null
cmake --build "$build" --target efi_options_fuzz
mkdir -p "$build/efi-corpus"
# Seeds: load options that name the files the input defines (layout in
# fuzz/efi_options_fuzz.cpp), so the loader is reached from the first run.
python3 - "$build/efi-corpus" <<'PY'
import struct, sys
def seed(name, flags, max_read, files, options):
    out = bytes([flags, max_read, 2, len(files)])
    for fname, size, mode in files:
        out += bytes([len(fname)]) + fname.encode("utf-16-le", "surrogatepass") + struct.pack("<I", size)[:3] + bytes([mode])
    out += options.encode("utf-16-le", "surrogatepass")
    open(f"{sys.argv[1]}/seed-{name}", "wb").write(out)
two = [("a", 5000, 0), ("b\\c", 70000, 0)]
seed("two", 1, 0, two, "quiet initrd=a initrd=/b/c")
seed("chunks", 1, 7, two, "initrd=\\a initrd=b/c efi=nochunk")
seed("zero-read", 3, 0, two, "initrd=a")
seed("over-read", 5, 0, two, "initrd=b/c initrd=a")
seed("huge", 1, 0, [("a", 10, 1), ("b", 10, 3)], "initrd=a initrd=b")
seed("surrogates", 1, 0, [], "\ud83d\ude00 x=\ud800 initrd=")
PY
log="$build/efi-fuzz.log"
if ! "$build/fuzz/efi_options_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=4096 -timeout=10 -artifact_prefix="$build/" \
    -print_final_stats=1 "$build/efi-corpus" > "$log" 2>&1; then
  cat "$log"
  echo "fuzz: the EFI stub failed on an input (see above)" >&2
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
