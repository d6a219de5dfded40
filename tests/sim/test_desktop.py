"""The desktop as a user meets it through the simulator: each switch position starts its
application once the switch rested, a start that fails is shown by the application "message",
and the loader ran the start hooks."""

import unittest

from zoltsim import Simulator


class DesktopThroughTheSimulator(unittest.TestCase):
    def advance_until_line(self, sim, text, start=0, step=100, limit=5000):
        for _ in range(limit // step):
            if sim.has_line(text, start):
                return
            sim.ok("time", "advance", str(step))
        sim.wait_line(text, timeout=5, start=start)

    def test_switch_moves_start_the_position_s_application(self):
        with Simulator("--manual-time", "--no-default-forwards") as sim:
            self.advance_until_line(sim, "[Loader] \x1b[0mAll start hooks returned")
            self.assertTrue(sim.has_line("[Loader] \x1b[0mExecuting system start hooks"))
            # The focus timer's position: the application, or the message of its failed start.
            self.advance_until_line(sim, "[Loader] \x1b[0mStarting ")
            if sim.has_line('Status [3]: Application "zolt" not found'):
                self.advance_until_line(sim, "[Loader] \x1b[0mStarting Message")

            for position, name in (("apps", "AppsMenu"), ("settings", "Settings"),
                                   ("off", "Software Power Off")):
                mark = sim.mark()
                sim.ok("switch", position)
                sim.ok("time", "advance", "200")
                # Nothing is replaced before the switch has rested for 300 ms.
                self.assertFalse(sim.has_line("[Loader] \x1b[0mStarting", mark))
                self.advance_until_line(sim, "[Loader] \x1b[0mStarting %s" % name, mark)


if __name__ == "__main__":
    unittest.main()
