"""The desktop as a user meets it through the simulator: each switch position starts its
application once the switch rested, a start that fails is shown by the application "message",
and the loader ran the start hooks."""

import time
import unittest

from zoltsim import Anim, ShellClient, Simulator, asset_path, matched_frame, usb_forward_port

SWITCH = "/ext/apps_assets/desktop/animations/switch_effect_transition_72x16.anim"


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

    def shell_line(self, sim, shell, line):
        """One command on manual time: the clock moves a millisecond at a time until its prompt
        arrives, so the test knows how much time the command took."""
        shell.send(line + "\r")
        for _ in range(200):
            shell._recv(time.time() + 0.02)
            if b"\r\n>: " in shell.received:
                out, shell.received = shell.received, b""
                return out
            sim.ok("time", "advance", "1")
        raise AssertionError("no prompt after %r: %r" % (line, shell.received))

    def test_an_application_asked_for_just_after_another_s_own_end_stays(self):
        with Simulator("--manual-time", "--no-default-forwards", "--forward", "0:23",
                       switch="settings") as sim:
            self.advance_until_line(sim, "[Loader] \x1b[0mStarting Settings")
            with ShellClient(usb_forward_port(sim, 23)) as shell:
                sim.ok("time", "advance", "500")
                mark = sim.mark()
                # The application ends by itself: the desktop's start of the position's one
                # is pending for 300 ms when the request comes.
                self.assertIn(b"App stopped successfully", self.shell_line(sim, shell, "loader kill"))
                begun = int(sim.ok("time").split()[-1])
                self.shell_line(sim, shell, "loader open AppsMenu")
                self.advance_until_line(sim, "[Loader] \x1b[0mStarting AppsMenu", mark, step=10)
                self.assertLess(int(sim.ok("time").split()[-1]) - begun, 300)
                started = sim.mark()
                sim.advance(2000)
                self.assertFalse(sim.has_line("[Loader] \x1b[0mApp returned", started),
                                 "\n".join(sim.lines[mark:]))
                self.assertFalse(sim.has_line("[Loader] \x1b[0mStarting", started))

    def test_a_move_covers_the_front_with_the_switch_frames_then_uncovers_it(self):
        # A 72x16 frame as the capture's rows would hold it: b, g, r bytes per pixel.
        anim = Anim(asset_path(SWITCH))
        frames = [bytes(c for row in f for px in row for c in (px[2], px[1], px[0]))
                  for f in anim.frames]
        with Simulator("--manual-time") as sim:
            self.advance_until_line(sim, "[Loader] \x1b[0mStarting Zolt")
            sim.ok("time", "advance", "500")
            mark = sim.mark()
            sim.ok("switch", "status")
            # The black fade takes 135 ms of 8 ms passes; then come the switch frames, 8 to 15
            # for a move down the switch, a new one every 40 ms, over the whole front.
            sim.ok("time", "advance", "100")
            sim.ok("time", "advance", "40")
            shown = []
            for _ in range(8):
                sim.ok("time", "advance", "40")
                image = sim.settled_capture("front", "--raw")
                shown.append(matched_frame(image, frames) if any(image.tobytes()) else None)
            # The switch frames come first; once the player hides itself the front shows what
            # lies beneath (matched to no frame, or to the nearly dark frame 0).
            switch = []
            for k in shown:
                if k is None and not switch:
                    continue
                if k is None or not 8 <= k <= 15:
                    break
                switch.append(k)
            self.assertGreaterEqual(len(switch), 3, shown)
            self.assertEqual(switch, sorted(switch), shown)
            self.assertGreaterEqual(len(set(switch)), 3, shown)

            # The Status position's application starts, and the overlay has uncovered the front.
            self.advance_until_line(sim, "[Loader] \x1b[0mStarting Custom", mark)
            sim.ok("time", "advance", "1000")
            image = sim.settled_capture("front", "--raw")
            self.assertTrue(any(image.tobytes()), "the application shows")
            self.assertNotIn(matched_frame(image, frames), range(1, 16),
                             "the overlay still covers the front")


    def test_a_player_on_the_switch_effect_leaves_the_switch_working(self):
        """The desktop's own overlay and a player on one file, the GUI thread never waits for
        the other holder of the file."""
        with Simulator("--no-default-forwards", "--forward", "0:23", switch="status") as sim:
            port = usb_forward_port(sim, 23)
            sim.wait_line("co-processor link synchronised", timeout=60)
            sim.wait_line("[Loader] \x1b[0mStarting Custom", timeout=60)
            with ShellClient(port) as c:
                mark = sim.mark()
                c.run("loader open AnimationPlayer " + SWITCH)
                sim.wait_line("[Loader] \x1b[0mStarting AnimationPlayer", timeout=20, start=mark)
                time.sleep(0.5)
                mark = sim.mark()
                sim.ok("switch", "apps")
                sim.wait_line("[Loader] \x1b[0mStarting AppsMenu", timeout=20, start=mark)
                # The loader still stops applications, the GUI still draws.
                self.assertIn(b"sage", c.run("loader"))
            self.assertEqual(sim.ok("gui", "label", "front", "on"), "OK placed")
            self.assertEqual(sim.ok("gui", "clear"), "OK cleared")

if __name__ == "__main__":
    unittest.main()


class SwitchDuringASlowStart(unittest.TestCase):
    def test_a_move_while_the_focus_timer_sets_up_on_a_slow_card_starts_the_next(self):
        # The focus timer reads its settings from the card before it takes signals: on a card
        # 150 times slower than the eMMC that takes seconds, and the desktop's stop, 300 ms after
        # the move, must wait for it rather than stop the system.
        with Simulator(switch="status") as sim:
            sim.wait_line("[Loader] \x1b[0mStarting Custom", timeout=60)
            sim.ok("sd_card", "fault", "slow", "150")
            mark = sim.mark()
            sim.ok("switch", "zolt")
            sim.wait_line("[Loader] \x1b[0mStarting Zolt", timeout=60, start=mark)
            moved = sim.mark()
            sim.ok("switch", "status")
            sim.wait_line("[Loader] \x1b[0mStarting Custom", timeout=60, start=moved)
            self.assertFalse(sim.has_line("[CRASH]", mark))
