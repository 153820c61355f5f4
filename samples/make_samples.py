#!/usr/bin/env python3
"""Writes the sample images of the demo: one small picture (a colour sweep
with a disc and a transparent corner) in several formats, each file written
by hand from its format's layout so that the samples depend on no library.
Run it from this folder; the outputs are committed."""
import struct
import zlib

W, H = 48, 32


def pixel(x, y):
    """r, g, b, a of the picture."""
    r = x * 255 // (W - 1)
    g = y * 255 // (H - 1)
    b = 255 - (x + y) * 255 // (W + H - 2)
    if (x - 30) ** 2 + (y - 14) ** 2 <= 64:
        r, g, b = 250, 240, 60
    a = 0 if x < 8 and y < 8 else 255
    return r, g, b, a


def palette_pixel(x, y):
    """An index into PALETTE: eight bands and the disc."""
    if (x - 30) ** 2 + (y - 14) ** 2 <= 64:
        return 7
    return (x * 7) // W


PALETTE = [(20, 20, 120), (40, 60, 180), (30, 140, 200), (40, 180, 120),
           (140, 200, 60), (220, 160, 40), (200, 60, 50), (250, 240, 60)]


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


def ppm():
    rows = b"".join(bytes(pixel(x, y)[:3]) for y in range(H) for x in range(W))
    write("sweep.ppm", b"P6\n# FormatBase sample\n%d %d\n255\n" % (W, H) + rows)


def pgm():
    rows = bytes((x * 255 // (W - 1) + y * 3) % 256 for y in range(H) for x in range(W))
    write("ramp.pgm", b"P5\n%d %d\n255\n" % (W, H) + rows)


def pbm():
    rows = b""
    for y in range(H):
        bits = [((x // 4) + (y // 4)) % 2 for x in range(W)]
        for i in range(0, W, 8):
            byte = 0
            for b in bits[i:i + 8]:
                byte = byte << 1 | b
            rows += bytes([byte])
    write("checker.pbm", b"P4\n%d %d\n" % (W, H) + rows)


def tga():
    """Run-length true colour with alpha, bottom-left origin, and a footer."""
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, W, H, 32, 8)
    out = bytearray()
    for y in range(H - 1, -1, -1):
        row = [bytes((b, g, r, a)) for r, g, b, a in (pixel(x, y) for x in range(W))]
        x = 0
        while x < W:
            run = 1
            while x + run < W and run < 128 and row[x + run] == row[x]:
                run += 1
            if run > 1:
                out += bytes([0x80 | (run - 1)]) + row[x]
                x += run
            else:
                raw = 1
                while x + raw < W and raw < 128 and row[x + raw] != row[x + raw - 1]:
                    raw += 1
                out += bytes([raw - 1]) + b"".join(row[x:x + raw])
                x += raw
    footer = struct.pack("<II", 0, 0) + b"TRUEVISION-XFILE.\0"
    write("sweep.tga", header + bytes(out) + footer)


def png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(W)) for y in range(H))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)) +
            chunk(b"tEXt", b"Title\0FormatBase sample") +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    write("sweep.png", data)


def lzw(indices, min_size):
    """GIF LZW: codes packed least significant bit first."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    table = {bytes([i]): i for i in range(clear)}
    size, next_code = min_size + 1, end + 1
    codes = [clear]
    w = b""
    for i in indices:
        wc = w + bytes([i])
        if wc in table:
            w = wc
            continue
        codes.append((table[w], size))
        if next_code < 4096:
            table[wc] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            codes.append((clear, size))
            table = {bytes([k]): k for k in range(clear)}
            size, next_code = min_size + 1, end + 1
        w = bytes([i])
    codes.append((table[w], size))
    codes.append((end, size))
    codes[0] = (clear, min_size + 1)
    acc = nbits = 0
    out = bytearray()
    for code, n in codes:
        acc |= code << nbits
        nbits += n
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif():
    indices = [palette_pixel(x, y) for y in range(H) for x in range(W)]
    data = lzw(indices, 3)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255)) + b"\0"
    out = (b"GIF89a" + struct.pack("<HHBBB", W, H, 0xF2, 0, 0) +
           b"".join(bytes(c) for c in PALETTE) +
           b"\x21\xfe" + bytes([16]) + b"FormatBase bands" + b"\0" +
           b"\x2c" + struct.pack("<HHHHB", 0, 0, W, H, 0) + b"\x03" + blocks + b"\x3b")
    write("bands.gif", out)


def pcx():
    """8-bit indexed, run-length, palette at the end."""
    bpl = W  # even already
    header = struct.pack("<BBBBHHHHHH", 10, 5, 1, 8, 0, 0, W - 1, H - 1, 72, 72)
    header += b"\0" * 48 + struct.pack("<BBHHHH", 0, 1, bpl, 1, 0, 0) + b"\0" * 54
    out = bytearray()
    for y in range(H):
        row = [palette_pixel(x, y) for x in range(W)]
        x = 0
        while x < W:
            run = 1
            while x + run < W and run < 63 and row[x + run] == row[x]:
                run += 1
            if run > 1 or row[x] >= 0xC0:
                out += bytes([0xC0 | run, row[x]])
            else:
                out.append(row[x])
            x += run
    pal = b"".join(bytes(c) for c in PALETTE) + b"\0" * (3 * (256 - len(PALETTE)))
    write("bands.pcx", header + bytes(out) + b"\x0c" + pal)


def wbmp():
    rows = b""
    for y in range(H):
        bits = [1 if (x - 24) ** 2 + (y - 16) ** 2 > 100 else 0 for x in range(W)]
        for i in range(0, W, 8):
            byte = 0
            for b in bits[i:i + 8]:
                byte = byte << 1 | b
            rows += bytes([byte])
    write("ring.wbmp", bytes([0, 0, W, H]) + rows)


def ico():
    """One 16 x 16 image, 32-bit bitmap with its AND mask."""
    n = 16
    bmp = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    for y in range(n - 1, -1, -1):
        for x in range(n):
            r, g, b, a = pixel(x * 3, y * 2)
            bmp += bytes((b, g, r, a))
    bmp += b"\0" * (4 * n)  # AND mask: 16 bits per row padded to 32
    entry = struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(bmp), 6 + 16)
    write("sweep.ico", struct.pack("<HHH", 0, 1, 1) + entry + bmp)


for make in (ppm, pgm, pbm, tga, png, gif, pcx, wbmp, ico):
    make()
