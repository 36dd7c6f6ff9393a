#!/usr/bin/env python3
"""Writes the seed corpus: small scripts in fuzz_core.cpp's input format that
reach every operation kind. Findings are added to corpus/ by hand (named
finding-*), never by this script."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
NAMED = 135  # entries of kiv_ioctl_names
SIZES = [0, 1, 2, 3, 4, 5, 8, 12, 16, 63, 64, 65, 128, 4095, 4096, 4097]

# address kinds (fuzz_core.cpp: Run::address)
NULL, OWN, GUARD, FOREIGN, UNMAPPED, KERNEL, INSIDE = 0, 1, 3, 4, 5, 6, 7


def addr(kind, extra=0):
    return bytes([kind]) + (bytes([extra]) if kind in (GUARD, INSIDE) else b"")


def size(n):
    if n in SIZES:
        return bytes([SIZES.index(n)])
    return bytes([0xF0]) + struct.pack("<H", n)


def code_named(i):
    return bytes([0, i % NAMED])


def code_byte(c):
    return bytes([3, c])


def code_family(set_, width_log2, n):
    return bytes([4 | (8 if set_ else 0), width_log2, n & 0xFF, (n >> 8) & 3])


def code_raw(c):
    return bytes([5]) + struct.pack("<I", c)


def ioctl(code, in_size=4, out_size=4, arg=b"\x01\x00\x00\x00", proc=0, is32=False, minor=0,
          in_addr=addr(OWN), out_addr=addr(OWN), cmd=0, rec=0, raw_cmd=0):
    flags = proc | (2 if is32 else 0)
    b = bytes([0, flags, minor]) + code + size(in_size) + size(out_size) + in_addr + out_addr
    b += bytes([len(arg)]) + arg
    b += bytes([cmd]) + (struct.pack("<I", raw_cmd) if cmd % 8 == 7 else b"")
    return b + bytes([rec])


def interrupt(board):
    return bytes([5, board])


def family_interrupt(board, cause):
    """A family cause on the board (fuzz_core.cpp: Run::family_cause), then its interrupt."""
    return bytes([5, 0x80 | board, cause])


def engine(board, channel, action, extra=b"", then_interrupt=False):
    return bytes([15 if then_interrupt else 6, board | channel << 1, action]) + extra


def register(board, offset_index, value):
    return bytes([7, board, offset_index]) + struct.pack("<I", value)


def remote(board, action, x, extra=b""):
    return bytes([8, board, action, x]) + extra


def fpga_script(board, x, y):
    return remote(board, 6, x, bytes([y]))


def config_tool(x, minor, extra):
    """x: bit 0 the process, bits 1-2 (mod 3) descriptor/main/mezzanine, bits 3-4 the
    mezzanine channel, bit 7 the 32-bit form; extra: the id byte or load_size()."""
    return remote(0, 7, x, bytes([minor]) + extra)


def load_size(n):
    """A load's size: one byte below 0xF0, else 0xF0 and a u16."""
    return bytes([n]) if n < 0xF0 else b"\xf0" + struct.pack("<H", n)


def ticks(sel):
    return bytes([9, sel])


def open_(proc, minor):
    return bytes([10, proc, minor])


def release(i=0):
    return bytes([11, i])


READ, NODMA, WRITE = 0, 1, 2
COUNTS = [0, 1, 3, 4, 64, 100, 4096, 4097, 8192, 12388]


def transfer(kind, count, proc=0, minor=0, buf=addr(OWN)):
    return bytes([12, proc | kind << 1, minor, COUNTS.index(count)]) + buf


def signal(proc, clear=False):
    return bytes([13, proc | (2 if clear else 0)])


def alloc_fault(n, mem_map=False):
    return bytes([14, ((n - 1) << 1) | (1 if mem_map else 0)])


def run_transfer(board=0, channel=0, rounds=4):
    return b"".join(engine(board, channel, 2, then_interrupt=True) for _ in range(rounds))


seeds = {}
# Every named code, both record forms, both processes, a few at a time.
for g in range(0, NAMED, 12):
    s = bytes([0])
    for i in range(g, min(g + 12, NAMED)):
        s += ioctl(code_named(i), proc=i & 1, is32=bool(i & 2), minor=i % 6)
    seeds[f"named-codes-{g:03d}"] = s
# Argument and answer sizes around the stages' edges, in place too.
s = bytes([0])
for n in (0, 1, 2, 4, 63, 64, 65, 4095, 4096, 4097):
    s += ioctl(code_named(5), in_size=n, out_size=n, arg=bytes(range(min(n, 64))))
    s += ioctl(code_named(12), in_size=0, out_size=n, in_addr=addr(OWN), out_addr=addr(NULL))
seeds["sizes-and-in-place"] = s
s = bytes([0]) + ioctl(code_named(1), in_size=0xF123, out_size=0xFFFF)
s += ioctl(code_named(1), in_size=4, out_size=0x1001, is32=True)
seeds["sizes-oversized"] = s
# Bad user memory for each piece of a request.
s = bytes([0])
for k in (NULL, GUARD, FOREIGN, UNMAPPED, KERNEL, INSIDE):
    s += ioctl(code_named(5), in_size=16, out_size=16, in_addr=addr(k, 60))
    s += ioctl(code_named(5), in_size=16, out_size=16, out_addr=addr(k, 60), is32=True)
for r in (5, 6, 7):
    s += ioctl(code_named(7), rec=r)
    s += ioctl(code_named(7), rec=r, is32=True)
seeds["bad-user-memory"] = s
# Command words: the other form's, foreign ones.
s = bytes([0])
for c, raw in ((6, 0), (7, 0xC0286B00), (7, 0xC0286B03), (7, 0xC0286A01), (7, 0x40286B01),
               (7, 0xC0306B01)):
    s += ioctl(code_named(3), cmd=c, raw_cmd=raw)
    s += ioctl(code_named(3), cmd=c, raw_cmd=raw, is32=True)
seeds["command-words"] = s
# Codes outside the table, the common range's edges, encoded family codes.
for minor in (0, 2, 6, 7 | 3 << 3):
    s = bytes([0])
    for c in (0, 9, 10, 23, 24, 221, 222, 255):
        s += ioctl(code_byte(c), minor=minor)
    for st, w, n in ((0, 1, 201), (1, 2, 218), (1, 0, 5), (0, 3, 1023)):
        s += ioctl(code_family(st, w, n), minor=minor, in_size=1 << w)
    s += ioctl(code_raw(0xFFFFFFFF), minor=minor) + ioctl(code_raw(0x80000000), minor=minor, is32=True)
    seeds[f"unnamed-codes-minor-{minor}"] = s
# Open and release from both processes, crossing.
s = bytes([0]) + open_(0, 0) + open_(1, 0) + open_(0, 2) + open_(1, 6)
s += ioctl(code_named(5), proc=1) + release(0) + release(1) + open_(0, 1) + release(0)
seeds["open-release"] = s
# One-buffer transfers through the engine and the interrupt, every mode.
for cfg in (0, 1):
    for board, minor in ((0, 0), (0, 1), (1, 2), (1, 5)):
        ch = minor if board == 0 else minor - 2
        s = bytes([cfg]) + open_(0, minor) + transfer(READ, 4096, minor=minor)
        s += run_transfer(board, ch) + transfer(WRITE, 4097, minor=minor)
        s += run_transfer(board, ch) + release(0)
        seeds[f"transfer-cfg{cfg}-minor{minor}"] = s
s = bytes([0]) + transfer(READ, 12388) + run_transfer(0, 0, 8) + transfer(NODMA, 100, proc=1)
s += transfer(READ, 3, minor=2) + transfer(WRITE, 1, minor=1) + run_transfer(0, 1)
seeds["transfer-sizes"] = s
s = bytes([0]) + transfer(READ, 4096) + ticks(6) + ticks(7) + transfer(WRITE, 8192, proc=1, minor=2)
s += signal(1) + signal(1, clear=True) + transfer(READ, 64, minor=6)
seeds["transfer-timeout-signal"] = s
s = bytes([0]) + transfer(READ, 4096, buf=addr(FOREIGN)) + transfer(WRITE, 4096, buf=addr(UNMAPPED))
s += transfer(READ, 64, buf=addr(GUARD, 10)) + transfer(WRITE, 64, buf=addr(KERNEL))
s += transfer(NODMA, 4096, buf=addr(NULL))
seeds["transfer-bad-memory"] = s
# Two readers of one channel, one from each process, and a release under a read.
s = bytes([0]) + open_(0, 0) + open_(1, 0) + transfer(READ, 4096) + transfer(READ, 4096, proc=1)
s += engine(0, 0, 0, struct.pack("<H", 2000)) + release(0) + run_transfer(0, 0) + ticks(7)
seeds["transfer-contended"] = s
# Engines: every action, with and without the interrupt after it.
s = bytes([0]) + transfer(READ, 8192)
for a in range(10):
    extra = {0: struct.pack("<H", 300), 5: b"\x02", 7: struct.pack("<H", 64), 8: b"\x01"}.get(a, b"")
    s += engine(0, 0, a, extra) + engine(1, 1, a | 0x10, extra, then_interrupt=True)
s += ticks(7)
seeds["engine-actions"] = s
s = bytes([0]) + transfer(WRITE, 4096, minor=3) + engine(1, 1, 5, b"\x03") + engine(1, 1, 6)
s += run_transfer(1, 1) + engine(1, 1, 6) + run_transfer(1, 1) + ticks(7)
seeds["engine-refuse-freeze"] = s
# Interrupts nobody asked for, and register values the boards return.
s = bytes([0]) + interrupt(0) + interrupt(1) + interrupt(2)
for i, v in enumerate((0xFFFFFFFF, 0x8000, 0, 0x12345678)):
    s += register(0, 1, v) + register(1, 1, v) + interrupt(0) + interrupt(1)
s += register(0, 0x80 | 0, 0) + struct.pack("<H", 0x1C) + register(2, 5, 0xFFFFFFFF) + interrupt(2)
seeds["interrupts-registers"] = s
s = bytes([0])
for a, x in ((0, 0x10), (1, 0x20), (2, 0), (3, 0), (4, 3), (5, 0), (2, 39), (3, 5), (5, 1)):
    s += remote(0, a, x, b"\xff" if a < 2 else b"") + remote(1, a, x, b"\x5a" if a < 2 else b"")
    s += ioctl(code_named(5), minor=a % 6) + ioctl(code_named(164), minor=2)
s += transfer(READ, 4096) + run_transfer(0, 0)
seeds["remote-registers"] = s
# Camera: serial bytes both ways, event causes, the camera codes.
s = bytes([0]) + remote(0, 9, 0x01, b"\x00")
s += ioctl(code_byte(29), in_size=16 + 5, out_size=2064, arg=struct.pack("<IIII", 0, 5, 0, 2) + b"abc\r\n")
for _ in range(6):
    s += interrupt(0)
s += ioctl(code_byte(51), arg=b"\x01\x00\x00\x00") + remote(0, 8, 4, b"xyz\n\x01")
s += ioctl(code_byte(144), in_size=16, out_size=16, arg=struct.pack("<QII", 10, 1, 0))
s += interrupt(0) + interrupt(0)
s += ioctl(code_byte(58), in_size=16, out_size=16, arg=struct.pack("<QII", 3, 5, 0))
s += ioctl(code_byte(30), in_size=16, out_size=64, arg=struct.pack("<IIII", 0, 60, 0, 0))
s += ioctl(code_byte(158)) + ioctl(code_byte(52)) + ioctl(code_byte(130)) + ioctl(code_byte(90))
for code in (82, 83):
    for ev in (7, 12, 17, 18, 3):
        s += ioctl(code_byte(code), arg=bytes([ev, 0, 0, 0]))
        s += remote(0, 9, 0x38, b"\x01") + interrupt(0) + remote(0, 9, 0x38, b"\x00") + interrupt(0)
s += ioctl(code_byte(152), in_size=1, out_size=1, arg=b"\x01") + ioctl(code_byte(153), in_size=0, out_size=1)
s += ioctl(code_byte(106), arg=b"\x03\x00\x00\x00") + ioctl(code_byte(105))
s += transfer(READ, 4096) + remote(0, 9, 0x10, b"\x00") + run_transfer(0, 0)
s += ioctl(code_byte(105), arg=b"\x00\x00\x00\x00") + ioctl(code_byte(80), in_size=0, out_size=0)
s += ioctl(code_byte(168)) + ioctl(code_byte(29), minor=4) + ioctl(code_byte(105), minor=4)
seeds["camera"] = s
# Allocation failures under requests, opens and transfers.
for n in (1, 2, 3, 5, 8):
    s = bytes([0]) + alloc_fault(n) + ioctl(code_named(5), in_size=4096, out_size=4096)
    s += alloc_fault(n) + open_(0, 0) + transfer(READ, 4096) + run_transfer(0, 0)
    s += alloc_fault(n, mem_map=True) + transfer(WRITE, 8192, minor=2) + run_transfer(1, 0)
    seeds[f"alloc-faults-{n}"] = s
# The large stage taken by a sleeping request's neighbour.
s = bytes([0]) + transfer(READ, 4096) + ioctl(code_named(5), in_size=4096, out_size=4096)
s += ioctl(code_named(5), in_size=4096, out_size=4096, proc=1) + run_transfer(0, 0)
seeds["large-stage"] = s

# The ring codes, one well-formed request each, around a run on two
# channels: records whose address names the process's data buffer (DATA).
DATA = 8


def rec(*words, addr=0):
    return struct.pack("<Q", addr) + b"".join(struct.pack("<I", w) for w in words)


def ring_req(c, arg=b"", in_size=4, out_size=4, minor=0, proc=0, is32=False, cmd=0):
    return ioctl(code_byte(c), in_size=in_size, out_size=out_size, arg=arg, minor=minor,
                 proc=proc, is32=is32, cmd=cmd)


def scalar(c, v=0, minor=0, out_size=4, proc=0):
    return ring_req(c, struct.pack("<I", v), minor=minor, out_size=out_size, proc=proc)


def buf(c, index, size_, writeflag=0, minor=0, is32=False, proc=0):
    return ring_req(c, rec(index, size_, writeflag, 0), 24, 24, minor, proc, is32, cmd=DATA)


for minor, board in ((0, 0), (2, 1)):
    s = bytes([0]) + open_(0, minor)
    s += scalar(0x7A, 0, minor) + scalar(0x7A, 0xFFFFFFFF, minor) + scalar(0x71, 8, minor)
    s += scalar(0x72, 0, minor) + scalar(0x25, 2, minor) + scalar(0xBA, 0, minor)
    s += scalar(0x9D, 64, minor) + scalar(0x9D, 0xFFFFFFFF, minor)
    s += buf(0x26, 0, 4096, minor=minor) + buf(0x26, 1, 4096, minor=minor, is32=True)
    s += ring_req(0x48, rec(4, 0, addr=1), 16, 16, minor)  # KG_SGINFO buffer 1
    s += ring_req(0x45, b"", 0, 64, minor)  # KG_SGTODO
    s += buf(0x46, 1, 64, minor=minor) + buf(0xB1, 1, 1, minor=minor)
    s += buf(0x47, 1, 1, minor=minor)
    s += ring_req(0x96, struct.pack("<IiII", 16, 32, 0, 2), 16, 16, minor)  # KS_MERGEPARMS
    s += scalar(0x22, 100, minor) + scalar(0x23, 100, minor) + scalar(0x37, 0, minor)
    s += scalar(0x38, 0, minor) + scalar(0x58, 1, minor) + scalar(0xA3, 0, minor)
    s += scalar(0xA4, 0, minor) + scalar(0x97, 0, minor) + scalar(0xB2, 0, minor)
    s += scalar(0x2E, 1, minor) + scalar(0x27, 2, minor) + scalar(0x6D, 0, minor)
    s += scalar(0x2C, 0, minor) + ring_req(0x66, b"", 0, 8, minor)
    s += engine(board, 0, 0, struct.pack("<H", 1000)) + run_transfer(board, 0, 6)
    s += scalar(0x28, 1, minor) + scalar(0xA1, 0, minor) + scalar(0x24, 0, minor)
    s += ring_req(0x57, struct.pack("<I", 0), 4, 12, minor)  # KG_TMSTAMP
    s += scalar(0xD8, 1, minor) + scalar(0x9A, 1, minor) + scalar(0x4C, 0, minor)
    s += scalar(0xA2, 0, minor) + scalar(0x9F, 1, minor) + scalar(0xA0, 0, minor)
    s += scalar(0x2A, 1, minor) + scalar(0x6E, 0, minor) + scalar(0x2A, 0, minor)
    s += scalar(0x67, 0, minor) + scalar(0x49, 0, minor) + scalar(0x59, 0, minor)
    s += scalar(0x2A, 0, minor, proc=1) + scalar(0x29, 1, minor, proc=1)
    s += scalar(0x2D, 0, minor) + ring_req(0x26, rec(0, 100, 0, 0), 24, 24, minor)  # resize
    s += buf(0x26, 1, 0, minor=minor)  # one bus address
    s += buf(0xA9, 0, 4096, minor=minor) + scalar(0x29, 0, minor) + scalar(0x29, 1, minor)
    s += scalar(0x71, 4, minor) + scalar(0x9C, 0, minor) + release(0)
    seeds[f"ring-codes-minor{minor}"] = s
# A run waited for from one thread while the other frees and resizes.
s = bytes([0]) + scalar(0x7A, 0) + scalar(0x25, 2) + buf(0x26, 0, 8192) + buf(0x26, 1, 8192)
s += scalar(0x27, 0) + scalar(0x28, 3) + scalar(0x71, 16) + scalar(0x29, 1)
s += run_transfer(0, 0, 4) + ticks(7) + scalar(0x9C, 0)
seeds["ring-codes-free-run"] = s
# Family event sources and causes: ruk inputs and alarm (board 1), brel
# attention and count (board 3), with the event and family codes around them.
s = bytes([0])
for ev in (8, 9, 19, 5, 6):
    s += ioctl(code_byte(82), arg=struct.pack("<I", ev), minor=2)
for x in (0x00, 0x05, 0x12, 0x03, 0x01):
    s += family_interrupt(1, x)
for x in (0x00, 0x01, 0x02, 0x10):
    s += family_interrupt(3, x)
for k in range(8):
    s += ioctl(code_family(k & 1, 1 + (k & 1), 0xC9 + k), in_size=2, out_size=2,
               arg=b"\x01\x00", minor=7 | k << 3)
s += transfer(READ, 4096, minor=2) + family_interrupt(1, 0x00) + run_transfer(1, 0)
s += ioctl(code_byte(83), arg=struct.pack("<I", 8), minor=2)
seeds["family-causes"] = s
# Register, information, engine-setting and event codes with their records.
def kbuf(value, desc, flags=0):
    return struct.pack("<QII", value, desc, flags)


def rec_ioctl(c, arg, proc=0, minor=0, is32=False, out=None):
    n = len(arg)
    return ioctl(code_byte(c), in_size=n, out_size=n if out is None else out, arg=arg, proc=proc,
                 minor=minor, is32=is32)


SCRATCH = 0x040000F0  # plain memory on every board
s = bytes([0])
for is32 in (False, True):
    s += rec_ioctl(14, kbuf(0x1234, SCRATCH), is32=is32) + rec_ioctl(15, kbuf(0, SCRATCH), is32=is32)
    s += rec_ioctl(15, kbuf(0, SCRATCH), out=4, is32=is32)
    s += rec_ioctl(12, kbuf(0xC3, 0x12), minor=1) + rec_ioctl(13, kbuf(0, 0x12), minor=1, out=4)
    s += rec_ioctl(93, kbuf(0xF0, SCRATCH)) + rec_ioctl(94, kbuf(0x0F, SCRATCH), minor=2)
    s += rec_ioctl(212, kbuf(0x11223344, 0x42, 0)) + rec_ioctl(213, kbuf(0, 0x42, 2), minor=1)
    s += rec_ioctl(67, kbuf(0, 0xF0)) + rec_ioctl(68, kbuf(5, 0xF4))
    s += rec_ioctl(181, kbuf(1, SCRATCH)) + rec_ioctl(182, kbuf(2, SCRATCH))
    s += rec_ioctl(187, kbuf(0x01, 0x04000050, 1)) + rec_ioctl(188, kbuf(0x0100, 0x04000054, 1))
for n in (3, 7, 0xFFFFFFFF, 60):
    s += rec_ioctl(115, struct.pack("<I", n) + bytes(range(56)))
s += ioctl(code_byte(115), in_size=2, out_size=4, arg=b"\x08\x00")
for c, v in ((183, 0), (195, 0), (196, 0), (210, 0x40), (211, 0), (147, 1), (195, 0x70), (183, 1)):
    s += ioctl(code_byte(c), arg=struct.pack("<I", v), minor=c % 3)
s += transfer(READ, 4096) + run_transfer(0, 0)
seeds["register-codes"] = s
# The register lock: taken across calls, contended, refused, freed by a close.
s = bytes([0]) + open_(0, 1) + ioctl(code_byte(167), arg=b"\x01\x00\x00\x00", minor=1)
s += rec_ioctl(14, kbuf(7, SCRATCH), proc=1, minor=0) + rec_ioctl(14, kbuf(8, SCRATCH), minor=2)
s += ioctl(code_byte(167), arg=b"\x00\x00\x00\x00", proc=1, minor=2)
s += ioctl(code_byte(167), arg=b"\x01\x00\x00\x00", minor=2) + release(0)
s += ioctl(code_byte(167), arg=b"\x01\x00\x00\x00", proc=1, minor=0) + rec_ioctl(15, kbuf(0, SCRATCH))
s += signal(0) + signal(0, clear=True) + ioctl(code_byte(167), arg=b"\x00\x00\x00\x00", proc=1)
seeds["register-lock"] = s
# Debug, trace, versions, board and configuration information.
s = bytes([0])
for c, v in ((10, 0x00020005), (10, 0x0000000C), (11, 0), (25, 0x1003), (26, 11), (26, 3),
             (104, 0x77), (179, 0x04000040), (180, 2), (202, 0), (203, 500), (203, 1024), (204, 0),
             (206, 0), (111, 3), (108, 0), (174, 0), (175, 1), (176, 0), (33, 0), (146, 0),
             (208, 0), (221, 0), (120, 0), (121, 5), (74, 0), (47, 0), (60, 0), (79, 0), (220, 0)):
    s += ioctl(code_byte(c), arg=struct.pack("<I", v), minor=c % 6)
for out in (0, 6, 16, 4096):
    s += ioctl(code_byte(48), in_size=0, out_size=out, arg=b"")
for out in (20, 28, 128, 4096):
    s += ioctl(code_byte(142), in_size=0, out_size=out, arg=b"", is32=True)
    s += ioctl(code_byte(143), in_size=0, out_size=out, arg=b"")
s += ioctl(code_byte(172), in_size=0, out_size=4096, arg=b"")
s += rec_ioctl(205, struct.pack("<QIIII", 0, 2, 64, 0, 0)) + rec_ioctl(91, kbuf(0, 0))
for cnt, off in ((8, 60), (0xFFFFFFFF, 0xFFFFFFF0), (16, 4), (4, 64)):
    s += rec_ioctl(63, kbuf(cnt, off), out=64)
for off in (0x40, 0x42, 0x100, 0xFFFFFFFC):
    s += rec_ioctl(64, kbuf(0, off)) + rec_ioctl(65, kbuf(0x11223344, off))
seeds["info-codes"] = s
# Engine settings and register actions, then a transfer that runs them.
s = bytes([0])
for c, v in ((77, 1), (77, 4), (78, 2), (62, 3), (62, 0), (62, 1), (98, 0), (61, 1), (96, 1),
             (97, 0), (145, 5), (165, 0x1FF), (166, 0), (124, 17), (200, 250), (201, 0),
             (214, 3), (215, 0), (126, 9), (191, 0x00640032), (192, 10), (193, 0x10001), (194, 2)):
    s += ioctl(code_byte(c), arg=struct.pack("<I", v), minor=c % 2)
for c in (187, 188, 189, 190):
    s += rec_ioctl(c, kbuf(0x01000201, 0x04000050 + 4 * (c - 187), 1))
s += rec_ioctl(49, kbuf(7, 0x04000048)) + rec_ioctl(50, kbuf(9, 0x0400004C))
s += transfer(READ, 4096) + run_transfer(0, 0) + transfer(WRITE, 4096) + run_transfer(0, 0)
seeds["settings-codes"] = s
# Events: registered through another channel, raised by finished buffers,
# waited for by both processes, counted, reset, unregistered.
s = bytes([0]) + ioctl(code_byte(82), arg=struct.pack("<I", 0x02000001), minor=1)
s += ioctl(code_byte(82), arg=b"\x07", in_size=1) + ioctl(code_byte(85), arg=b"\x01\x00\x00\x00")
s += ioctl(code_byte(84), arg=b"\x01\x00\x00\x00", proc=1, minor=1)
s += transfer(READ, 4096, minor=1) + run_transfer(0, 1)
s += ioctl(code_byte(107), arg=b"\x01\x00\x00\x00") + ioctl(code_byte(81), arg=b"\x00\x00\x00\x00")
s += ioctl(code_byte(85), arg=b"\x07\x00\x00\x00", proc=1) + signal(1) + signal(1, clear=True)
s += ioctl(code_byte(85), arg=b"\x01\x00\x00\x00", proc=1) + ioctl(code_byte(83), arg=b"\x01\x00\x00\x00")
s += ioctl(code_byte(83), arg=b"\x01\x00\x00\x00") + ioctl(code_byte(83), arg=b"\x14\x00\x00\x00")
s += ioctl(code_byte(82), arg=struct.pack("<I", 20)) + ioctl(code_byte(85), arg=struct.pack("<I", 99))
for sig, on in ((1, 1), (2, 1 << 40), (5, 1), (2, 0), (0, 0)):
    s += rec_ioctl(59, kbuf(on, sig), minor=sig % 2)
seeds["event-codes"] = s
# A configuration tool: the descriptor, then short main and mezzanine loads
# against FPGAs that answer late, never, or drop INIT; the codes with stray
# records too.
s = bytes([0])
for x, y in ((0x10, 0x20), (0x35, 0xF4), (0x00, 0x00), (0x63, 0x18), (0xAA, 0x31)):
    s += fpga_script(0, x, y) + fpga_script(1, x, y)
    s += config_tool(0, 0, bytes([24])) + config_tool(2, 0, load_size(5000))
    s += config_tool(4, 1, load_size(300)) + config_tool(0x81, 2, bytes([17]))
    s += config_tool(4 | 8 | 1, 3, load_size(4097)) + config_tool(0x84, 6, load_size(64))
for c in (16, 17, 19, 20, 21, 22, 31, 32, 116, 140, 141, 170, 171, 184, 185, 197, 198):
    s += ioctl(code_byte(c), in_size=24, out_size=24, arg=bytes(range(24)), minor=c % 6)
    s += ioctl(code_byte(c), in_size=4096, out_size=4096, arg=b"\x08\x00\x00\x00\xa5", is32=True)
seeds["fpga-loads"] = s

# Wide inputs (configuration bit 7): every board addressed, zent included,
# and causes raised at a register access of the next operation.
WIDE = 0x80
ZENT_BOARD, BREL_BOARD = 4, 3
ZENT0, ZENT1, BREL0 = 0x26, 0x2E, 0x16  # minors 10, 11 and 8 of a wide input


def wide_engine(engine_board, channel, action, extra=b"", then_interrupt=False):
    """engine_board: 0 camera, 1 ruk, 2 brel, 3 zent (a wide input's engine boards)."""
    return bytes([15 if then_interrupt else 6, engine_board + 4 * channel, action]) + extra


def cause_at(board, cause, x=0, n=1):
    """cause: index into the board's causes (engine done, ready, abort, then the
    family's, brel's count left out); the cause comes at access n of the next call."""
    if n <= 8:
        nb = bytes([n - 1])
    elif n <= 0x79:
        nb = bytes([0x80 + n - 9])
    else:
        nb = b"\xf0" + struct.pack("<H", n - 1)
    return bytes([16, board, cause, x]) + nb


# A zent read in flight with the attention event registered; the attention
# arrives at an early access of each DMA interrupt.
s = bytes([WIDE]) + open_(0, ZENT0) + ioctl(code_byte(82), arg=struct.pack("<I", 4), minor=ZENT1)
s += transfer(READ, 12388, minor=ZENT0)
for n in (1, 2, 4, 5, 6, 8, 12, 1):
    s += wide_engine(3, 0, 2) + cause_at(ZENT_BOARD, 3, 0, n) + interrupt(ZENT_BOARD)
s += ticks(7) + release(0)
seeds["wide-zent-attention-at-an-access"] = s
# Every cause of every board at a few accesses of an interrupt and of a
# request, with the family events registered.
s = bytes([WIDE])
for ev, minor in ((4, ZENT0), (5, BREL0), (8, 2), (18, 1)):
    s += ioctl(code_byte(82), arg=struct.pack("<I", ev), minor=minor)
s += transfer(READ, 4096, minor=2) + transfer(READ, 4096, proc=1, minor=ZENT0)
for board in range(5):
    for cause in range(6):
        for n in (1, 3):
            s += cause_at(board, cause, cause, n) + interrupt(board)
        s += cause_at(board, cause, 1, 2) + ioctl(code_byte(85), arg=struct.pack("<I", 99))
s += ticks(7)
seeds["wide-every-cause-at-an-access"] = s

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, "seed-" + name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds, {sum(len(d) for d in seeds.values())} bytes", file=sys.stderr)
