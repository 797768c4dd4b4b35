#!/usr/bin/env python3
"""Writes an unsigned PE32+ EFI application of exactly SIZE bytes: the headers and one
code section that fills the rest with fixed pseudo-random bytes (never run, only hashed).
   make-pe-image.py SIZE OUTPUT"""
import random
import struct
import sys

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
HEADERS = 0x200  # DOS header, PE signature, COFF and optional header, one section header


def align(value, to):
    return (value + to - 1) // to * to


def main():
    size, output = int(sys.argv[1]), sys.argv[2]
    if size < HEADERS + FILE_ALIGNMENT or size % FILE_ALIGNMENT:
        sys.exit(f"make-pe-image: SIZE must be a multiple of {FILE_ALIGNMENT} and at least {HEADERS + FILE_ALIGNMENT}")
    raw = size - HEADERS
    image_size = align(SECTION_ALIGNMENT + raw, SECTION_ALIGNMENT)

    dos = bytearray(0x80)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, len(dos))
    coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 0xF0, 0x0022)
    optional = struct.pack(
        "<HBBIIIIIQIIHHHHHHIIIIHHQQQQII",
        0x20B, 0, 0, raw, 0, 0, SECTION_ALIGNMENT, SECTION_ALIGNMENT, 0,
        SECTION_ALIGNMENT, FILE_ALIGNMENT, 0, 0, 0, 0, 0, 0, 0,
        image_size, HEADERS, 0, 10, 0,  # subsystem 10: EFI application
        0x100000, 0x1000, 0x100000, 0x1000, 0, 16) + bytes(16 * 8)
    section = struct.pack("<8sIIIIIIHHI", b".text", raw, SECTION_ALIGNMENT, raw, HEADERS,
                          0, 0, 0, 0, 0x60000020)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + section
    assert len(optional) == 0xF0 and len(headers) <= HEADERS

    block = random.Random(2026).randbytes(1 << 20)
    with open(output, "wb") as f:
        f.write(headers.ljust(HEADERS, b"\0"))
        f.write(b"\xc3")  # the entry point: ret
        left = raw - 1
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


if __name__ == "__main__":
    main()
