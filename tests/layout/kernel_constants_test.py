#!/usr/bin/env python3
"""Runs the builder's kernel-constants step on a kernel whose section table
lies past the end of its file, and checks what it writes against the values
recomputed here. The builder reads the kernel's program headers only, so such
a kernel is as sound as its segments.

  kernel_constants_test.py --builder B --kernel K --member M --out H
"""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    for name in ("builder", "kernel", "member", "out"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    with open(a.kernel, "rb") as f:
        kernel = f.read()
    with open(a.member, "rb") as f:
        member = f.read()
    shoff, = struct.unpack_from("<Q", kernel, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", kernel, 0x3A)
    if shnum == 0 or shoff + shentsize * shnum <= len(kernel):
        sys.exit("%s holds its section table: this test would show nothing" % a.kernel)

    if os.path.exists(a.out):
        os.remove(a.out)
    run = subprocess.run([a.builder, "kernel-constants", "--kernel", a.kernel, "--member", a.member, "--out", a.out],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("the builder refused the kernel: %s" % run.stderr.strip())
    with open(a.out) as f:
        got = dict(re.findall(r"#define (\w+) (0x[0-9a-f]+)", f.read()))
    loads = check_image.load_segments(kernel)
    want = {
        "KERNEL_PACKED_LENGTH": len(member),
        "KERNEL_TARGET_GAP": check_image.target_gap(len(kernel), len(member)),
        "KERNEL_FOOTPRINT": max(paddr + memsz for _, paddr, _, memsz in loads) - check_image.LINK_BASE,
    }
    bad = ["%s %s, expected 0x%x" % (k, got.get(k), v) for k, v in want.items() if got.get(k) != "0x%x" % v]
    if bad:
        sys.exit("kernel-constants wrote " + "; ".join(bad))
    print("kernel-constants: " + ", ".join("%s %s" % kv for kv in sorted(got.items())))


if __name__ == "__main__":
    main()
