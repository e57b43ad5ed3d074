#!/usr/bin/env python3
"""Runs the setup's own bios_call and bios_regs_init in real mode under the
test loader's scripted BIOS (tests/loader/bios_call_driver.S): four calls
with the vectors 0x60, 0x60, 0x61, 0x60. The first call's BIOS leaves the
flags alone; the others return with DF set and the upper half of ESP dirty.
A debug register counts the writes to the INT's vector byte."""
import argparse
import os
import struct
import sys

import bootlib
import setup_checks

SEGMENT = 0x1000
DONE_STATUS = (0x41 << 1) | 1
# (vector, output record) of each call; the third writes into its input.
CALLS = [(0x60, "out0"), (0x60, "out1"), (0x61, "input"), (0x60, None)]
DRIVER_FS, DRIVER_GS, DRIVER_EFLAGS = 0x2468, 0x1357, 0x8d7
SENTINELS = {"edi": 0xd1d1d1d1, "esi": 0x51515151, "ebp": 0xb1b1b1b1, "ebx": 0xb0b0b0b0,
             "edx": 0xd0d0d0d0, "ecx": 0xc0c0c0c0, "eax": 0xa0a0a0a0}
GENERAL = ("edi", "esi", "ebp", "esp", "ebx", "edx", "ecx", "eax")
LOADED = ("edi", "esi", "ebp", "ebx", "edx", "ecx", "eax", "gs", "fs", "es", "ds")
CF, DF = 0x001, 0x400
RECORD, SEEN = 44, 48


def registers(data):
    """The first 40 bytes of a record: general registers, GS, FS, ES, DS."""
    values = struct.unpack("<8I4H", data[:40])
    regs = dict(zip(GENERAL, values[:8]))
    regs.update(zip(("gs", "fs", "es", "ds"), values[8:]))
    return regs


def record(data):
    regs = registers(data)
    regs["eflags"] = struct.unpack("<I", data[40:44])[0]
    return regs


def split(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def loaded(regs):
    return hexed({k: regs[k] for k in LOADED})


def hexed(regs):
    return {k: "%#x" % v for k, v in regs.items()}


def main():
    parser = argparse.ArgumentParser()
    bootlib.common_options(parser)
    parser.add_argument("--setup-elf", required=True)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    symbol = lambda name: setup_checks.setup_symbol(a.setup_elf, name)
    scenario = "L=0x100000 entry=16 seg=%#x bioscall=%#x regsinit=%#x intbyte=%#x" % (
        SEGMENT, symbol("bios_call"), symbol("bios_regs_init"), symbol("bios_call_vector"))
    args = bootlib.loader_args(a.loader, a.image, scenario, "")
    checks = bootlib.Checks("setup bios_call")
    run = bootlib.run_qemu(args, os.path.join(a.work, "serial.txt"), timeout=30)
    checks.equal("QEMU exit status (the driver's)", run.status, DONE_STATUS)
    run.check_not_timed_out(checks)
    out = {k: bytes.fromhex(v) for k, v in bootlib.parse_lines(run.serial, "bioscall.").items()}
    names = ("init", "in_before", "in_after", "out0", "out1", "seen", "give", "after", "counts")
    if any(n not in out for n in names):
        checks.true("the driver's report", False)
        return checks.finish(run.serial)

    # bios_regs_init: zeroes, the carry preset, the current segments.
    init = record(out["init"])
    checks.equal("init: general registers zero", [init[k] for k in GENERAL], [0] * 8)
    checks.equal("init: GS FS ES DS", [init[k] for k in ("gs", "fs", "es", "ds")],
                 [DRIVER_GS, DRIVER_FS, SEGMENT, SEGMENT])
    checks.equal("init: EFLAGS (carry preset)", init["eflags"], CF)

    before = [record(r) for r in split(out["in_before"], RECORD)]
    after_in = [record(r) for r in split(out["in_after"], RECORD)]
    give = split(out["give"], SEEN)
    for i, (vector, output) in enumerate(CALLS):
        seen = split(out["seen"], SEEN)[i]
        checks.equal("call %d: INT reached" % i, struct.unpack("<H", seen[40:42])[0], vector)
        checks.equal("call %d: registers at the INT" % i, loaded(registers(seen)), loaded(before[i]))
        checks.equal("call %d: FLAGS at the INT" % i, struct.unpack("<H", seen[46:48])[0], (before[i]["eflags"] | 2) & 0xffff)
        # The caller's registers, FS, GS and EFLAGS come back; DS = ES = the
        # setup segment; nothing left in the upper half of ESP.
        caller = record(split(out["after"], RECORD)[i])
        checks.equal("call %d: caller's registers" % i, hexed({k: caller[k] for k in SENTINELS}), hexed(SENTINELS))
        checks.equal("call %d: upper half of ESP" % i, caller["esp"] >> 16, 0)
        checks.equal("call %d: DS ES FS GS" % i, [caller[k] for k in ("ds", "es", "fs", "gs")],
                     [SEGMENT, SEGMENT, DRIVER_FS, DRIVER_GS])
        checks.equal("call %d: caller's EFLAGS" % i, caller["eflags"], DRIVER_EFLAGS)
        if output != "input":
            checks.equal("call %d: input record unchanged" % i, hexed(after_in[i]), hexed(before[i]))
    given = [loaded(registers(g)) for g in give]

    for name, i in (("out0", 0), ("out1", 1)):
        area = out[name]
        checks.equal(name + ": guard bytes", area[:8] + area[8 + RECORD:], b"\xee" * 16)
        checks.equal(name + ": the BIOS's registers", loaded(record(area[8:8 + RECORD])), given[i])
    checks.equal("out0: carry and DF (the BIOS left the preset flags)", record(out["out0"][8:])["eflags"] & (CF | DF), CF)
    checks.equal("out1: carry and DF (as the BIOS set them)", record(out["out1"][8:])["eflags"] & (CF | DF), DF)
    checks.equal("call 2: output into its input record", loaded(after_in[2]), given[2])
    checks.equal("call 2: carry and DF", after_in[2]["eflags"] & (CF | DF), CF | DF)

    calls_made, vector_writes = struct.unpack("<HH", out["counts"])
    checks.equal("INTs taken", calls_made, len(CALLS))
    # 0 -> 0x60, 0x60 -> 0x61, 0x61 -> 0x60; the repeated 0x60 writes nothing.
    checks.equal("writes to the INT's vector byte", vector_writes, 3)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
