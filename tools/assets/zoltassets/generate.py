"""Writes the asset tree and its manifest.

Layout of the output folder: "ext/..." holds the files at their places on the "/ext" volume
(copy it onto a medium's "/ext" volume as it stands); "manifest.json" lists every file with its
firmware path, kind, size, SHA-256 and format details. A file is rewritten only when its bytes
change, and files that an earlier run wrote but that are no longer in the table are removed, so
a second run changes nothing.
"""

import hashlib
import json
import os

from . import table

MANIFEST = "manifest.json"
MANIFEST_VERSION = 1


def local_path(out_dir, path):
    assert path.startswith("/ext/"), path
    return os.path.join(out_dir, *path.lstrip("/").split("/"))


def _write_if_changed(dst, data):
    try:
        with open(dst, "rb") as f:
            if f.read() == data:
                return False
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    tmp = dst + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, dst)
    return True


def build_manifest(ca_bundle=table.SYSTEM_CA_BUNDLE):
    """Builds every asset in memory: returns (manifest, {path: bytes})."""
    entries = []
    blobs = {}
    for path, build in table.builders(ca_bundle).items():
        out = build()
        entry = {
            "path": path,
            "size": len(out.data),
            "sha256": hashlib.sha256(out.data).hexdigest(),
            "reader": table.reader_of(path),
        }
        entry.update(out.meta)
        entries.append(entry)
        blobs[path] = out.data
    manifest = {"version": MANIFEST_VERSION, "assets": entries}
    return manifest, blobs


def _previous_paths(out_dir):
    try:
        with open(os.path.join(out_dir, MANIFEST)) as f:
            return [a["path"] for a in json.load(f)["assets"]]
    except (FileNotFoundError, ValueError, KeyError, TypeError):
        return []


def generate(out_dir, ca_bundle=table.SYSTEM_CA_BUNDLE):
    """Writes the tree into out_dir; returns (manifest, list of paths written)."""
    manifest, blobs = build_manifest(ca_bundle)
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for path, data in blobs.items():
        if _write_if_changed(local_path(out_dir, path), data):
            written.append(path)
    for old in _previous_paths(out_dir):
        if old not in blobs and old.startswith("/ext/"):
            dst = local_path(out_dir, old)
            if os.path.isfile(dst):
                os.remove(dst)
                written.append(old)
    text = json.dumps(manifest, indent=1, sort_keys=True) + "\n"
    _write_if_changed(os.path.join(out_dir, MANIFEST), text.encode())
    return manifest, written


def readme_table(manifest):
    """The asset table of the README, in Markdown."""
    lines = [
        "| path | format | size (bytes) | read by |",
        "|---|---|---|---|",
    ]
    for a in manifest["assets"]:
        kind = a["kind"]
        if kind == "anim":
            fmt = "anim %dx%d, %d frames, %d fps, %s" % (
                a["width"], a["height"], a["frames"], a["fps"],
                "RGB888" if a["bytes_per_pixel"] == 3 else "L8")
        elif kind == "image":
            fmt = "LVGL image %dx%d %s" % (a["width"], a["height"], a["color_format"])
        elif kind == "sound":
            fmt = "raw s16le mono 44.1 kHz, %d ms" % round(a["samples"] * 1000 / a["sample_rate"])
        elif kind == "lottie":
            fmt = "Lottie %dx%d, %d frames, slot %s" % (
                a["width"], a["height"], a["frames"], ", ".join(a["slots"]))
        elif kind == "pem":
            fmt = "PEM CA bundle (system)"
        else:
            fmt = a.get("mime", kind)
        size = "varies" if kind == "pem" else str(a["size"])
        lines.append("| `%s` | %s | %s | %s |" % (a["path"], fmt, size, a["reader"]))
    return "\n".join(lines) + "\n"
