"""The status lights end to end: a command through the status lights service and the intercom
reaches the co-processor simulator as it was given."""

import time
import unittest

from zoltsim import Simulator, limit


class LightsTest(unittest.TestCase):
    def test_commands_reach_the_coprocessor(self):
        with Simulator() as sim:
            # The desktop starts the focus timer, which sends lights of its own: end it first
            # and count from what it sent.
            sim.wait_line("[Loader] \x1b[0mStarting Zolt", timeout=30)
            mark = sim.mark()
            sim.ok("switch", "off")
            sim.wait_line("[Loader] \x1b[0mApplication stopped", timeout=30, start=mark)
            # Its last command may still be on its way: count once the number rests.
            sent, since = None, time.time()
            deadline = since + limit(10)
            while time.time() < deadline and time.time() - since < 0.5:
                words = sim.ok("lights").split()
                now = int(words[-1]) if words[-1].isdigit() else 0
                if now != sent:
                    sent, since = now, time.time()
                time.sleep(0.05)
            # The service has taken all it was sent: the first command goes through at once.
            self.assertEqual(sim.ok("lights", "send", "fade", "ff0000"), "OK queued")
            cases = [
                (None, "fade r 255 g 0 b 0 count %d" % (sent + 1)),
                (("static", "0A80fe"), "static_color r 10 g 128 b 254 count %d" % (sent + 2)),
                (("rainbow", "000001"), "rainbow_gradient r 0 g 0 b 1 count %d" % (sent + 3)),
                (("off", "000000"), "off r 0 g 0 b 0 count %d" % (sent + 4)),
            ]
            for words, answer in cases:
                if words:
                    self.assertEqual(sim.ok("lights", "send", *words), "OK queued")
                deadline = time.time() + limit(10)
                while sim.ok("lights") != "OK " + answer and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(sim.ok("lights"), "OK " + answer)
            for bad in (["send", "blink", "ff0000"], ["send", "fade", "ff00"],
                        ["send", "fade", "gg0000"], ["send", "fade"], ["send", "fade", "+f0000"]):
                self.assertEqual(sim.ctl("lights", *bad)[0], 1, bad)
            self.assertEqual(sim.ok("lights"), "OK off r 0 g 0 b 0 count %d" % (sent + 4))


if __name__ == "__main__":
    unittest.main()
