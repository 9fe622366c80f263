#!/usr/bin/env python3
"""Outside image peer for the legacy restore redraw tests, written with the standard library only.

  make <directory>      writes the input images (PNG of several layouts, a CMYK TIFF)
  probe <png> x,y ...   decodes a PNG and prints one JSON object: width, height, bit depth, colour type and the
                        RGBA samples at the given pixels
"""
import json
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, width, height, depth, colour_type, pixel):
    """pixel(x, y) gives the samples of one pixel as a tuple of integers."""
    fmt = ">" + ("H" if depth == 16 else "B")
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            for sample in pixel(x, y):
                rows += struct.pack(fmt, sample)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows)))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


def write_cmyk_tiff(path, width, height, pixel):
    """An uncompressed, little-endian, chunky CMYK TIFF (photometric 5, ink set 1)."""
    data = bytearray()
    for y in range(height):
        for x in range(width):
            data += bytes(pixel(x, y))
    entries = []
    count = 11
    ifd_offset = 8
    extra_offset = ifd_offset + 2 + count * 12 + 4
    bits_offset = extra_offset
    data_offset = bits_offset + 8

    def entry(tag, kind, n, value):
        entries.append(struct.pack("<HHII", tag, kind, n, value))

    entry(256, 4, 1, width)              # ImageWidth
    entry(257, 4, 1, height)             # ImageLength
    entry(258, 3, 4, bits_offset)        # BitsPerSample 8,8,8,8
    entry(259, 3, 1, 1)                  # no compression
    entry(262, 3, 1, 5)                  # separated (CMYK)
    entry(273, 4, 1, data_offset)        # StripOffsets
    entry(277, 3, 1, 4)                  # SamplesPerPixel
    entry(278, 4, 1, height)             # RowsPerStrip
    entry(279, 4, 1, len(data))          # StripByteCounts
    entry(284, 3, 1, 1)                  # chunky
    entry(332, 3, 1, 1)                  # InkSet CMYK
    assert len(entries) == count
    out = b"II" + struct.pack("<HI", 42, ifd_offset)
    out += struct.pack("<H", count) + b"".join(entries) + struct.pack("<I", 0)
    out += struct.pack("<HHHH", 8, 8, 8, 8)
    out += bytes(data)
    with open(path, "wb") as f:
        f.write(out)


def make(directory):
    # Wide (5:1): red, green and blue thirds from left to right, opaque.
    write_png(directory + "/wide.png", 300, 60, 8, 6,
              lambda x, y: (255, 0, 0, 255) if x < 100 else (0, 255, 0, 255) if x < 200 else (0, 0, 255, 255))
    # Tall (1:10): green, white and yellow thirds from top to bottom, RGB without alpha.
    write_png(directory + "/tall.png", 40, 399, 8, 2,
              lambda x, y: (0, 255, 0) if y < 133 else (255, 255, 255) if y < 266 else (255, 255, 0))
    # 16 bits per sample RGBA.
    write_png(directory + "/deep.png", 64, 64, 16, 6, lambda x, y: (65535, 32896, 0, 65535))
    # Grey, 8 bits.
    write_png(directory + "/grey.png", 20, 20, 8, 0, lambda x, y: (100,))
    # Grey with alpha: left half transparent, right half grey 200 at alpha 128.
    write_png(directory + "/greyalpha.png", 64, 32, 8, 4, lambda x, y: (0, 0) if x < 32 else (200, 128))
    # RGBA with a fully transparent top half and an opaque magenta bottom half.
    write_png(directory + "/alpha.png", 32, 32, 8, 6,
              lambda x, y: (10, 20, 30, 0) if y < 16 else (255, 0, 255, 255))
    # CMYK: pure cyan ink on the left, black ink on the right.
    write_cmyk_tiff(directory + "/cmyk.tif", 16, 8, lambda x, y: (255, 0, 0, 0) if x < 8 else (0, 0, 0, 255))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos = 8
    idat = b""
    header = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    assert interlace == 0
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    bpp = channels * depth // 8
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows = []
    prev = bytearray(stride)
    i = 0
    for _ in range(height):
        kind = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[x] = (line[x] + paeth(a, b, c)) & 0xFF
        rows.append(line)
        prev = line
    return width, height, depth, colour_type, channels, rows


def probe(path, points):
    width, height, depth, colour_type, channels, rows = decode_png(path)
    samples = {}
    for point in points:
        x, y = (int(v) for v in point.split(","))
        step = depth // 8
        start = x * channels * step
        values = [rows[y][start + k * step] for k in range(channels)]
        samples[point] = values
    print(json.dumps({"width": width, "height": height, "depth": depth, "colourType": colour_type,
                      "samples": samples}, sort_keys=True))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        probe(sys.argv[2], sys.argv[3:])
