#!/usr/bin/env python3
"""Reference marker of the system-icon self-test, written from its description alone: prints the SHA-256 of the
512 x 512 RGBA pixels and the 12-value colour signature (four 2r x 2r windows around 3/16 and 13/16 of the
size, r = size / 32) as JSON."""
import hashlib
import json
import sys

run_identifier, build = sys.argv[1], sys.argv[2]
digest = hashlib.sha256(("quillet-runtime-v1|" + run_identifier + "|" + build).encode()).digest()
QUADRANTS = [(0, 214, 255), (255, 0, 170), (255, 226, 0), (28, 32, 38)]
SIZE = 512
pixels = bytearray(SIZE * SIZE * 4)
for y in range(SIZE):
    for x in range(SIZE):
        if x < 14 or x >= 498 or y < 14 or y >= 498:
            rgb = (255, 255, 255)
        elif not (128 <= x <= 383 and 128 <= y <= 383):
            rgb = QUADRANTS[(2 if y >= 256 else 0) + (1 if x >= 256 else 0)]
        else:
            i = 16 * ((y - 128) // 16) + (x - 128) // 16
            rgb = (255,) * 3 if (digest[i // 8] >> (i % 8)) & 1 else (0, 0, 0)
        o = (y * SIZE + x) * 4
        pixels[o:o + 4] = bytes(rgb + (255,))


def signature(buf, w, h):
    r = 2 if w < 64 else w // 32
    out = []
    for cx, cy in ((3 * w // 16, 3 * h // 16), (13 * w // 16, 3 * h // 16),
                   (3 * w // 16, 13 * h // 16), (13 * w // 16, 13 * h // 16)):
        sums, n = [0, 0, 0], 0
        for y in range(max(0, cy - r), min(cy + r, h)):
            for x in range(max(0, cx - r), min(cx + r, w)):
                o = (y * w + x) * 4
                for c in range(3):
                    sums[c] += buf[o + c]
                n += 1
        out += [s // n for s in sums] if n else [0, 0, 0]
    return out


print(json.dumps({"rgbaSHA256": hashlib.sha256(pixels).hexdigest(), "signature": signature(pixels, SIZE, SIZE),
                  "topLeftCellWhite": bool(digest[0] & 1)}))
