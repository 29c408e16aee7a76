#!/usr/bin/python3
"""Writes the media tests' corpus into the folder given (the build runs it): small images made with Pillow,
a few written or patched byte by byte where Pillow cannot make them (interlaced PNG, GIF
frames that do not fit their screen, declared sizes over the limits)."""
import io
import struct
import sys
import zlib

try:
    from PIL import Image, ImageCms, PngImagePlugin
except ImportError:
    sys.exit("the media test corpus needs Debian's python3-pil (scripts/install-deps)")

out = sys.argv[1]


def save(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)


def encode(im, fmt, **opts):
    b = io.BytesIO()
    im.save(b, fmt, **opts)
    return b.getvalue()


def half(data):
    return data[:len(data) // 2]


def gradient(mode, w, h):
    im = Image.new(mode, (w, h))
    bands = len(im.getbands())
    im.putdata([tuple((x * 7 + y * 3 + 40 * c) % 256 for c in range(bands)) if bands > 1 else (x * 5 + y * 9) % 256
                for y in range(h) for x in range(w)])
    return im


# ---- JPEG ----
colour = gradient("RGB", 64, 48)
save("grey.jpg", encode(gradient("L", 40, 30), "JPEG", quality=85))
save("colour.jpg", encode(colour, "JPEG", quality=85))
cmyk = Image.new("CMYK", (32, 24))
cmyk.putdata([((x * 8) % 256, (y * 10) % 256, 128, 0) for y in range(24) for x in range(32)])
save("cmyk.jpg", encode(cmyk, "JPEG", quality=90))
save("progressive.jpg", encode(colour, "JPEG", quality=85, progressive=True))
save("truncated.jpg", half(encode(colour, "JPEG", quality=85)))


def with_segments(jpeg, segments):
    """Puts marker segments right after the start-of-image marker."""
    extra = b"".join(struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload for marker, payload in segments)
    return jpeg[:2] + extra + jpeg[2:]


# The same pixels twice: once with EXIF orientation and GPS, once with XMP, an ICC profile
# and a comment instead. Both must be stored as the same object.
photo = gradient("RGB", 40, 20)
exif = Image.Exif()
exif[0x0112] = 6
exif[0x8825] = {1: "N", 2: (52.0, 22.0, 1.5), 3: "E", 4: (4.0, 53.0, 2.0)}
save("exif_gps.jpg", encode(photo, "JPEG", quality=85, exif=exif.tobytes()))
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
xmp = (b"http://ns.adobe.com/xap/1.0/\x00<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
       b"xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
       b"xmlns:dc='http://purl.org/dc/elements/1.1/' dc:creator='someone'/></rdf:RDF></x:xmpmeta>")
save("other_meta.jpg", with_segments(encode(photo, "JPEG", quality=85),
                                     [(0xE1, xmp), (0xE2, b"ICC_PROFILE\x00\x01\x01" + icc), (0xFE, b"a comment")]))


def patch_jpeg_size(jpeg, w, h):
    """Rewrites the frame header's declared size (the bytes after the marker, length and
    precision)."""
    sof = jpeg.index(b"\xff\xc0")
    return jpeg[:sof + 5] + struct.pack(">HH", h, w) + jpeg[sof + 9:]


small = encode(gradient("RGB", 16, 16), "JPEG")
save("jpeg_8192x4883.jpg", patch_jpeg_size(small, 8192, 4883))

# ---- PNG ----
pal = Image.new("P", (30, 20))
pal.putpalette([(i * 16) % 256 for i in range(48)])
pal.putdata([(x + y) % 16 for y in range(20) for x in range(30)])
save("palette.png", encode(pal, "PNG"))
save("trns.png", encode(pal, "PNG", transparency=bytes([0, 128] + [255] * 14)))
save("rgb_key.png", encode(gradient("RGB", 24, 12), "PNG", transparency=(7, 47, 87)))
save("rgba.png", encode(gradient("RGBA", 24, 12), "PNG"))
g16 = Image.new("I;16", (20, 10))
g16.putdata([(x * 3000 + y * 700) % 65536 for y in range(10) for x in range(20)])
save("gray16.png", encode(g16, "PNG"))
info = PngImagePlugin.PngInfo()
info.add_text("Comment", "a text chunk")
info.add_itxt("Description", "an international text chunk")
meta_exif = Image.Exif()
meta_exif[0x8825] = {1: "N", 2: (1.0, 2.0, 3.0)}
save("meta.png", encode(gradient("RGB", 16, 8), "PNG", pnginfo=info, icc_profile=icc, exif=meta_exif.tobytes()))
save("truncated.png", half(encode(gradient("RGB", 64, 64), "PNG")))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def raw_png(w, h, depth, colour_type, interlace, raw, extra=b""):
    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra + png_chunk(b"IDAT", zlib.compress(raw)) +
            png_chunk(b"IEND", b""))


def interlaced_png(im):
    """An Adam7-interlaced RGB PNG, written by hand: Pillow only writes plain ones."""
    w, h = im.size
    px = im.load()
    raw = b""
    for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)]:
        if x0 >= w or y0 >= h:
            continue
        for y in range(y0, h, dy):
            raw += b"\x00" + b"".join(bytes(px[x, y]) for x in range(x0, w, dx))
    return raw_png(w, h, 8, 2, 1, raw)


# 16-bit grey with a colour key (Pillow writes no key for 16-bit samples): two samples
# that differ only in their low byte, of which only the first is transparent.
gray16_key_raw = b"".join(b"\x00" + b"".join(struct.pack(">H", v) for v in [3000, 3001, 0, 65535]) for _ in range(2))


save("gray16_key.png", raw_png(4, 2, 16, 0, 0, gray16_key_raw, png_chunk(b"tRNS", struct.pack(">H", 3000))))
save("interlaced.png", interlaced_png(gradient("RGB", 33, 17)))
save("interlaced_source.png", encode(gradient("RGB", 33, 17), "PNG"))


def black_png(w, h):
    """A one-bit grey PNG, all black: a large declared size in a few kilobytes."""
    return raw_png(w, h, 1, 0, 0, (b"\x00" * (1 + (w + 7) // 8)) * h)


save("png_8192x4882.png", black_png(8192, 4882))
save("png_8192x4883.png", black_png(8192, 4883))
save("png_8193x1.png", black_png(8193, 1))

# ---- GIF ----
frames = [Image.new("P", (20, 16), i) for i in range(3)]
for f in frames:
    f.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255] + [0] * 759)
frames[0].putdata([(x // 4 + y // 4) % 3 for y in range(16) for x in range(20)])
save("animated.gif", encode(frames[0], "GIF", save_all=True, append_images=frames[1:], duration=100, loop=0))
save("animated_first.png", encode(frames[0], "PNG"))
big = Image.new("P", (40, 32))
big.putpalette([(i * 5) % 256 for i in range(768)])
big.putdata([(x * 3 + y * 5) % 256 for y in range(32) for x in range(40)])
save("interlaced.gif", encode(big, "GIF", interlace=True))
save("transparent.gif", encode(frames[0], "GIF", transparency=1))


def gif_image_descriptor(gif):
    """Offset of the first image descriptor (after header, screen, colour table and
    extensions)."""
    pos = 13
    if gif[10] & 0x80:
        pos += 3 << ((gif[10] & 7) + 1)
    while gif[pos] == 0x21:
        pos += 2
        while gif[pos]:
            pos += gif[pos] + 1
        pos += 1
    assert gif[pos] == 0x2C
    return pos


def patch_gif(gif, screen=None, frame=None):
    """Rewrites the logical screen's size and the first frame's left, top, width, height."""
    d = gif_image_descriptor(gif)
    if frame is not None:
        gif = gif[:d + 1] + struct.pack("<HHHH", *frame) + gif[d + 9:]
    if screen is not None:
        gif = gif[:6] + struct.pack("<HH", *screen) + gif[10:]
    return gif


plain = encode(Image.new("P", (10, 8), 1), "GIF", interlace=False)
save("oversized_frame.gif", patch_gif(plain, screen=(1, 1), frame=(0, 0, 65535, 65535)))
save("frame_outside.gif", patch_gif(plain, screen=(10, 8), frame=(5, 5, 10, 8)))
save("zero_frame.gif", patch_gif(plain, frame=(0, 0, 0, 8)))
save("offset_frame.gif", patch_gif(plain, screen=(20, 20), frame=(3, 4, 10, 8)))
save("gif_8193x1.gif", patch_gif(plain, screen=(8193, 1)))
save("truncated.gif", half(encode(big, "GIF")))


def gif_with_indexes(indexes, w, h):
    """A GIF with a two-colour table whose pixels are the given codes, written so that the
    compression never grows its code size: a clear code before every two pixels."""
    bits, nbits = 0, 0
    data = bytearray()

    def put(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += 3
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    for i, p in enumerate(indexes):
        if i % 2 == 0:
            put(4)
        put(p)
    put(5)
    if nbits:
        data.append(bits & 0xFF)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255]) for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff" +
            b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x02" + blocks + b"\x00\x3b")


save("two_colours.gif", gif_with_indexes([0, 1, 1, 0], 2, 2))
save("bad_index.gif", gif_with_indexes([0, 1, 3, 0], 2, 2))

# ---- other formats ----
save("image.webp", encode(colour, "WEBP"))
save("image.bmp", encode(colour, "BMP"))
save("image.tif", encode(colour, "TIFF"))
