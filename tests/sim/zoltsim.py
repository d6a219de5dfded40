"""Shared helpers of the simulator tests: start a simulator over a data folder, talk to its
control interface, wait for log lines, take settled captures and read them.

Extend this module rather than copying its parts into a test; keep every wait bounded.
"""

import os
import subprocess
import tempfile
import threading
import time

SIM = os.environ.get("ZOLT_SIM", "zolt-sim")


def ctl(data, *words, timeout=60):
    """One control command: (exit status, stdout, stderr) of the client."""
    r = subprocess.run([SIM, "--ctl", "--data", data, *words], capture_output=True, text=True,
                       timeout=timeout)
    return r.returncode, r.stdout.strip(), r.stderr.strip()


def png_image(path):
    """A capture as a PIL image in RGB (the back display's greys come out as r = g = b)."""
    from PIL import Image
    with Image.open(path) as im:
        return im.convert("RGB").copy()


class Simulator:
    """A simulator process over its own data folder (a new one unless `data` is given).

    The simulator's log (stderr) is collected line by line in `lines`."""

    def __init__(self, *options, data=None, wait_started=True, env=None, timeout=30, prefix=()):
        self.tmp = None
        if data is None:
            self.tmp = tempfile.TemporaryDirectory()
            data = self.tmp.name
        self.data = data
        self.options = options
        self.lines = []
        self._lock = threading.Lock()
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # `prefix` runs the simulator through another command (for example `ip netns exec NS`).
        self.proc = subprocess.Popen([*prefix, SIM, "--data", self.data, *options],
                                     stderr=subprocess.PIPE,
                                     text=True, env=full_env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait_started:
            try:
                self.wait_started(timeout)
            except BaseException:
                # A start that fails still stops the process (it would keep the test's pipes open).
                self.close()
                raise

    def wait_started(self, timeout=30):
        # A new device resets itself once during its first bring-up: wait for the firmware to
        # have started for good, not only for the control socket.
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.has_line("Startup complete") and ctl(self.data, "time")[0] == 0:
                return
            if self.proc.poll() is not None:
                raise AssertionError("simulator ended: " + self.stderr())
            time.sleep(0.05)
        raise AssertionError("simulator did not start: " + self.stderr())

    def _read(self):
        for line in self.proc.stderr:
            with self._lock:
                self.lines.append(line)

    def stderr(self):
        with self._lock:
            return "".join(self.lines)

    def has_line(self, text, start=0):
        with self._lock:
            return any(text in line for line in self.lines[start:])

    def mark(self):
        """The number of log lines so far: pass it to wait_line to look only at newer lines."""
        with self._lock:
            return len(self.lines)

    def wait_line(self, text, timeout=20, start=0):
        """Waits for a log line holding `text`; returns that line."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self._lock:
                for line in self.lines[start:]:
                    if text in line:
                        return line
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError("no line %r in:\n%s" % (text, self.stderr()))

    def ctl(self, *words, timeout=60):
        return ctl(self.data, *words, timeout=timeout)

    def ok(self, *words, timeout=60):
        """A command that must answer OK; returns its answer."""
        rc, out, err = ctl(self.data, *words, timeout=timeout)
        if rc != 0:
            raise AssertionError("%s -> %d %s %s" % (" ".join(words), rc, out, err))
        return out

    def capture(self, display, *flags, name=None):
        """A capture of `display` ("front" or "back") as a PIL image."""
        path = os.path.join(self.tmpdir(), name or ("%s.png" % display))
        self.ok("capture", display, *flags, path)
        return png_image(path)

    def settled_capture(self, display, *flags, timeout=10):
        """A capture once two in a row agree: the display models follow the fine clock, so a
        picture drawn after `time advance` reaches them a moment later."""
        deadline = time.time() + timeout
        last = self.capture(display, *flags)
        while time.time() < deadline:
            time.sleep(0.05)
            now = self.capture(display, *flags)
            if now.tobytes() == last.tobytes():
                return now
            last = now
        raise AssertionError("the %s display did not settle" % display)

    def tmpdir(self):
        if not hasattr(self, "_captures"):
            self._captures = tempfile.TemporaryDirectory()
        return self._captures.name

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        if hasattr(self, "_captures"):
            self._captures.cleanup()
        if self.tmp is not None:
            self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def usbhost_status(sim):
    """The USB host's state (`usbhost`) as a dict of its key=value words."""
    out = sim.ok("usbhost")
    return dict(word.split("=", 1) for word in out.split()[1:] if "=" in word)


def usb_forward_port(sim, device_port, timeout=30):
    """The loopback port the slirp backend forwards to `device_port` (waits for the lease)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        forwards = usbhost_status(sim).get("forwards", "none")
        for item in forwards.split(","):
            if item.endswith("->%d" % device_port):
                return int(item.split("->")[0].rsplit(":", 1)[1])
        time.sleep(0.05)
    raise AssertionError("no forward to device port %d: %s" % (device_port, sim.ok("usbhost")))


# ---- prepared data folders ------------------------------------------------------------------

BUILD = os.environ.get("ZOLT_BUILD") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(SIM)), "..", ".."))


def prepare_data(files, data=None):
    """A data folder holding `files` ({path under the data folder: text or bytes}), for example
    {"ext/apps_data/zolt/settings.json": "..."}; a new folder unless `data` is given. Pass it to
    Simulator(data=...); the caller removes it (or uses a TemporaryDirectory)."""
    if data is None:
        data = tempfile.mkdtemp(prefix="zoltsim-")
    for name, content in files.items():
        path = os.path.join(data, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
    return data


# ---- generated assets and captures ----------------------------------------------------------

def asset_path(volume_path):
    """The generated file of an asset named by its device path ("/ext/apps_assets/...")."""
    return os.path.join(BUILD, "assets", volume_path.lstrip("/"))


class Anim:
    """A .anim file: `fps`, `width`, `height`, `bytes_per_pixel` and `frames`, each frame a list
    of rows of (r, g, b) pixels (grey files give r = g = b)."""

    def __init__(self, path):
        import struct
        with open(path, "rb") as f:
            data = f.read()
        magic, version, self.fps, self.bytes_per_pixel, self.width, self.height, count = \
            struct.unpack_from("<7I", data)
        if magic != 105 or version != 0 or self.bytes_per_pixel not in (1, 3):
            raise ValueError("not a frame animation: %s" % path)
        size = self.width * self.height * self.bytes_per_pixel
        if len(data) != 28 + count * size:
            raise ValueError("%s: %d bytes for %d frames" % (path, len(data), count))
        self.frames = [_rows(data[28 + i * size:28 + (i + 1) * size], self.width, self.height,
                             self.bytes_per_pixel) for i in range(count)]


def _rows(raw, width, height, bpp):
    """Rows of (r, g, b) from b, g, r triples (or grey bytes)."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            i = (y * width + x) * bpp
            row.append((raw[i],) * 3 if bpp == 1 else (raw[i + 2], raw[i + 1], raw[i]))
        rows.append(row)
    return rows


def read_bin(path):
    """An LVGL binary image (L8, RGB888 or ARGB8888) as (width, height, rows of (r, g, b)); the
    alpha of ARGB8888 is dropped."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    magic, cf, _flags, width, height, stride, _ = struct.unpack_from("<BBHHHHH", data)
    bpp = {0x06: 1, 0x0F: 3, 0x10: 4}.get(cf)
    if magic != 0x19 or bpp is None or stride < width * bpp:
        raise ValueError("not an LVGL image this reader knows: %s" % path)
    rows = []
    for y in range(height):
        line = data[12 + y * stride:12 + y * stride + width * bpp]
        rows.append(_rows(line if bpp != 4 else bytes(
            b for i in range(width) for b in line[i * 4:i * 4 + 3]), width, 1,
            1 if bpp == 1 else 3)[0])
    return width, height, rows


def read_sound(path):
    """A .snd file or the audio capture: signed 16-bit little-endian mono samples."""
    import array
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    if array.array("h", [1]).tobytes() != b"\x01\x00":
        samples.byteswap()
    return samples


def audio_capture(data):
    """Every sample the speaker played since the simulator started on `data`."""
    return read_sound(os.path.join(data, "audio", "capture.raw"))


def image_rows(image):
    """A PIL image as rows of (r, g, b)."""
    width, height = image.size
    pixels = list(image.convert("RGB").getdata())
    return [pixels[y * width:(y + 1) * width] for y in range(height)]


# ---- reading text off a display -------------------------------------------------------------

class Glyph:
    def __init__(self, char, adv, width, height, ofs_x, ofs_y, rows):
        self.char, self.adv, self.width, self.height = char, adv, width, height
        self.ofs_x, self.ofs_y, self.rows = ofs_x, ofs_y, rows
        self.lit = sum(r.count("#") for r in rows)
        columns = [x for x in range(width) if any(r[x] == "#" for r in rows)]
        self.first = columns[0] if columns else None
        self.last = columns[-1] if columns else None


class Font:
    def __init__(self, name, line_height, base_line):
        self.name, self.line_height, self.base_line = name, line_height, base_line
        self.glyphs = {}


_fonts = None


def fonts(path=None):
    """The generated fonts' glyphs, from the dump the build writes (glyphs.txt)."""
    global _fonts
    if _fonts is None or path:
        table = {}
        font = None
        with open(path or os.path.join(BUILD, "glyphs.txt")) as f:
            for line in f:
                w = line.split()
                if w and w[0] == "font":
                    font = table[w[1]] = Font(w[1], int(w[3]), int(w[5]))
                elif w and w[0] == "glyph":
                    v = dict(zip(w[2::2], w[3::2]))
                    rows = v.get("rows", "").split(",") if int(v["h"]) else []
                    font.glyphs[chr(int(w[1]))] = Glyph(
                        chr(int(w[1])), int(v["adv"]), int(v["w"]), int(v["h"]), int(v["x"]),
                        int(v["y"]), rows)
        _fonts = table
    return _fonts


def read_text(image, font, box=None, dark_on_light=False, threshold=96, chars=None):
    """The text written in `font` (a name of lv_fonts.h without "lv_font_", or a Font) inside
    `box` (left, top, right, bottom; default the whole picture) of a capture (PIL image or rows).
    A pixel counts as ink when its brightest channel is above `threshold` (below it with
    `dark_on_light`). Each glyph must match its whole cell exactly, all glyphs on one base line;
    gaps of a space's advance or more read as spaces. Ink no glyph explains reads as "?"."""
    if isinstance(font, str):
        font = fonts()[font]
    rows = image if isinstance(image, list) else image_rows(image)
    height, width = len(rows), len(rows[0])
    left, top, right, bottom = box or (0, 0, width, height)

    def ink(x, y):
        v = max(rows[y][x])
        return (v < threshold) if dark_on_light else (v > threshold)

    lit = {(x, y) for y in range(top, bottom) for x in range(left, right) if ink(x, y)}
    candidates = sorted((g for c, g in font.glyphs.items() if g.lit and (chars is None or c in chars)),
                        key=lambda g: -g.lit)
    space = font.glyphs.get(" ")

    def matches(g, gx, gy):
        for r in range(g.height):
            for c in range(g.width):
                x, y = gx + c, gy + r
                if left <= x < right and top <= y < bottom:
                    if ((x, y) in lit) != (g.rows[r][c] == "#"):
                        return False
                elif g.rows[r][c] == "#":
                    return False
        return True

    text, base, pen, x = "", None, None, left
    while x < right:
        column = [y for y in range(top, bottom) if (x, y) in lit]
        if not column:
            x += 1
            continue
        found = None
        for g in candidates:
            gx = x - g.first
            # The cell's top row: its bottom sits ofs_y above the base line.
            tops = (range(top - g.height, bottom) if base is None
                    else [base - g.ofs_y - g.height])
            for gy in tops:
                if matches(g, gx, gy):
                    found = (g, gx, gy)
                    break
            if found:
                break
        if not found:
            text += "?"
            x += 1
            while x < right and any((x, y) in lit for y in range(top, bottom)):
                x += 1
            continue
        g, gx, gy = found
        base = gy + g.height + g.ofs_y
        start = gx - g.ofs_x
        if pen is not None and space and start - pen >= space.adv:
            text += " " * ((start - pen) // space.adv)
        text += g.char
        pen = start + g.adv
        x = gx + g.last + 1
    return text


def read_lines(image, font, box=None, threshold=96):
    """The lines of text in `font` (a name or a Font) inside `box` of a capture, top to bottom:
    runs of rows holding ink (brightest channel above `threshold`) that fit in one line's height
    are read together as one line with read_text (so "_" stays with its line)."""
    if isinstance(font, str):
        font = fonts()[font]
    rows = image if isinstance(image, list) else image_rows(image)
    left, top, right, bottom = box or (0, 0, len(rows[0]), len(rows))
    inked = {y for y in range(top, bottom)
             if any(max(rows[y][x]) > threshold for x in range(left, right))}
    bands, start = [], None
    for y in range(top, bottom + 1):
        if y in inked:
            start = y if start is None else start
        elif start is not None:
            if bands and y - bands[-1][0] <= font.line_height:
                bands[-1][1] = y
            else:
                bands.append([start, y])
            start = None
    return [read_text(rows, font, box=(left, a, right, b), threshold=threshold) for a, b in bands]


def frame_distances(image, frames):
    """Sum of absolute channel differences between an RGB capture and each frame, frames given
    as bytes of blue, green, red per pixel (the .anim and LVGL order)."""
    px = image.tobytes()
    out = []
    for frame in frames:
        err = 0
        for i in range(0, len(frame), 3):
            err += abs(px[i] - frame[i + 2]) + abs(px[i + 1] - frame[i + 1]) + abs(px[i + 2] - frame[i])
        out.append(err)
    return out


def matched_frame(image, frames):
    """The index of the frame a capture shows: the closest frame, when it is far closer than
    the frames are on the median (the display model's gamma keeps captures from matching
    exactly); None when no frame stands out."""
    d = frame_distances(image, frames)
    best = min(range(len(d)), key=lambda k: d[k])
    median = sorted(d)[len(d) // 2]
    return best if d[best] < 0.6 * median else None
