"""Byte formats of the asset files: frame animations, LVGL images and raw sounds."""

import struct

ANIM_MAGIC = 105
ANIM_FORMAT_VERSION = 0
ANIM_HEADER_SIZE = 28
ANIM_MAX_FPS = 100

# LVGL 9 image file: a 12-byte header (magic, colour format, flags, width, height, stride,
# reserved) followed by the pixel rows. Only the formats the GUI renders are written.
LV_IMAGE_MAGIC = 0x19
LV_IMAGE_HEADER_SIZE = 12
LV_CF = {"L8": 0x06, "RGB888": 0x0F, "ARGB8888": 0x10}
LV_CF_BYTES = {"L8": 1, "RGB888": 3, "ARGB8888": 4}

SAMPLE_RATE = 44100


class Output:
    """The bytes of one asset and what the manifest says about it."""

    def __init__(self, data, **meta):
        self.data = data
        self.meta = meta


def anim(frames, fps, grey=False):
    """A .anim file from canvases of one size: header of seven little-endian words, then the
    raw frames, rows top to bottom (3 bytes b, g, r per pixel, or 1 grey byte)."""
    if not frames:
        raise ValueError("an animation needs frames")
    if not 0 <= fps <= ANIM_MAX_FPS:
        raise ValueError(f"fps {fps} out of range")
    w, h = frames[0].width, frames[0].height
    bpp = 1 if grey else 3
    out = bytearray(
        struct.pack("<7I", ANIM_MAGIC, ANIM_FORMAT_VERSION, fps, bpp, w, h, len(frames))
    )
    for f in frames:
        if (f.width, f.height) != (w, h):
            raise ValueError("frames differ in size")
        out += f.grey() if grey else f.bgr()
    return Output(
        bytes(out),
        kind="anim",
        width=w,
        height=h,
        frames=len(frames),
        fps=fps,
        bytes_per_pixel=bpp,
    )


def lv_image(canvas, cf):
    """An LVGL binary image in the colour format cf ("L8", "RGB888" or "ARGB8888")."""
    bpp = LV_CF_BYTES[cf]
    stride = canvas.width * bpp
    header = struct.pack(
        "<BBHHHHH", LV_IMAGE_MAGIC, LV_CF[cf], 0, canvas.width, canvas.height, stride, 0
    )
    pixels = {"L8": canvas.grey, "RGB888": canvas.bgr, "ARGB8888": canvas.bgra}[cf]()
    return Output(
        header + pixels,
        kind="image",
        width=canvas.width,
        height=canvas.height,
        color_format=cf,
        stride=stride,
    )


def sound(samples):
    """Raw signed 16-bit little-endian mono samples, no header."""
    clipped = [max(-32768, min(32767, int(s))) for s in samples]
    return Output(
        struct.pack(f"<{len(clipped)}h", *clipped),
        kind="sound",
        sample_rate=SAMPLE_RATE,
        samples=len(clipped),
    )
