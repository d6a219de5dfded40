"""Every screen of the gallery's walk (screens.py) shows each of its texts whole: none is cut by
its place or by its display, no word is broken across lines (except where the device is meant to
cut or scroll a text), and a front list opens with its focused row centred in its first picture.
One case per act of the walk, so they run side by side."""

import os
import unittest

import screens
from zoltsim import Simulator


def focused_front_rows(image):
    """The rows of the raw front capture holding the focused row's white text: the whitest
    pixels (the brightness setting dims them all alike; coloured icons are less white)."""
    width, height = image.size
    whiteness = [[min(image.getpixel((x, y))) for x in range(width)] for y in range(height)]
    top = max(max(row) for row in whiteness)
    return [y for y in range(height) if top and max(whiteness[y]) >= 0.8 * top]


class Walk(unittest.TestCase):
    def walk(self, act):
        faults = []

        def visit(sim, screen):
            labels = screens.survey(sim)
            faults.extend("%s: %s" % (screen.name, f) for f in screens.check_labels(labels))
            if screen.front_list:
                # The first picture after entry: the focused row centred, in the survey and in
                # the capture's white text.
                self.assertTrue(screens.focused_front_row_centred(labels),
                                "%s: the focused row is not centred" % screen.name)
                rows = focused_front_rows(sim.settled_capture("front", "--raw"))
                self.assertTrue(rows, screen.name)
                self.assertLessEqual(abs(rows[0] + rows[-1] - 15), 3, (screen.name, rows))

        screens.walk(visit, [act])
        self.assertEqual(faults, [])


for _act in screens.ACTS:
    setattr(Walk, "test_" + _act.name.replace("-", "_"),
            (lambda name: lambda self: self.walk(name))(_act.name))


class TheCheck(unittest.TestCase):
    def test_a_text_too_long_for_its_place_is_found_and_a_short_one_passes(self):
        # The GUI probe places a centred label over the front (on running time).
        with Simulator(switch="settings") as sim:
            sim.wait_line(screens.LOADER + "Starting Settings", timeout=60)
            sim.ok("gui", "label", "front", "Brightness")
            faults = screens.check_labels(screens.survey(sim))
            self.assertEqual([f for f in faults if "Brightness" in f], [])
            sim.ok("gui", "label", "front", "Brightness and sound volume")
            faults = [f for f in screens.check_labels(screens.survey(sim)) if "volume" in f]
            self.assertEqual(len(faults), 1, faults)
            self.assertIn("reaches outside the display", faults[0])
            sim.ok("gui", "clear")

    def test_a_broken_word_and_a_cut_text_are_faults_unless_named(self):
        label = {"display": "front", "text": "Brightness", "ink": [9, 4, 44, 10],
                 "drawn_in": [9, 4, 50, 11], "content": [9, 4, 50, 11],
                 "chain": "obj>widget>widget-var-item-list>var-item>label", "long_mode": 0,
                 "lines": 1, "broken_word": False, "row_focused": 1}
        self.assertEqual(screens.check_labels([label]), [])
        self.assertEqual(len(screens.check_labels([dict(label, broken_word=True)])), 1)
        self.assertEqual(len(screens.check_labels([dict(label, drawn_in=[9, 4, 30, 11])])), 1)
        # A row that is not focused may be cut by the list's edge; a menu sub-label may be cut.
        self.assertEqual(screens.check_labels([dict(label, drawn_in=[9, 4, 30, 11],
                                                    row_focused=0)]), [])
        self.assertEqual(screens.check_labels([dict(label, drawn_in=[9, 4, 30, 11],
                                                    chain="obj>menu-item>menu-sublabel")]), [])


if __name__ == "__main__":
    unittest.main()
