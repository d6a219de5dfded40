"""Lottie animations: a row of dots that ripple as a wave, on the 72 x 16 front display.

The dots' layer position is bound to the slot "wave_offset" (default [0, 0]), so overriding the
slot with a static position [0, dy] moves the whole wave down by dy pixels.
"""

import json
import math

from . import formats
from .raster import hsv

WIDTH, HEIGHT, FPS, FRAMES = 72, 16, 30, 60
SLOT = "wave_offset"


def _static(v):
    return {"a": 0, "k": v}


def _dot(i, n):
    x = 4 + i * (WIDTH - 8) / (n - 1)
    keys = []
    step = 5
    for t in range(0, FRAMES + 1, step):
        y = HEIGHT / 2 + 4 * math.sin(2 * math.pi * t / FRAMES - i * 0.7)
        key = {"t": t, "s": [round(x, 3), round(y, 3)]}
        if t < FRAMES:
            key["o"] = {"x": 0.333, "y": 0.333}
            key["i"] = {"x": 0.667, "y": 0.667}
        keys.append(key)
    r, g, b = hsv(0.5 + 0.35 * i / (n - 1), 0.8, 1.0)
    return {
        "ty": "gr",
        "nm": f"dot {i}",
        "it": [
            {"ty": "el", "nm": "circle", "d": 1, "p": {"a": 1, "k": keys}, "s": _static([5, 5])},
            {
                "ty": "fl",
                "nm": "fill",
                "c": _static([round(r / 255, 4), round(g / 255, 4), round(b / 255, 4), 1]),
                "o": _static(100),
                "r": 1,
            },
            {
                "ty": "tr",
                "nm": "transform",
                "p": _static([0, 0]),
                "a": _static([0, 0]),
                "s": _static([100, 100]),
                "r": _static(0),
                "o": _static(100),
            },
        ],
    }


def wave():
    n = 9
    doc = {
        "v": "5.7.4",
        "nm": "wave",
        "fr": FPS,
        "ip": 0,
        "op": FRAMES,
        "w": WIDTH,
        "h": HEIGHT,
        "ddd": 0,
        "assets": [],
        "slots": {SLOT: {"p": _static([0, 0])}},
        "layers": [
            {
                "ddd": 0,
                "ind": 1,
                "ty": 4,
                "nm": "dots",
                "sr": 1,
                "ks": {
                    "o": _static(100),
                    "r": _static(0),
                    "p": {"a": 0, "k": [0, 0], "sid": SLOT},
                    "a": _static([0, 0]),
                    "s": _static([100, 100]),
                },
                "ao": 0,
                "shapes": [_dot(i, n) for i in range(n)],
                "ip": 0,
                "op": FRAMES,
                "st": 0,
                "bm": 0,
            }
        ],
    }
    data = json.dumps(doc, separators=(",", ":")).encode() + b"\n"
    return formats.Output(
        data, kind="lottie", width=WIDTH, height=HEIGHT, frames=FRAMES, fps=FPS, slots=[SLOT]
    )


def builders():
    return {"/ext/apps_assets/lottie_player/wave.json": wave}
