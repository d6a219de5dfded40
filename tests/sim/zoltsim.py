"""Shared helpers of the simulator tests: start a simulator over a data folder, talk to its
control interface, wait for log lines, take settled captures and read them.

Extend this module rather than copying its parts into a test; keep every wait bounded.
"""

import os
import random
import sys
import subprocess
import tempfile
import threading
import time
import unittest

SIM = os.environ.get("ZOLT_SIM", "zolt-sim")

# Sanitizer builds run several times slower than the plain one; their test presets say how much
# (ZOLT_TEST_SLOWDOWN) and every real-time bound of these helpers stretches by it.
SLOWDOWN = max(1.0, float(os.environ.get("ZOLT_TEST_SLOWDOWN") or 1))

# The first line of every report the sanitizers write to the simulator's stderr.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "ERROR: ThreadSanitizer", "runtime error: ")


def limit(seconds):
    """A real-time bound of `seconds` on the plain build, stretched for slower builds."""
    return seconds * SLOWDOWN


def ctl(data, *words, timeout=60):
    """One control command: (exit status, stdout, stderr) of the client."""
    r = subprocess.run([SIM, "--ctl", "--data", data, *words], capture_output=True, text=True,
                       timeout=limit(timeout))
    return r.returncode, r.stdout.strip(), r.stderr.strip()


def png_image(path):
    """A capture as a PIL image in RGB (the back display's greys come out as r = g = b)."""
    from PIL import Image
    with Image.open(path) as im:
        return im.convert("RGB").copy()


# The back controller's grey-scale pulses for levels 1 to 15 as the firmware programs them, out
# of 63 clocks; level 0 is never lit.
BACK_GREY_TABLE = (0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31,
                   0x38, 0x3F)


def back_glass_grey(level, contrast):
    """The grey of the back glass's light for a 4-bit level: its pulse at the contrast's segment
    current ((contrast + 1) / 256 of full scale), through the sRGB curve."""
    y = (BACK_GREY_TABLE[level - 1] if level else 0) / 63 * (contrast + 1) / 256
    v = 12.92 * y if y <= 0.0031308 else 1.055 * y ** (1 / 2.4) - 0.055
    return int(v * 255 + 0.5)


def back_views(sim, attempts=20):
    """(levels, glass, contrast) of one still picture of the back: its plain capture and its
    glass capture as greyscale PIL images, and the contrast the glass was taken at (from the
    file's text)."""
    from PIL import Image
    path = os.path.join(sim.tmpdir(), "back-glass.png")
    for _ in range(attempts):
        levels = sim.capture("back")
        sim.ok("capture", "back", "--glass", path)
        with Image.open(path) as im:
            glass, contrast = im.convert("L").copy(), int(im.info["Contrast"])
        if sim.capture("back").tobytes() == levels.tobytes():
            return levels.convert("L"), glass, contrast
        time.sleep(0.05)
    raise AssertionError("the back display did not hold still")


def glass_of(levels, contrast):
    """The glass capture's bytes that the plain capture `levels` gives at `contrast`."""
    return bytes(back_glass_grey(v // 17, contrast) for v in levels.getdata())


# What the simulator writes as the chip resets, after everything of the run before.
RESTART_LINE = "zolt-sim: system reset ("


class Simulator:
    """A simulator process over its own data folder (a new one unless `data` is given), the
    mode switch at power-on at `switch` if given (else where the folder left it: Zolt).

    The simulator's log (stderr) is collected line by line in `lines`."""

    def __init__(self, *options, data=None, wait_started=True, env=None, timeout=30, prefix=(),
                 cwd=None, switch=None):
        self.tmp = None
        if data is None:
            self.tmp = tempfile.TemporaryDirectory()
            data = self.tmp.name
        self.data = data
        if switch:
            # Where the mode switch rests at power-on (the board model keeps it in the folder).
            with open(os.path.join(data, "coproc_input.txt"), "w") as f:
                f.write(switch + "\n")
        self.options = options
        self.lines = []
        self._lock = threading.Lock()
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # A value of None drops the variable (for example DISPLAY for a run without a display).
        full_env = {k: v for k, v in full_env.items() if v is not None}
        # `prefix` runs the simulator through another command (for example `ip netns exec NS`).
        self.proc = subprocess.Popen([*prefix, SIM, "--data", self.data, *options],
                                     stderr=subprocess.PIPE,
                                     text=True, env=full_env, cwd=cwd)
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
        deadline = time.time() + limit(timeout)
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
        deadline = time.time() + limit(timeout)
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

    def reset(self, timeout=30):
        """`chip reset`: the process starts again over the same data folder. Returns the log
        mark of the restart: the lines from there on are the new run's. (A mark taken before
        the reset is not that: lines the old run wrote may still be on their way to the
        reader.)"""
        mark = self.mark()
        self.ctl("chip", "reset")  # the simulator restarts under the command: no answer
        self.wait_line(RESTART_LINE, timeout=timeout, start=mark)
        with self._lock:
            mark = next(i for i in range(mark, len(self.lines)) if RESTART_LINE in self.lines[i])
        self.wait_line("Startup complete", timeout=timeout, start=mark)
        # The control socket is the simulator process's own, not the device's: the new process
        # binds it anew, so asking until it answers waits for that process and hides no fault
        # of the device.
        deadline = time.time() + limit(timeout)
        while ctl(self.data, "time")[0] != 0:
            if time.time() > deadline:
                raise AssertionError("no control socket after the reset")
            time.sleep(0.05)
        return mark

    def advance(self, ms, step=100):
        """Moves manual time by `ms` in steps of `step`: the co-processor link runs in real
        time, and one long step would outrun its answers. Returns the tick reached."""
        tick = None
        while ms > 0:
            n = min(step, ms)
            tick = int(self.ok("time", "advance", str(n)).split()[-1])
            ms -= n
        return tick

    def advance_until(self, text, start=0, step=100, limit=20000):
        """Moves manual time until a log line holds `text` (at most `limit` ms); returns it."""
        moved = 0
        while moved < limit:
            with self._lock:
                for line in self.lines[start:]:
                    if text in line:
                        return line
            self.advance(step)
            moved += step
        return self.wait_line(text, timeout=5, start=start)

    def advance_to(self, tick, step=100):
        """Moves manual time up to the absolute `tick`."""
        now = int(self.ok("time").split()[-1])
        if tick > now:
            self.advance(tick - now, step)

    def capture(self, display, *flags, name=None):
        """A capture of `display` ("front" or "back") as a PIL image."""
        path = os.path.join(self.tmpdir(), name or ("%s.png" % display))
        self.ok("capture", display, *flags, path)
        return png_image(path)

    def settled_capture(self, display, *flags, timeout=10):
        """A capture once two in a row agree: the display models follow the fine clock, so a
        picture drawn after `time advance` reaches them a moment later."""
        deadline = time.time() + limit(timeout)
        last = self.capture(display, *flags)
        while time.time() < deadline:
            time.sleep(0.05)
            now = self.capture(display, *flags)
            if now.tobytes() == last.tobytes():
                return now
            last = now
        raise AssertionError("the %s display did not settle" % display)

    def capture_showing(self, display, shown, *flags, timeout=10):
        """The settled capture once `shown(image)` holds, or the last one after the bound. In
        manual time nothing the firmware drew changes while a test waits, but on a loaded host
        the frame drawn at this tick reaches the display model later than two agreeing captures
        50 ms apart can tell: a test that knows what the frame must hold waits for it."""
        deadline = time.time() + limit(timeout)
        while True:
            image = self.settled_capture(display, *flags, timeout=timeout)
            if shown(image) or time.time() > deadline:
                return image
            time.sleep(0.05)

    def tmpdir(self):
        if not hasattr(self, "_captures"):
            self._captures = tempfile.TemporaryDirectory()
        return self._captures.name

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=limit(timeout))

    def first_sanitizer_report(self):
        """The first sanitizer report in the log so far, from its first line on, or None."""
        text = self.stderr()
        starts = [at for at in (text.find(marker) for marker in SANITIZER_REPORTS) if at >= 0]
        if not starts:
            return None
        return text[text.rfind("\n", 0, min(starts)) + 1:][:4000]

    def close(self):
        """Stops the simulator and fails if a sanitizer reported a fault while it ran (most
        tests end it by a kill, so nothing else would show a report that did not stop it)."""
        ended_by_itself = self.proc.poll() is not None
        if not ended_by_itself:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        if ended_by_itself and self.proc.returncode != 0:
            # Shown for the diagnosis of a test that lost its simulator; a test that meant the
            # exit checked it already.
            sys.stderr.write("simulator had ended with status %d; its last lines:\n%s\n"
                             % (self.proc.returncode, "".join(self.lines[-25:])))
        report = self.first_sanitizer_report()
        if hasattr(self, "_captures"):
            self._captures.cleanup()
        if self.tmp is not None:
            self.tmp.cleanup()
        if report:
            raise AssertionError("sanitizer report from the simulator:\n" + report)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.close()
        except AssertionError:
            # A failure already on its way is the one reported.
            if exc[0] is None:
                raise


class SimulatorCase(unittest.TestCase):
    """Cases that share one simulator: setUpClass starts it with the class's `OPTIONS` and
    `SIMULATOR` keywords and calls `prepare()`, which sets up what the cases need; a failing
    `prepare` stops the simulator again. tearDownClass stops it."""
    OPTIONS = ()
    SIMULATOR = {}

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(*cls.OPTIONS, **cls.SIMULATOR)
        try:
            cls.prepare()
        except BaseException:
            cls.sim.close()
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()


def http_request(port, method, path, body=None, timeout=60):
    """(status, body bytes) of one request to the forwarded `port` (`body` bytes or JSON)."""
    import json
    import urllib.error
    import urllib.request
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def listening_ports(sim):
    """The TCP ports the device's network stack listens on (`net listening`)."""
    return [int(p) for p in sim.ok("net", "listening").split()[1:] if p.isdigit()]


def wait_api(sim, port, timeout=60):
    """Waits until the device's web server listens (the simulator's start ends before it does),
    then asks GET /api/version once on the forwarded `port`: it must answer 200."""
    import urllib.request
    if not wait_for(lambda: 80 in listening_ports(sim), timeout=timeout):
        raise AssertionError("the web server does not listen: " + sim.ok("net", "listening"))
    with urllib.request.urlopen("http://127.0.0.1:%d/api/version" % port,
                                timeout=limit(30)) as r:
        if r.status != 200:
            raise AssertionError("GET /api/version answered %d" % r.status)


def usbhost_status(sim):
    """The USB host's state (`usbhost`) as a dict of its key=value words."""
    out = sim.ok("usbhost")
    return dict(word.split("=", 1) for word in out.split()[1:] if "=" in word)


def usb_forward_port(sim, device_port, timeout=30):
    """The loopback port the slirp backend forwards to `device_port` (waits for the lease)."""
    deadline = time.time() + limit(timeout)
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


def log_tick(line):
    """The tick a log line was written at (its first word)."""
    return int(line.split()[0])


def zolt_settings(mode="interval", time=20, work_time=20, rest_time=5, cycle_count=3,
                  enable_autostart=False, enable_demo_mode=False):
    """The focus timer's settings file as the application writes it."""
    import json
    return json.dumps({"version": 0, "timer": {
        "mode": mode, "time": time, "work_time": work_time, "rest_time": rest_time,
        "cycle_count": cycle_count, "enable_autostart": enable_autostart,
        "enable_demo_mode": enable_demo_mode}}, indent="\t")


ZOLT_SETTINGS = "ext/apps_data/zolt/settings.json"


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
        # Glyph cells hold ink only and glyphs stand apart: no ink touches the cell's sides,
        # top or bottom (so a small glyph does not read as part of a longer stroke or an icon).
        for r in range(g.height):
            if (gx - 1, gy + r) in lit or (gx + g.width, gy + r) in lit:
                return False
        for c in range(g.width):
            if (gx + c, gy - 1) in lit or (gx + c, gy + g.height) in lit:
                return False
        for r in range(g.height):
            for c in range(g.width):
                x, y = gx + c, gy + r
                if left <= x < right and top <= y < bottom:
                    if ((x, y) in lit) != (g.rows[r][c] == "#"):
                        return False
                elif g.rows[r][c] == "#":
                    return False
        return True

    # `mark_base` is the base line a mark gave while no letter or digit has set one: later marks
    # try it first, so ">_<" reads its bar at the marks' base line, not as a dash above it.
    text, base, mark_base, pen, x = "", None, None, None, left
    while x < right:
        column = [y for y in range(top, bottom) if (x, y) in lit]
        if not column:
            x += 1
            continue
        found = None
        # The base line is set by a letter or digit where one matches: a dash or a dot can
        # match within an icon's thick strokes.
        if base is not None:
            passes = ((False, base),)
        elif mark_base is not None:
            passes = ((True, None), (False, mark_base), (False, None))
        else:
            passes = ((True, None), (False, None))
        for letters_only, line in passes:
            for g in candidates:
                if letters_only and not g.char.isalnum():
                    continue
                gx = x - g.first
                # The cell's top row: its bottom sits ofs_y above the base line.
                tops = (range(top - g.height, bottom) if line is None
                        else [line - g.ofs_y - g.height])
                for gy in tops:
                    if matches(g, gx, gy):
                        found = (g, gx, gy)
                        break
                if found:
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
        if base is not None or g.char.isalnum():
            # Only a letter or digit sets the base line: a mark before the first one (an arrow
            # of another face beside the text) may sit at another height.
            base = gy + g.height + g.ofs_y
        elif mark_base is None:
            mark_base = gy + g.height + g.ofs_y
        start = gx - g.ofs_x
        if pen is not None and space and start - pen >= space.adv:
            text += " " * ((start - pen) // space.adv)
        text += g.char
        pen = start + g.adv
        x = gx + g.last + 1
    return _disambiguate(text, font)


def _twins(font):
    """The font's glyphs that look alike (the same ink at the same place): char -> the set."""
    if not hasattr(font, "twins"):
        groups = {}
        for c, g in font.glyphs.items():
            if g.lit:
                groups.setdefault((tuple(g.rows), g.ofs_x, g.ofs_y, g.adv), []).append(c)
        font.twins = {c: group for group in groups.values() if len(group) > 1 for c in group}
    return font.twins


def _disambiguate(text, font):
    """Glyphs that look alike (a pixel font's "I" and "l", "0" and "O") read as the one that fits
    the word around them: a digit among digits, a letter of the neighbours' case, a capital
    where the text begins with a word; a twin after one told apart goes by that one."""
    twins = _twins(font)
    if not twins or not any(c in twins for c in text):
        return text
    out = list(text)
    told = set()
    for i, c in enumerate(text):
        if c not in twins:
            continue
        neighbours = [out[j] for j in (i - 1, i + 1)
                      if 0 <= j < len(text) and (text[j] not in twins or j in told)
                      and text[j] not in " ?"]
        pick = None
        if i == 0 and neighbours and neighbours[0].isalpha():
            pick = next((t for t in twins[c] if t.isupper()), None)
        for n in neighbours if pick is None else ():
            if n.isdigit():
                pick = next((t for t in twins[c] if t.isdigit()), None)
            elif n.islower():
                pick = next((t for t in twins[c] if t.islower()), None)
            elif n.isupper():
                pick = next((t for t in twins[c] if t.isupper()), None)
            if pick:
                break
        if pick:
            out[i] = pick
            told.add(i)
    return "".join(out)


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


# ---- the shell on TCP port 23 ---------------------------------------------------------------

SHELL_PROMPT = b"\r\n>: "


# The loopback forwards open their connection to the device from the client's own port, and on
# loopback the host hands its ports out again within seconds. A port whose last connection the
# device closed first is still in the device's TIME_WAIT (two minutes), and lwIP answers a new
# SYN there with nothing that opens the connection: it would stall until then. So the clients
# of one test process take their ports in turn from a range of their own, below the host's
# ephemeral ports, and one comes round again only after thousands of connections. Python's
# own clients (http.client, urllib, the shell client) get them through socket.create_connection
# below; curl gets one through `run_curl` (its --local-port). Test processes running at once
# share the range: a port another one holds is skipped, and the next is taken from a fresh
# place in the range, since a process whose turn has caught up with another's would otherwise
# walk along that one's trail of ports still in their TIME_WAIT.
_CLIENT_PORTS = (20000, 30000)
_next_client_port = [random.randrange(*_CLIENT_PORTS)]
_client_port_lock = threading.Lock()


def _take_client_port(after_taken=False):
    with _client_port_lock:
        low, high = _CLIENT_PORTS
        local = random.randrange(low, high) if after_taken else _next_client_port[0]
        _next_client_port[0] = low + (local + 1 - low) % (high - low)
        return local


def connect_from_fresh_port(host, port, timeout):
    """A TCP connection to host:port from a local port this process has not used lately."""
    import socket
    taken = False
    for _ in range(_CLIENT_PORTS[1] - _CLIENT_PORTS[0]):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if timeout is not None:
            sock.settimeout(timeout)
        try:
            sock.bind(("127.0.0.1", _take_client_port(taken)))
        except OSError:
            # Taken by another process on this host: another one. The bind is local and sends
            # nothing, so the device has not been asked anything yet and no fault of it hides.
            sock.close()
            taken = True
            continue
        try:
            sock.connect((host, port))
        except BaseException:
            sock.close()
            raise
        return sock
    return _host_create_connection((host, port), timeout)


# curl's exit status when it cannot bind its local port.
CURL_BIND_FAILED = 45


def run_curl(args, check=True, **kwargs):
    """subprocess.run of a curl command line (args[0] is "curl") from a local port of the range
    above; a port taken meanwhile by another process is given up for the next."""
    taken = False
    for _ in range(100):
        r = subprocess.run([args[0], "--local-port", str(_take_client_port(taken)), *args[1:]],
                           **kwargs)
        # Only curl's own failure to bind its local port is run again: it comes before any
        # packet leaves, so the device was not asked and no fault of it hides.
        if r.returncode != CURL_BIND_FAILED:
            break
        taken = True
    if check and r.returncode != 0:
        raise subprocess.CalledProcessError(r.returncode, r.args, r.stdout, r.stderr)
    return r


def _install_fresh_port_connections():
    import socket
    host_create_connection = socket.create_connection

    def create_connection(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None,
                          **kwargs):
        host, port = address[0], address[1]
        if source_address is None and not kwargs and host in ("127.0.0.1", "localhost"):
            return connect_from_fresh_port(
                "127.0.0.1", port, None if timeout is socket._GLOBAL_DEFAULT_TIMEOUT else timeout)
        return host_create_connection(address, timeout, source_address, **kwargs)

    socket.create_connection = create_connection
    return host_create_connection


_host_create_connection = _install_fresh_port_connections()


class ShellClient:
    """A raw TCP client of the device's shell (through a loopback forward to port 23): every
    wait is bounded, and what arrived is kept in `received`."""

    def __init__(self, port, host="127.0.0.1", timeout=30, wait_prompt=True):
        import socket
        self.sock = socket.create_connection((host, port), timeout=limit(timeout))
        self.received = b""
        self.closed = False
        if wait_prompt:
            self.banner = self.read_until(SHELL_PROMPT, timeout=timeout)

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def _recv(self, deadline):
        import socket
        self.sock.settimeout(max(0.01, min(0.5, deadline - time.time())))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.received += data
        return True

    def read_until(self, suffix, timeout=30):
        """Everything up to and including the first `suffix`; the rest stays for later."""
        deadline = time.time() + limit(timeout)
        while suffix not in self.received:
            if time.time() >= deadline or not self._recv(deadline):
                if suffix in self.received:
                    break
                raise AssertionError("no %r in %r" % (suffix, self.received[-400:]))
        at = self.received.index(suffix) + len(suffix)
        out, self.received = self.received[:at], self.received[at:]
        return out

    def read_until_closed(self, timeout=30):
        deadline = time.time() + limit(timeout)
        while not self.closed:
            if time.time() >= deadline:
                raise AssertionError("not closed: %r" % self.received[-400:])
            self._recv(deadline)
        out, self.received = self.received, b""
        return out

    def run(self, line, timeout=30):
        """Sends a command line with a carriage return; answers its output before the prompt
        (without the echoed line)."""
        self.send(line + "\r")
        out = self.read_until(SHELL_PROMPT, timeout=timeout)
        head = (line + "\r\n").encode()
        if not out.startswith(head):
            raise AssertionError("echo %r missing in %r" % (head, out))
        return out[len(head):-len(SHELL_PROMPT)]

    def hang_up(self, timeout=30):
        """Closes the sending side and waits for the device's close: its slot is free then."""
        import socket
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.read_until_closed(timeout=timeout)
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

# ---- the simulator window under a headless X server ------------------------------------------

class Xvfb:
    """A headless X server on a free display number (Xvfb picks it and tells it on a pipe); its
    environment for a simulator in `env`. `close()` ends it (after the simulators on it)."""

    def __init__(self, width=1280, height=1024, timeout=30):
        import shutil
        if not shutil.which("Xvfb"):
            raise FileNotFoundError("Xvfb")
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.time() + limit(timeout)
        try:
            import select
            while not number.endswith(b"\n") and time.time() < deadline:
                ready, _, _ = select.select([read_fd], [], [], 0.5)
                if ready:
                    chunk = os.read(read_fd, 16)
                    if not chunk:
                        break
                    number += chunk
                elif self.proc.poll() is not None:
                    break
        finally:
            os.close(read_fd)
        if not number.strip().isdigit():
            self.close()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.strip().decode()
        self.env = {"DISPLAY": self.display, "WAYLAND_DISPLAY": None}

    def run(self, *command, timeout=30):
        """A command on this display (xdotool, xwd); its stdout as bytes."""
        r = subprocess.run(list(command), capture_output=True, timeout=timeout,
                           env={**os.environ, "DISPLAY": self.display})
        if r.returncode != 0:
            raise AssertionError("%s -> %d %s" % (" ".join(command), r.returncode, r.stderr))
        return r.stdout

    def window(self, name, timeout=30):
        """The id of the first window called `name` once it is mapped."""
        deadline = time.time() + limit(timeout)
        while time.time() < deadline:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               capture_output=True, text=True, timeout=timeout,
                               env={**os.environ, "DISPLAY": self.display})
            if r.returncode == 0 and r.stdout.split():
                return r.stdout.split()[0]
            time.sleep(0.1)
        raise AssertionError("no window %r on %s" % (name, self.display))

    def screenshot(self, window):
        """What the X server shows of `window` (xwd), as a PIL image."""
        return xwd_image(self.run("xwd", "-id", str(window), "-silent"))

    def close_window(self, window):
        """Asks the window to close as a window manager's close button does."""
        from Xlib import X, display, protocol
        d = display.Display(self.display)
        try:
            w = d.create_resource_object("window", int(window))
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            w.send_event(protocol.event.ClientMessage(
                window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
            d.flush()
        finally:
            d.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def xwd_image(data):
    """An X window dump (xwd's format, 24-bit colour in 32-bit pixels) as a PIL image in RGB."""
    import struct
    from PIL import Image
    f = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format = f[0], f[1], f[2]
    width, height, byte_order, bits_per_pixel, bytes_per_line = f[4], f[5], f[7], f[11], f[12]
    masks, colours = f[14:17], f[19]
    if version != 7 or pixmap_format != 2 or bits_per_pixel != 32 or \
            masks != (0xFF0000, 0xFF00, 0xFF):
        raise ValueError("an X window dump this reader does not know")
    start = header_size + 12 * colours
    raw = data[start:start + bytes_per_line * height]
    mode = "BGRX" if byte_order == 0 else "XRGB"
    return Image.frombuffer("RGB", (width, height), raw, "raw", mode, bytes_per_line, 1).copy()

# ---- reaching applications as a user does ---------------------------------------------------

def wait_for(predicate, timeout=30, step=0.05):
    """The predicate's first true value within `timeout` seconds, else its last value."""
    deadline = time.time() + limit(timeout)
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def wait_until(check, timeout=60, what="condition"):
    """The check's first true value within `timeout` seconds, else a failure naming `what` (a
    function giving the name is asked only then)."""
    value = wait_for(check, timeout)
    if not value:
        raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
    return value


def changed_capture(sim, display, before, timeout=30):
    """The display's settled capture once it differs from `before` (a PIL image)."""
    deadline = time.time() + limit(timeout)
    while time.time() < deadline:
        now = sim.settled_capture(display)
        if now.tobytes() != before.tobytes():
            return now
        time.sleep(0.05)
    raise AssertionError("the %s display did not change" % display)


def input_events(sim):
    """The input service's events since the last `input clear`: (key, type) pairs."""
    out = sim.ok("input")[3:]
    return [] if out == "none" else [tuple(e.split()[:2]) for e in out.split(", ")]


def press_until(sim, words, done, tries=3, timeout=15, restarts=False):
    """A press of `words` ("key", name, "short" or "long"), then `done()` within `timeout`. The
    control holds the key in real time, and a simulator starved of processor time can read a
    short press as a long one (or the other way round). The input service's own events tell
    which it read: only a press read as the other kind is made again, and a press read as
    meant that has no effect fails, so a lost press or a missed effect is never pressed away.
    Encoder steps ("encoder", "+1") are no key presses and cannot turn long: one step, and its
    effect must follow. A press whose effect `restarts` the device (its control is away a
    moment, the events with it) is judged by its effect first, by the events only without it."""
    if words[0] != "key":
        sim.ok(*words)
        if not wait_for(done, timeout=timeout):
            raise AssertionError("%s had no effect" % " ".join(words))
        return
    key = "InputKey" + words[1].capitalize()
    meant = "InputTypeShort" if words[2] == "short" else "InputTypeLong"
    for _ in range(tries):
        sim.ok("input", "clear")
        sim.ok(*words)
        if restarts and wait_for(done, timeout=timeout):
            return
        wait_for(lambda: (key, "InputTypeRelease") in input_events(sim), timeout=timeout)
        seen = input_events(sim)
        if (key, "InputTypeRelease") not in seen:
            raise AssertionError("%s: no release of %s among %s" % (" ".join(words), key, seen))
        if (key, meant) in seen:
            if wait_for(done, timeout=timeout):
                return
            raise AssertionError("%s had no effect (events %s)" % (" ".join(words), seen))
    raise AssertionError("%s was never read as %s: %s" % (" ".join(words), meant, seen))


# The diagnostic table's rows, in order: open_debug_app(sim, DEBUG_APPS.index(name), name).
DEBUG_APPS = ["About", "Clock", "Power", "AnimationPlayer", "Lottie Player", "HTTPS Test", "Sound",
              "Input Test", "Gui Test", "LightSensorTest", "FrontDisplayTest", "BackDisplayTest",
              "StorageBenchmark", "Ble PER Test", "WiFi PER Test", "WiFi Adaptive Test", "Dummy"]


def focused_debug_row(sim):
    """The focused row of the Settings debug list plus one (the back display writes the names
    in upper case, the focused row dark on light), or None."""
    image = sim.settled_capture("back")
    width, height = image.size
    texts = [read_text(image, "cubic_12", (0, top, width, min(height, top + 14)),
                       dark_on_light=True) for top in range(0, height - 6, 3)]
    found = [i for i, n in enumerate(DEBUG_APPS) if any(n.upper() in t for t in texts)]
    # The longest match wins ("PLAYER" rows share words).
    if not found:
        return None
    return max(found, key=lambda i: len(DEBUG_APPS[i])) + 1


def open_debug_app(sim, row, name):
    """Starts row `row` of the diagnostic table (named `name`) as the owner does: switch to
    Settings, Ok on its title card, "Debug apps" in its menu, then the row. Real time only;
    Settings must be on its title card already or start now."""
    sim.ok("switch", "settings")
    title = wait_for(lambda: "SETTINGS" in read_text(sim.settled_capture("back"), "ark_regular_20"))
    if not title:
        raise AssertionError("no SETTINGS title card on the back display")
    steps = [("key", "ok", "short"), ("encoder", "+2"), ("key", "ok", "short")]
    for step in steps:
        before = sim.settled_capture("back")
        if step[0] == "encoder":
            # Encoder steps are no key presses: they cannot turn long.
            sim.ok(*step)
            changed_capture(sim, "back", before)
        else:
            press_until(sim, step,
                        lambda: sim.settled_capture("back").tobytes() != before.tobytes())
    # Then to the row, a few steps at a time, and the focused row read back and mended, as the
    # owner would: the input service folds encoder steps that arrive before its thread runs into
    # one (its event bits are set, not counted), which a starved simulator makes likely. Each
    # move must change the list, so a wheel the device ignores still fails.
    for at in range(0, row, 3):
        before = sim.settled_capture("back")
        sim.ok("encoder", "+%d" % min(3, row - at))
        changed_capture(sim, "back", before)
    for _ in range(20):
        at = wait_for(lambda: focused_debug_row(sim), timeout=10)
        if at is None:
            raise AssertionError("no focused row in the debug list")
        if at - 1 == row:
            break
        move = max(-3, min(3, row - (at - 1)))
        before = sim.settled_capture("back")
        sim.ok("encoder", "%+d" % move)
        changed_capture(sim, "back", before)
    else:
        raise AssertionError("row %d not reached" % row)
    mark = sim.mark()
    press_until(sim, ("key", "ok", "short"),
                lambda: sim.has_line("[Loader] \x1b[0mStarting %s" % name, mark))
