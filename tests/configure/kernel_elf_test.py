#!/usr/bin/env python3
"""A build tree that scripts/configure.sh set up to wrap another kernel goes
back to the project's own kernel when configured again without KERNEL_ELF (as
scripts/run.sh and scripts/test.sh do).

  kernel_elf_test.py --source DIR --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys


def configure(source, tree, kernel, given):
    """Runs the configure script, with KERNEL_ELF=kernel when given, and
    returns the cached KERNEL_ELF and whether the build rules name kernel."""
    env = dict(os.environ, BUILD_DIR=tree)
    env.pop("KERNEL_ELF", None)
    if given:
        env["KERNEL_ELF"] = kernel
    subprocess.run([os.path.join(source, "scripts", "configure.sh")], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        cached = re.search(r"^KERNEL_ELF:\w+=(.*)$", f.read(), re.M)
    with open(os.path.join(tree, "build.ninja")) as f:
        in_rules = kernel in f.read()
    return cached.group(1) if cached else None, in_rules


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    tree = os.path.join(args.work, "tree")
    # Configuring reads only the path; the file need not be a kernel.
    kernel_path = os.path.join(args.work, "other_kernel.elf")
    open(kernel_path, "wb").close()

    cached, in_rules = configure(args.source, tree, kernel_path, True)
    if cached != kernel_path or not in_rules:
        sys.exit("with KERNEL_ELF set, the tree does not wrap it (cache: %r)" % cached)
    cached, in_rules = configure(args.source, tree, kernel_path, False)
    if cached or in_rules:
        sys.exit("configured again without KERNEL_ELF, the tree still wraps %s (cache: %r)" % (kernel_path, cached))
    print("ok")


if __name__ == "__main__":
    main()
