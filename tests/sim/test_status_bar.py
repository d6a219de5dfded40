"""The status bar as the owner sees it: the icon column at the right edge of the back display,
read off `capture back` and compared with a column built here from the layout's geometry, the
generated icon files and the small font's glyphs, while USB power, the volume and the battery
change through the control interface."""

import re
import time
import unittest

from zoltsim import Simulator, asset_path, fonts, read_bin, read_text

IMAGES = "/ext/apps_assets/status_bar/images/"
WIDTH, HEIGHT = 160, 80
COLUMN_X, COLUMN_WIDTH = 148, 12
FONT = "tiny5_8"  # the back theme's small font


def quantised(v):
    """The back panel's 16 greys as a capture shows them."""
    return (v >> 4) * 17


def centre(outer, inner):
    """LVGL centres at half the outer size less half the inner one, each halved on its own."""
    return outer // 2 - inner // 2


def icon(name):
    width, height, rows = read_bin(asset_path(IMAGES + name))
    # White or grey shapes on transparency (black): the grey is any channel.
    return width, height, [[max(px) for px in row] for row in rows]


class Column:
    """A picture of the whole back display holding only the column."""

    def __init__(self):
        self.px = [[0] * WIDTH for _ in range(HEIGHT)]

    def put(self, x, y, v, clip):
        if clip[0] <= x <= clip[2] and clip[1] <= y <= clip[3] and v:
            self.px[y][x] = v

    def image(self, picture, x, y, clip):
        width, height, rows = picture
        for r in range(height):
            for c in range(width):
                self.put(x + c, y + r, rows[r][c], clip)

    def text(self, text, x, y, clip):
        font = fonts()[FONT]
        for ch in text:
            g = font.glyphs[ch]
            top = y + (font.line_height - font.base_line) - g.height - g.ofs_y
            for r in range(g.height):
                for c in range(g.width):
                    if g.rows[r][c] == "#":
                        self.put(x + g.ofs_x + c, top + r, 255, clip)
            x += g.adv


def expected_column(sound_on, usb, label, charging):
    """The column by the layout's rules: 12 wide at the right edge, paddings top 2 and bottom 1,
    3 pixels between the icons; the battery gauge at the bottom, its outline over the label."""
    clip = (COLUMN_X, 0, COLUMN_X + COLUMN_WIDTH - 1, HEIGHT - 1)
    out = Column()
    y = 2
    rows = [icon("ble_6x8.bin"), icon("wifi_8x8.bin"),
            icon("sound_on_8x8.bin" if sound_on else "sound_off_8x8.bin")]
    if usb:
        rows.append(icon("usb_8x12.bin"))
    for picture in rows:
        out.image(picture, COLUMN_X + centre(COLUMN_WIDTH, picture[0]), y, clip)
        y += picture[1] + 3
    font = fonts()[FONT]
    battery = icon("battery_8x18.bin")
    label_width = sum(font.glyphs[ch].adv for ch in label) + 1  # left padding 1
    gauge_y = HEIGHT - 1 - (battery[1] + 1 + font.line_height)
    track = max(battery[0], label_width)
    track_x = COLUMN_X + centre(COLUMN_WIDTH, track)
    bx = track_x + centre(track, battery[0])
    out.image(battery, bx, gauge_y, clip)
    outline = (bx, gauge_y, bx + battery[0] - 1, gauge_y + battery[1] - 1)
    fx1, fx2 = bx + 2, bx + battery[0] - 3
    fy1, fy2 = gauge_y + 3, gauge_y + battery[1] - 3
    filled = (fy2 - fy1 + 1) * int(label) // 100
    for yy in range(fy2 - filled + 1, fy2 + 1):
        for xx in range(fx1, fx2 + 1):
            out.put(xx, yy, 255, outline)
    if charging:
        mark = icon("battery_charging_4x7.bin")
        out.image(mark, fx1 + centre(fx2 - fx1 + 1, mark[0]),
                  fy1 + centre(fy2 - fy1 + 1, mark[1]), outline)
    out.text(label, track_x + centre(track, label_width) + 1, gauge_y + battery[1] + 1, clip)
    return [[quantised(v) for v in row] for row in out.px]


def greys(image):
    return [[image.getpixel((x, y))[0] for x in range(WIDTH)] for y in range(HEIGHT)]


def column(px):
    """The status column's pixels only: the application at Status draws left of it."""
    return [row[COLUMN_X:] for row in px]


def art(px):
    return "\n".join("".join("." if v == 0 else "#" if v == 255 else "+"
                             for v in row[COLUMN_X - 4:]) for row in px)


class StatusBarTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(switch="status")
        self.addCleanup(self.sim.close)

    def label(self, px):
        """The gauge's number: the label sits on the column's last 8 rows."""
        rows = [[(v, v, v) for v in row] for row in px]
        return read_text(rows, FONT, box=(COLUMN_X, HEIGHT - 9, WIDTH, HEIGHT - 1), chars="0123456789")

    def wait_column(self, sound_on, usb, charging, timeout=30):
        """Polls captures until the column shows the state (the power service reads the charger
        once a second or so); answers the charge the label shows. Charges below 100 only: "100"
        is wider than the column and loses its last column of pixels."""
        deadline = time.time() + timeout
        while True:
            px = greys(self.sim.capture("back"))
            label = self.label(px)
            # The column starts with an empty gauge until the first battery state arrives:
            # only a charge near the model's counts.
            if re.fullmatch(r"\d{1,2}", label) and \
                    column(px) == column(expected_column(sound_on, usb, label, charging)) and \
                    abs(int(label) - self.percent()) <= 5:
                return int(label)
            if time.time() > deadline:
                want = expected_column(sound_on, usb, label if label.isdigit() else "0", charging)
                self.fail("the column shows (label %r):\n%s\nwanted:\n%s" % (label, art(px), art(want)))
            time.sleep(0.1)

    def percent(self):
        """The cell's charge as the battery model reports it."""
        return float(re.search(r"battery=present ([\d.]+)%", self.sim.ok("power")).group(1))

    def test_the_column_follows_usb_volume_and_battery(self):
        # The audio service registers after "Startup complete" and says so nowhere: the probe
        # answers "not running" until then, which is no refusal by the device.
        deadline = time.time() + 30
        while self.sim.ctl("audio", "volume")[0] != 0:
            self.assertLess(time.time(), deadline, "the audio service did not come up")
            time.sleep(0.1)
        self.sim.ok("usb", "off")
        self.sim.ok("audio", "volume", "1")
        charge = self.wait_column(sound_on=True, usb=False, charging=False)
        self.assertLessEqual(abs(charge - self.percent()), 5)

        # Plugged: the USB icon joins the column below the sound icon, the gauge stays at the
        # bottom and shows the charging mark.
        self.sim.ok("usb", "on")
        self.wait_column(sound_on=True, usb=True, charging=True)

        self.sim.ok("audio", "volume", "0")
        self.wait_column(sound_on=False, usb=True, charging=True)
        self.sim.ok("audio", "volume", "0.3")
        self.wait_column(sound_on=True, usb=True, charging=True)

        self.sim.ok("usb", "off")
        self.sim.ok("battery", "level", "40")
        deadline = time.time() + 60
        while True:
            charge = self.wait_column(sound_on=True, usb=False, charging=False)
            if abs(charge - 40) <= 5:
                break
            self.assertLess(time.time(), deadline, "the gauge stays at %d" % charge)
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
