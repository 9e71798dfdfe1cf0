#!/usr/bin/env python3
"""Writes a deterministic demo firmware image: SIZE pseudo-random bytes, none of them zero.

No byte is zero so that the image's end is visible against the zero bytes that
extend it to whole blocks; the pattern never repeats within a block, so a copy at
a wrong offset shows."""
import sys


def demo_image(size, seed=0x56585437):
    state = seed
    data = bytearray(size)
    for i in range(size):
        # xorshift32
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        data[i] = state % 255 + 1
    return bytes(data)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_demo_firmware.py OUTPUT SIZE")
    output, size = sys.argv[1], int(sys.argv[2], 0)
    with open(output, "wb") as f:
        f.write(demo_image(size))


if __name__ == "__main__":
    main()
