#!/usr/bin/env python3
"""Two builds of one tree with one SOURCE_DATE_EPOCH give the same image, and a
builder identity with quotes, backslashes, spaces and parentheses still builds
an image whose version text has its form.

  reproducible_build_test.py --source DIR --zlib DIR --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "layout"))
import check_image  # noqa: E402

ODD_USER = 'o"dd\\ (user)'
ODD_HOST = "a host;$(x)"


def build(source, zlib, tree, epoch):
    shutil.rmtree(tree, ignore_errors=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    subprocess.run(["cmake", "-S", source, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DZLIB_ROOT_DIR=" + zlib, "-DBOOT_BUILD_USER=" + ODD_USER, "-DBOOT_BUILD_HOST=" + ODD_HOST],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "--target", "bootimage"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(tree, "images", "bootimage.img"), "rb") as f:
        return f.read()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--zlib", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    epoch = 1700000000
    trees = [os.path.join(args.work, name) for name in ("a", "b")]
    with ThreadPoolExecutor(2) as pool:
        images = list(pool.map(lambda t: build(args.source, args.zlib, t, epoch), trees))

    failures = []
    if images[0] != images[1]:
        diff = next(i for i, (x, y) in enumerate(zip(*images)) if x != y) if len(images[0]) == len(images[1]) else None
        failures.append("the two builds differ (lengths %d, %d; first differing byte %s)"
                        % (len(images[0]), len(images[1]), diff))
    try:
        check_image.check_image(images[0])
    except check_image.LayoutError as e:
        failures.append("layout: %s" % e)
    want = b"(o_dd___user_@a_host___x_) #1 SMP Tue Nov 14 22:13:20 UTC 2023\0"
    if want not in images[0]:
        failures.append("the version text does not hold the cleaned identity and the epoch's date")
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (3 - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
