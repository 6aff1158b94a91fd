#!/usr/bin/env python3
"""Writes the stand-in FIPCODE microcode images fipcod6_1.bin, fipcod6_3.bin
and fipcod6_5.bin into this directory.

Format (little-endian): 16-bit block count N, then N blocks of a 16-bit word
address (a multiple of 64) and 128 data bytes. The blocks lie between the
network configuration block (page 128) and the frame descriptor table
(word 0x6000, page 384), which the installed image never writes.

The data are not microcode: a text marker in the first block, then bytes of
a fixed pseudo-random sequence, different for each image.
"""
import os
import struct

IMAGES = [
    # name, first word address, block count, seed
    ("fipcod6_1", 0x2400, 24, 0x6101),
    ("fipcod6_3", 0x3000, 16, 0x6303),
    ("fipcod6_5", 0x4000, 20, 0x6505),
]


def data_bytes(seed, count):
    state = seed
    out = bytearray()
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((state >> 16) & 0xFF)
    return bytes(out)


def image(name, first, blocks, seed):
    assert first % 64 == 0 and first > 0x2040 and first + 64 * blocks <= 0x6000
    payload = data_bytes(seed, 128 * blocks)
    marker = ("STAND-IN %s - NOT MICROCODE" % name).encode()
    payload = marker + payload[len(marker):]
    out = bytearray(struct.pack("<H", blocks))
    for b in range(blocks):
        out += struct.pack("<H", first + 64 * b)
        out += payload[128 * b:128 * (b + 1)]
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, first, blocks, seed in IMAGES:
        with open(os.path.join(here, name + ".bin"), "wb") as f:
            f.write(image(name, first, blocks, seed))


if __name__ == "__main__":
    main()
