"""The system and diagnostic applications started with arguments through the shell's
"loader open" (the only way to give one), checked on the front display and in the log."""

import time
import unittest

from zoltsim import ShellClient, Simulator, press_until, read_lines, usb_forward_port, wait_for

FRONT_TEXT = "tiny5_8"


class ShellStarts(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator("--no-default-forwards", "--forward", "0:23", switch="settings")
        self.addCleanup(self.sim.close)
        self.sim.wait_line("[Loader] \x1b[0mStarting Settings", timeout=60)
        self.port = usb_forward_port(self.sim, 23)

    def open(self, line, name):
        mark = self.sim.mark()
        with ShellClient(self.port) as shell:
            shell.run("loader open " + line)
        self.sim.wait_line("[Loader] \x1b[0mStarting %s" % name, timeout=30, start=mark)

    def front_shows(self, text):
        """Whether the front shows `text` (a long one wraps over two lines)."""
        return wait_for(lambda: text in " ".join(
            read_lines(self.sim.capture("front", "--raw"), FRONT_TEXT)))

    def ends_on_short_back(self):
        mark = self.sim.mark()
        press_until(self.sim, ("key", "back", "short"),
                    lambda: self.sim.has_line("App returned", mark))
        # The desktop starts the switch's application again before the next start.
        self.sim.wait_line("[Loader] \x1b[0mStarting Settings", timeout=30, start=mark)

    def test_an_unknown_application_shows_the_loader_s_message(self):
        self.open("Bogus", "Message")
        self.assertTrue(self.front_shows("Application"), "no message on the front display")
        self.ends_on_short_back()

    def test_message_with_and_without_a_text(self):
        self.open("Message Howdy", "Message")
        self.assertTrue(self.front_shows("Howdy"))
        self.ends_on_short_back()
        self.open("Message", "Message")
        self.assertTrue(self.front_shows("Hello There"))
        self.ends_on_short_back()

    def test_dummy_with_an_argument_stays_on_short_back(self):
        self.open("Dummy Howdy", "Dummy")
        self.assertTrue(self.front_shows("Howdy"))
        mark = self.sim.mark()
        for _ in range(2):
            self.sim.ok("key", "back", "short")
        time.sleep(2)
        self.assertFalse(self.sim.has_line("App returned", mark))
        self.assertTrue(self.front_shows("Howdy"))
        # The switch still replaces it.
        self.sim.ok("switch", "apps")
        self.sim.wait_line("App returned", timeout=30, start=mark)


if __name__ == "__main__":
    unittest.main()
