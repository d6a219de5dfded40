"""The supervisor as the owner meets it, on manual time: full-screen warnings on both displays for
a missing, critical or low battery, a damaged medium and a given-up co-processor link, the
power-off countdown, and formatting on OK followed by a reboot. Each case is read from captures
of both displays and from the log."""

import os
import tempfile
import time
import unittest

from zoltsim import Simulator, read_lines

# The back display's status column (x 148 to 159) is another service's; warnings cover all of it
# but a dark screen is judged left of it.
BACK_MAIN_WIDTH = 148
SIM_EXIT_POWER_OFF = 83
# The back's greys from which a pixel counts as drawn (a tenth of white shines through a box).
BACK_INK = 0x40


def advance(sim, ms, step=100):
    while ms > 0:
        n = min(step, ms)
        sim.ok("time", "advance", str(n))
        ms -= n


def advance_until(sim, text, start, limit_ms, step=100):
    """Moves time until a log line holding `text` (after mark `start`) shows; returns the line."""
    spent = 0
    while not sim.has_line(text, start):
        if spent >= limit_ms:
            raise AssertionError("no %r within %d ms:\n%s" % (text, limit_ms, sim.stderr()))
        sim.ok("time", "advance", str(step))
        spent += step
    return sim.wait_line(text, start=start)


def restart(sim):
    """A simulated reset: the process starts again over the same data folder."""
    mark = sim.mark()
    sim.ctl("chip", "reset")  # the simulator restarts under the command: no answer
    sim.wait_line("Startup complete", timeout=30, start=mark)
    # The simulator process's own control socket comes back with the new process (see
    # Simulator.reset): asking until it answers waits for the process, not for the device.
    deadline = time.time() + 30
    while sim.ctl("time")[0] != 0:
        if time.time() > deadline:
            raise AssertionError("no control socket after the reset")
        time.sleep(0.05)
    return mark


def pictures(sim, render_ms=50):
    """Both displays once the picture has settled: the front's lit LEDs as a mask (its
    brightness follows the room's light) and the back's greys."""
    if render_ms:
        advance(sim, render_ms, step=render_ms)
    front = sim.settled_capture("front", "--raw")
    back = sim.settled_capture("back")
    # A warning's box is 90 % black: what lies beneath shines through at a tenth of its light
    # and does not count. On the front a LED counts when it has half the brightest one's light.
    levels = [max(front.getpixel((x, y))) for y in range(front.size[1])
              for x in range(front.size[0])]
    ink = max(1, max(levels) // 2)
    mask = bytes(1 if level >= ink else 0 for level in levels)
    return (mask, bytes(b if b >= BACK_INK else 0 for b in back.tobytes()))


def texts(picture):
    """The lines a picture shows: (front, back). The front's lit LEDs count as ink whatever
    their brightness; its lines are wider than the matrix, so they come clipped at both ends
    (read_text marks the cut glyphs "?"). The back reads whole lines, the status column's
    icons shining through the warning's box too faintly to count."""
    front = [[(255,) * 3 if picture[0][y * 72 + x] else (0,) * 3 for x in range(72)]
             for y in range(16)]
    data = picture[1]
    back = [[tuple(data[3 * (160 * y + x):3 * (160 * y + x) + 3]) for x in range(160)]
            for y in range(80)]
    return read_lines(front, "tiny5_8"), read_lines(back, "cubic_12")


def main_area(picture):
    """The back's greys left of the status column."""
    data = picture[1]
    return b"".join(data[3 * 160 * y:3 * (160 * y + BACK_MAIN_WIDTH)] for y in range(80))


def settled(sim, picture, done, limit_ms, step_ms):
    """The first picture for which `done` holds, moving time `step_ms` at a time for at most
    `limit_ms`; the last one taken when it never does."""
    spent = 0
    while not done(picture) and spent < limit_ms:
        advance(sim, step_ms)
        spent += step_ms
        picture = pictures(sim)
    return picture


class SupervisorTest(unittest.TestCase):
    def start(self):
        # The switch rests at Apps, whose menu comes to rest: a warning is what differs from the
        # menu's own picture, and a warning gone gives that picture back.
        sim = Simulator("--manual-time", switch="apps")
        self.addCleanup(sim.close)
        advance_until(sim, "[Supervisor]", 0, 20000, step=500)
        self.rest = self.at_rest(sim)
        return sim

    def at_rest(self, sim, limit_ms=10000):
        """The menu's picture once two in a row, half a second apart, are the same."""
        last = pictures(sim)
        spent = 0
        while spent < limit_ms:
            advance(sim, 500)
            spent += 500
            picture = pictures(sim)
            if picture[0] == last[0] and main_area(picture) == main_area(last):
                return picture
            last = picture
        raise AssertionError("the apps menu does not come to rest")

    def front_shows(self, picture):
        return picture[0] != self.rest[0]

    def back_shows(self, picture):
        return main_area(picture) != main_area(self.rest)

    def assert_warning(self, sim, picture, settle_ms=2000):
        """Answers the picture that shows the warning: a warning just received may take a few
        GUI passes to reach both displays on a loaded machine."""
        picture = settled(sim, picture, lambda p: self.front_shows(p) and self.back_shows(p),
                          settle_ms, 100)
        self.assertTrue(self.front_shows(picture), "the front shows no warning")
        self.assertTrue(self.back_shows(picture), "the back shows no warning")
        return picture

    def assert_clear(self, sim, picture, settle_ms=10000):
        # A warning gone may leave the desktop's cover passing over the front, or the menu not
        # yet drawn after a restart: the picture gets time to settle.
        picture = settled(sim, picture,
                          lambda p: not self.front_shows(p) and not self.back_shows(p),
                          settle_ms, 500)
        self.assertFalse(self.front_shows(picture), "the front still shows something")
        self.assertFalse(self.back_shows(picture), "the back still shows something")

    def test_no_battery_over_a_damaged_table_then_format_on_ok_and_reboot(self):
        sim = self.start()
        sim.ok("usb", "on")
        sim.ok("sd_card", "damage", "table")
        sim.ok("battery", "absent")
        mark = restart(sim)
        advance_until(sim, "No partitions found", mark, 20000, step=500)
        advance(sim, 500)
        no_battery = pictures(sim)
        # Without a battery the front matrix stays unpowered: the back carries the warning.
        self.assertTrue(self.back_shows(no_battery))
        self.assertEqual(texts(no_battery)[1],
                         ["Battery not present", "Please connect battery", ">_<"])

        # The battery warning offers no OK action and takes every key.
        mark = sim.mark()
        sim.ok("key", "ok", "short")
        advance(sim, 500)
        self.assertFalse(sim.has_line("OK pressed event received", mark))
        self.assertEqual(pictures(sim), no_battery)

        sim.ok("battery", "present")
        advance_until(sim, "Battery present event received", mark, 5000)
        advance(sim, 500)
        # The front matrix stays off until a start finds the battery: the back shows it.
        no_partitions = pictures(sim)
        self.assertTrue(self.back_shows(no_partitions))
        self.assertEqual(texts(no_partitions)[1],
                         ["Incorrect partitions", "Press OK to format", "Device will reboot"])

        mark = sim.mark()
        sim.ok("key", "ok", "press")
        advance_until(sim, "OK pressed event received", mark, 2000, step=10)
        sim.wait_line("Filesystem was successfully created", start=mark)
        # The reboot waits 100 ms of kernel time: the message is on screen meanwhile.
        creating = pictures(sim)
        self.assertTrue(self.back_shows(creating))
        self.assertEqual(texts(creating)[1], ["Creating filesystem...", "Please wait"])
        self.assertTrue(sim.has_line("Creating filesystem...", mark))
        sim.wait_line("Rebooting...", start=mark)
        sim.ctl("time", "advance", "200")
        sim.wait_line("Startup complete", timeout=30, start=mark)
        deadline = time.time() + 30
        # The simulator process's control socket after its restart (see restart()).
        while sim.ctl("time")[0] != 0 and time.time() < deadline:
            time.sleep(0.05)
        advance_until(sim, "All partitions are OK", mark, 20000, step=500)
        advance(sim, 500)
        self.assert_clear(sim, pictures(sim))

    def test_a_card_missing_at_power_on_is_held_across_restarts_until_cleared(self):
        sim = self.start()
        sim.ok("usb", "on")
        self.assertEqual(sim.ok("sd_card", "fault", "missing", "hold"),
                         "OK missing (held across restarts)")
        for _ in range(2):
            mark = restart(sim)
            self.assertTrue(sim.has_line("card fault missing held from the last run", mark))
            advance_until(sim, "No partitions found", mark, 20000, step=500)
            self.assertTrue(sim.has_line("SD card init failed", mark))
            self.assertIn("fault missing", sim.ok("sd_card"))
            advance(sim, 500)
            self.assertEqual(texts(pictures(sim))[1],
                             ["Incorrect partitions", "Press OK to format", "Device will reboot"])

        # Cleared: the next power-on finds the card again.
        sim.ok("sd_card", "fault", "none")
        mark = restart(sim)
        advance_until(sim, "All partitions are OK", mark, 20000, step=500)
        self.assertFalse(sim.has_line("held from the last run", mark))

    def test_an_emmc_that_never_answers_is_tried_as_an_sd_card_and_the_warning_shows(self):
        sim = self.start()
        sim.ok("usb", "on")
        sim.ok("sd_card", "fault", "no-emmc", "hold")
        mark = restart(sim)
        advance_until(sim, "No partitions found", mark, 20000, step=500)
        self.assertTrue(sim.has_line("MMC init failed, trying SD card", mark))
        self.assertTrue(sim.has_line("SD card init failed", mark))
        advance(sim, 500)
        self.assertEqual(texts(pictures(sim))[1],
                         ["Incorrect partitions", "Press OK to format", "Device will reboot"])

    def test_an_sd_card_silent_on_cmd8_still_comes_up_with_its_volumes(self):
        # An SD version 2 card in the slot: without an answer to CMD8 the driver takes it for a
        # version 1.x card, and the card's capacity bit still makes it high capacity.
        with tempfile.TemporaryDirectory(prefix="zolt-sd2-") as data:
            with open(os.path.join(data, "sd_card.conf"), "w") as f:
                f.write("type = sd\nblocks = 15269888\n")
            sim = Simulator("--manual-time", data=data, switch="apps")
            self.addCleanup(sim.close)
            advance_until(sim, "All partitions are OK", 0, 20000, step=500)
            sim.ok("sd_card", "fault", "no-cmd8", "hold")
            mark = restart(sim)
            advance_until(sim, "[Supervisor]", mark, 20000, step=500)
            self.assertTrue(sim.has_line("MMC init failed, trying SD card", mark))
            self.assertTrue(sim.has_line("All partitions are OK", mark))
            self.assertFalse(sim.has_line("SD card init failed", mark))
            self.assertIn("sd 15269888 blocks, state transfer, fault no-cmd8", sim.ok("sd_card"))
            sim.close()

    def test_a_damaged_backup_partition_formats_only_the_backup(self):
        sim = self.start()
        sim.ok("usb", "on")
        with open(os.path.join(sim.data, "ext", "keep.txt"), "w") as f:
            f.write("kept")
        with open(os.path.join(sim.data, "bkp", "old.txt"), "w") as f:
            f.write("gone")
        sim.ok("sd_card", "damage", "bkp")
        mark = restart(sim)
        advance_until(sim, "Backup partition not found", mark, 20000, step=500)
        advance(sim, 500)
        warning = pictures(sim)
        warning = self.assert_warning(sim, warning)
        front, back = texts(warning)
        self.assertEqual(back, ["Backup partition corrupted", "Press OK to format",
                                "Device will reboot"])
        self.assertEqual(len(front), 2, front)
        self.assertIn("ckup corrupte", front[0])
        self.assertIn("ss OK to for", front[1])
        mark = sim.mark()
        sim.ok("key", "ok", "press")
        advance_until(sim, "Formatting backup partition...", mark, 2000, step=10)
        sim.wait_line("Backup partition formatted successfully", start=mark)
        sim.wait_line("Rebooting...", start=mark)
        sim.ctl("time", "advance", "200")
        sim.wait_line("Startup complete", timeout=30, start=mark)
        deadline = time.time() + 30
        # The simulator process's control socket after its restart (see restart()).
        while sim.ctl("time")[0] != 0 and time.time() < deadline:
            time.sleep(0.05)
        advance_until(sim, "All partitions are OK", mark, 20000, step=500)
        self.assertFalse(sim.has_line("Formatting external", mark))
        with open(os.path.join(sim.data, "ext", "keep.txt")) as f:
            self.assertEqual(f.read(), "kept")
        self.assertFalse(os.path.exists(os.path.join(sim.data, "bkp", "old.txt")))

    def critical(self, sim):
        sim.ok("usb", "off")
        mark = sim.mark()
        sim.ok("battery", "level", "2")
        advance_until(sim, "Battery critical warning received", mark, 20000, step=10)

    def test_critical_battery_counts_down_and_powers_off(self):
        sim = self.start()
        self.critical(sim)
        first = pictures(sim)
        first = self.assert_warning(sim, first)
        self.assertEqual(texts(first)[1],
                         ["Battery critical", "Please connect charger", "Power off in 30 sec."])
        # 30 ticks of a second: the labels say 29 ... 1 after the first 29, then 0 and off.
        for tick in range(1, 30):
            sim.ok("time", "advance", "950")
            advance(sim, 50)
            back = read_lines(sim.settled_capture("back"), "cubic_12")
            self.assertEqual(back[2:], ["Power off in %d sec." % (30 - tick)], tick)
            if tick % 10 == 9:  # the front too, now and then (a few frames while it scans)
                want = "off in %d s" % (30 - tick)
                front = texts(settled(sim, pictures(sim, render_ms=0),
                                      lambda p: want in (texts(p)[0] or [""])[-1], 200, 20))[0]
                self.assertIn(want, (front or [""])[-1], front)
        self.assertIsNone(sim.proc.poll())
        sim.ctl("time", "advance", "1000")
        self.assertEqual(sim.wait_exit(timeout=20), SIM_EXIT_POWER_OFF)

    def test_a_refused_power_off_shows_zero_seconds_and_the_device_stays_on(self):
        sim = self.start()
        self.critical(sim)
        self.assert_warning(sim, pictures(sim))
        advance(sim, 29000, step=1000)
        self.assertEqual(read_lines(sim.settled_capture("back"), "cubic_12")[2:],
                         ["Power off in 1 sec."])
        # USB power a moment before the last tick: the battery is still critical when it
        # comes, so the power-off is refused and the label rests at 0.
        mark = sim.mark()
        sim.ok("usb", "on")
        advance_until(sim, "Power off failed", mark, 3000, step=100)
        self.assertTrue(sim.has_line("Battery critical timeout reached", mark))
        advance(sim, 50)
        self.assertEqual(read_lines(sim.settled_capture("back"), "cubic_12")[2:],
                         ["Power off in 0 sec."])
        self.assertIsNone(sim.proc.poll(), "the device powered off on USB power")

    def test_usb_power_ends_the_countdown_once_the_battery_leaves_critical(self):
        sim = self.start()
        self.critical(sim)
        advance(sim, 5000, step=1000)
        mark = sim.mark()
        sim.ok("usb", "on")
        advance_until(sim, "Clearing battery critical warning", mark, 24000, step=1000)
        # Past the 30 s the countdown had: no power-off.
        advance(sim, 30000, step=5000)
        self.assertIsNone(sim.proc.poll(), "the device powered off")
        self.assertFalse(sim.has_line("Battery critical timeout reached"))

    def test_low_battery_warning_goes_by_itself_after_five_seconds(self):
        sim = self.start()
        sim.ok("usb", "off")
        mark = sim.mark()
        # 13 %: about 3185 mV on the cell's curve, between the low and the critical threshold.
        sim.ok("battery", "level", "13")
        advance_until(sim, "Battery low warning received", mark, 20000, step=50)
        low = self.assert_warning(sim, pictures(sim))
        self.assertEqual(texts(low), (["Battery low"], ["Battery low"]))
        advance(sim, 4800)
        self.assert_warning(sim, pictures(sim))
        advance(sim, 200)
        sim.wait_line("Clearing battery low warning", start=mark)
        self.assert_clear(sim, pictures(sim))

    def link_fault(self, sim):
        mark = sim.mark()
        sim.ok("link", "silent", "on")
        sim.ok("link", "sync")
        advance_until(sim, "Intercom error received: Externally requested sync failed", mark,
                      5000, step=50)
        advance(sim, 200)

    def test_a_given_up_link_shows_its_warning_with_the_link_s_text(self):
        sim = self.start()
        advance(sim, 500)
        self.assert_clear(sim, pictures(sim))
        self.link_fault(sim)
        link = pictures(sim)
        link = self.assert_warning(sim, link)
        front, back = texts(link)
        self.assertEqual(front[0], "Intercom error")
        self.assertIn("pdate firmwar", front[1])
        self.assertEqual(back[:2], ["Intercom error", "Please update firmware"])
        # The link's own text in quotes, wider than the display.
        self.assertIn("requested sync", back[2])
        # Repeated every 5 s by the link, the same warning.
        advance(sim, 5000)
        self.assertEqual(pictures(sim), link)

    def test_a_storage_warning_stays_in_front_of_a_link_error(self):
        sim = self.start()
        sim.ok("usb", "on")
        sim.ok("sd_card", "damage", "ext")
        mark = restart(sim)
        advance_until(sim, "External partition not found", mark, 20000, step=500)
        advance(sim, 500)
        storage = pictures(sim)
        storage = self.assert_warning(sim, storage)
        self.assertEqual(texts(storage)[1],
                         ["Main partition corrupted", "Press OK to format", "Device will reboot"])
        self.link_fault(sim)
        self.assertEqual(pictures(sim), storage)


if __name__ == "__main__":
    unittest.main()
