"""The desktop as a user meets it through the simulator: the Zolt position starts the focus
timer; every other position's application is not installed, so its start fails, the desktop
says so and goes idle; and the loader ran the start hooks."""

import unittest

from zoltsim import Simulator


class DesktopThroughTheSimulator(unittest.TestCase):
    def advance_until_line(self, sim, text, start=0, step=100, limit=5000):
        for _ in range(limit // step):
            if sim.has_line(text, start):
                return
            sim.ok("time", "advance", str(step))
        sim.wait_line(text, timeout=5, start=start)

    def test_switch_moves_end_in_the_not_found_texts(self):
        with Simulator("--manual-time") as sim:
            # The Zolt position starts the focus timer, the one application installed.
            self.advance_until_line(sim, "[Loader] \x1b[0mStarting Zolt")
            self.assertTrue(sim.has_line("[Loader] \x1b[0mExecuting system start hooks"))
            self.assertTrue(sim.has_line("[Loader] \x1b[0mAll start hooks returned"))
            self.assertFalse(sim.has_line('Application "zolt" not found'))

            for position, appid in (("status", "custom"), ("apps", "apps_menu")):
                mark = sim.mark()
                sim.ok("switch", position)
                sim.ok("time", "advance", "200")
                # Nothing is replaced before the switch has rested for 300 ms.
                self.assertFalse(sim.has_line("Status [3]", mark))
                self.advance_until_line(sim, 'Application "%s" not found' % appid, mark)
                self.advance_until_line(
                    sim, 'Cannot show the start error: Application "message" not found', mark)


if __name__ == "__main__":
    unittest.main()
