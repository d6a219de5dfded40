"""Readers of the asset formats, written apart from the generator so the tests check its output
against the formats rather than against itself."""

import json
import os
import re
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.environ.get("ZOLT_SOURCE_DIR", os.path.dirname(os.path.dirname(TOOL_DIR)))

if TOOL_DIR not in sys.path:
    sys.path.insert(0, TOOL_DIR)

SIZE_IN_NAME = re.compile(r"_(\d+)x(\d+)\.[a-z]+$")


def size_in_name(path):
    m = SIZE_IN_NAME.search(path)
    return (int(m.group(1)), int(m.group(2))) if m else None


def parse_anim(data):
    if len(data) < 28:
        raise ValueError("short header")
    names = ("magic", "format_version", "fps", "bytes_per_pixel", "width", "height", "frame_count")
    h = dict(zip(names, struct.unpack_from("<IIIIIII", data, 0)))
    if h["magic"] != 105:
        raise ValueError("magic %d" % h["magic"])
    if h["format_version"] != 0:
        raise ValueError("version %d" % h["format_version"])
    if h["fps"] > 100:
        raise ValueError("fps %d" % h["fps"])
    if h["bytes_per_pixel"] not in (1, 3):
        raise ValueError("bpp %d" % h["bytes_per_pixel"])
    h["frame_size"] = h["width"] * h["height"] * h["bytes_per_pixel"]
    expected = 28 + h["frame_count"] * h["frame_size"]
    if len(data) != expected:
        raise ValueError("size %d, expected %d" % (len(data), expected))
    return h


def anim_frame(data, h, k):
    """Frame k as rows of (r, g, b) tuples."""
    off = 28 + k * h["frame_size"]
    raw = data[off : off + h["frame_size"]]
    bpp = h["bytes_per_pixel"]
    rows = []
    for y in range(h["height"]):
        row = []
        for x in range(h["width"]):
            i = (y * h["width"] + x) * bpp
            if bpp == 3:
                b, g, r = raw[i : i + 3]
                row.append((r, g, b))
            else:
                row.append((raw[i],) * 3)
        rows.append(row)
    return rows


# LVGL 9 binary image: magic 0x19, colour format, 16-bit flags, width, height, stride, reserved.
LV_FORMATS = {0x06: ("L8", 1), 0x0F: ("RGB888", 3), 0x10: ("ARGB8888", 4)}


def parse_lv_image(data):
    if len(data) < 12:
        raise ValueError("short header")
    magic, cf, flags, w, h, stride, reserved = struct.unpack_from("<BBHHHHH", data, 0)
    if magic != 0x19:
        raise ValueError("magic 0x%02x" % magic)
    if cf not in LV_FORMATS:
        raise ValueError("colour format 0x%02x" % cf)
    name, bpp = LV_FORMATS[cf]
    if stride < w * bpp:
        raise ValueError("stride %d below a row" % stride)
    if len(data) != 12 + stride * h:
        raise ValueError("size %d, expected %d" % (len(data), 12 + stride * h))
    return {"cf": name, "flags": flags, "width": w, "height": h, "stride": stride, "bpp": bpp,
            "reserved": reserved}


def lv_pixels(data, info):
    """Every pixel as (r, g, b, a)."""
    out = []
    for y in range(info["height"]):
        base = 12 + y * info["stride"]
        for x in range(info["width"]):
            p = base + x * info["bpp"]
            if info["cf"] == "ARGB8888":
                b, g, r, a = data[p : p + 4]
            elif info["cf"] == "RGB888":
                b, g, r = data[p : p + 3]
                a = 255
            else:
                r = g = b = data[p]
                a = 255
            out.append((r, g, b, a))
    return out


_generated = None


def assets_dir():
    """The built asset tree (ZOLT_ASSETS_DIR), or one generated for this test run."""
    global _generated
    d = os.environ.get("ZOLT_ASSETS_DIR")
    if d and os.path.isfile(os.path.join(d, "manifest.json")):
        return d
    if _generated is None:
        from zoltassets import generate

        _generated = tempfile.TemporaryDirectory(prefix="zolt-assets-")
        generate.generate(_generated.name)
    return _generated.name


def load_manifest(d):
    with open(os.path.join(d, "manifest.json")) as f:
        return json.load(f)


def local(d, path):
    return os.path.join(d, *path.lstrip("/").split("/"))
