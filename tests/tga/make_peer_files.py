"""Writes TGA files with three other writers for the reader tests.

usage: make_peer_files.py DIR

A 150 x 7 source image (wider than one 128-pixel packet, with long runs,
short runs, literals and four alpha levels) is saved as DIR/src.png, then
written as TGA by Pillow (L, LA, P, RGB, RGBA, raw and run-length),
netpbm's ppmtotga (-mono, -cmap, -rgb, each with and without -norle) and
pamtotga (with alpha, with and without -norle), and
ImageMagick (gray, palette, true colour, true colour with alpha, RLE and
None). The file names are printed, one a line.
"""
import os
import subprocess
import sys

from PIL import Image

out = sys.argv[1]
W, H = 150, 7
colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255),
           (12, 34, 56), (200, 100, 50), (0, 0, 0), (255, 255, 255), (128, 128, 128),
           (90, 180, 30), (30, 60, 90), (250, 5, 120), (5, 250, 120), (66, 66, 200)]
image = Image.new("RGBA", (W, H))
for y in range(H):
    for x in range(W):
        if y == 2:
            c = colours[3]  # one colour across the row: runs longer than a packet
        elif y % 2:
            c = colours[(x // (y + 1) + y) % 16]  # runs of y + 1 pixels
        else:
            c = colours[(x * 7 + y) % 16]  # no two neighbours alike
        a = (0, 127, 128, 255)[(x // 5 + y) % 4]
        image.putpixel((x, y), c + (a,))
image.save(os.path.join(out, "src.png"))
names = []


def save(im, name, **kw):
    im.save(os.path.join(out, name), **kw)
    names.append(name)


opaque = image.convert("RGB")
for mode, im in (("L", opaque.convert("L")), ("P", opaque.quantize(16)), ("RGB", opaque),
                 ("RGBA", image)):
    for rle in (False, True):
        save(im, "pillow_%s_%s.tga" % (mode, "rle" if rle else "raw"), rle=rle)

ppm = os.path.join(out, "src.ppm")
opaque.save(ppm)
for mode in ("-mono", "-cmap", "-cmap16", "-rgb"):
    for norle in ((), ("-norle",)):
        name = "ppmtotga%s%s.tga" % (mode, "_norle" if norle else "")
        with open(os.path.join(out, name), "wb") as f:
            subprocess.run(["ppmtotga", mode, *norle, ppm], stdout=f, stderr=subprocess.DEVNULL,
                           check=True)
        names.append(name)

# Gray with alpha as Pillow writes it: 16-bit gray pixels, 8 alpha bits.
for rle in (False, True):
    save(image.convert("LA"), "pillow_LA_%s.tga" % ("rle" if rle else "raw"), rle=rle)

# netpbm writes 32-bit pixels with alpha but gives the descriptor no alpha
# bits.
pam = os.path.join(out, "src.pam")
with open(pam, "wb") as f:
    f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (W, H))
    f.write(image.tobytes())
for norle in ((), ("-norle",)):
    name = "pamtotga%s.tga" % ("_norle" if norle else "")
    with open(os.path.join(out, name), "wb") as f:
        subprocess.run(["pamtotga", *norle, pam], stdout=f, stderr=subprocess.DEVNULL, check=True)
    names.append(name)

png = os.path.join(out, "src.png")
for kind, options in (("gray", ["-alpha", "off", "-type", "Grayscale"]),
                      ("palette", ["-alpha", "off", "-type", "Palette"]),
                      ("truecolor", ["-alpha", "off", "-type", "TrueColor"]),
                      ("truecolor_alpha", ["-type", "TrueColorAlpha"])):
    for compress in ("RLE", "None"):
        name = "im_%s_%s.tga" % (kind, compress.lower())
        subprocess.run(["/usr/bin/convert", png, *options, "-compress", compress,
                        os.path.join(out, name)], check=True)
        names.append(name)

print("\n".join(names))
