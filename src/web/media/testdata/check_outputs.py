#!/usr/bin/python3
"""Judges stored media with Pillow. Reads a JSON list of checks from the file given and
prints "ok <output>" or "FAIL <output>: <why>" for each; exits 1 when any failed.

Each check: output (a stored file), format and size Pillow must see, source (the upload)
and how its pixels must compare: "exact" (lossless: the same RGBA pixels, of the first
frame, cut to crop when given), "close" (JPEG: a small mean difference), "scaled16" (16-bit
grey reduced to 8 bits, a colour key turned into alpha)."""
import json
import sys

from PIL import Image


def rgba(im):
    return list(im.convert("RGBA").getdata())


def check(c):
    out = Image.open(c["output"])
    if out.format != c["format"] or list(out.size) != [c["width"], c["height"]]:
        return f"Pillow sees {out.format} {out.size[0]}x{out.size[1]}"
    if getattr(out, "n_frames", 1) != 1:
        return "more than one frame"
    if out.info.get("progressive") or out.info.get("progression") or out.info.get("interlace"):
        return "progressive or interlaced"
    src = Image.open(c["source"])
    src.seek(0)
    how = c["compare"]
    if how == "exact":
        if "crop" in c:
            src = src.convert("RGBA").crop(tuple(c["crop"]))
        if rgba(src) != rgba(out):
            return "pixels differ from the source's"
    elif how == "close":
        a, b = list(src.convert("RGB").getdata()), list(out.convert("RGB").getdata())
        diff = sum(abs(x - y) for p, q in zip(a, b) for x, y in zip(p, q)) / (3 * len(a))
        if diff > 4:
            return f"mean difference {diff:.2f} from the source"
    elif how == "scaled16":
        key = src.info.get("transparency")
        want = [((v * 255 + 32767) // 65535, 0 if v == c.get("key") else 255) for v in src.getdata()]
        got = list(out.convert("LA").getdata())
        if len(got) != len(want) or any(abs(g[0] - w[0]) > 1 or g[1] != w[1] for g, w in zip(got, want)):
            return f"pixels differ from the scaled source's (key {key})"
    return None


def main():
    with open(sys.argv[1]) as f:
        checks = json.load(f)
    failed = False
    for c in checks:
        try:
            why = check(c)
        except Exception as e:  # an unreadable output is a failure like any other
            why = f"{type(e).__name__}: {e}"
        if why:
            failed = True
            print(f"FAIL {c['output']}: {why}")
        else:
            print(f"ok {c['output']}")
    sys.exit(1 if failed else 0)


main()
