"""Sound end to end: a sound file played by the audio service through the simulated audio
interface, captured as the amplifier hears it and read back by independent readers."""

import os
import re
import struct
import subprocess
import unittest
import wave

from zoltsim import Simulator, wait_for

SOUND = "/ext/apps_assets/zolt/sounds/countdown_finish.snd"
HALF = 2048


class AudioTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.close)
        # The audio service starts with the others; its record answers once it runs.
        self.assertTrue(wait_for(lambda: self.sim.ctl("audio", "volume")[0] == 0),
                        self.sim.ctl("audio", "volume"))

    def amplifier(self):
        return self.sim.ok("audio")

    def underruns(self):
        return int(re.search(r"underruns (\d+)", self.amplifier()).group(1))

    def play_and_capture(self):
        """Plays the sound once: the amplifier's line while playing, the capture's path, and the
        underruns the model counted meanwhile."""
        self.sim.ok("audio", "clear")
        underruns_before = self.underruns()
        self.assertEqual(self.sim.ok("audio", "play", SOUND), "OK playing " + SOUND)
        playing = self.amplifier()
        # The sound lasts half a second: a loaded machine (a sanitizer build) may answer this
        # query after it ended, and then its frames are there.
        self.assertTrue("i2s playing" in playing or re.search(r"frames [1-9]", playing), playing)
        self.assertTrue(wait_for(lambda: "i2s stopped" in self.amplifier()), self.amplifier())
        self.assertIn("amplifier off", self.amplifier())
        answer = self.sim.ok("audio", "wav", "take.wav")
        path = answer[len("OK "):]
        self.assertTrue(os.path.isabs(path) and os.path.exists(path), answer)
        return playing, path, self.underruns() - underruns_before

    @staticmethod
    def mismatch(got, sound, underruns):
        """None when `got` is the stream the block should have played, else the first frame that
        is not, with what it plays, what was due and whether it is the buffer's stale content.

        The file's samples, then silence to the end of the half they end in (`sound`); the stop
        follows that half's end, less at most a FIFO (8 words) or plus the service's reaction.
        The model plays on the host's clock. When its DMA thread is late (a loaded sanitizer
        build), a frame finds the FIFO empty and plays a 0 that takes no word: the model counts
        it as an underrun. The reaction to the last half is host time too, and the block plays on
        until the stop: what it plays then is the buffer as the service left it, replayed (the
        silent half, then the last half again). So the capture is that stream with one 0 put in
        for each underrun."""
        end = len(sound)
        played = 0
        for k, value in enumerate(got):
            past = played - end
            want = sound[played] if past < 0 else (
                0 if past // HALF % 2 == 0 else sound[end - HALF + past % HALF])
            if value == want:
                played += 1
            elif value == 0 and underruns > 0:
                underruns -= 1
            else:
                stale = HALF * 2 <= played < end and value == sound[played - 2 * HALF]
                return k, value, want, stale
        if played < end - 8:
            return len(got), None, sound[played], False
        return None

    def test_a_played_sound_is_captured_sample_for_sample(self):
        with open(os.path.join(self.sim.data, "ext" + SOUND[len("/ext"):]), "rb") as f:
            data = f.read()
        samples = list(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]))
        halves = max(2, -(-len(samples) // HALF))
        sound = samples + [0] * (halves * HALF - len(samples))
        self.sim.ok("audio", "volume", "1")
        # Two things of the host's time can spoil one play, and such a play is tried again:
        # the model times the amplifier's control pulses in real time, so a loaded machine can
        # miscount a train (a wrong train stays wrong every time); and a service that refills
        # a half later than the block comes back to it leaves the half's old samples playing
        # (a service that never refilled in time fails every try). Only a play spoilt in one of
        # these two ways is made again; any other wrong sample fails at once.
        for attempt in range(3):
            last = attempt == 2
            playing, path, underruns = self.play_and_capture()
            if not last and "amplifier on" in playing and "mode 65Hz (4 pulses)" not in playing:
                continue
            self.assertTrue("amplifier on" not in playing or "mode 65Hz (4 pulses)" in playing,
                            playing)
            with wave.open(path, "rb") as w:
                self.assertEqual((w.getnchannels(), w.getsampwidth()), (1, 2))
                rate = w.getframerate()
                frames = w.readframes(w.getnframes())
            # 160 MHz / (14 x 256) = 44642.86 Hz.
            self.assertIn(rate, (44642, 44643))
            got = list(struct.unpack("<%dh" % (len(frames) // 2), frames))
            wrong = self.mismatch(got, sound, underruns)
            if wrong is None:
                break
            if not last and wrong[3]:
                continue
            self.fail("frame %d of %d plays %s where %d was due (%d underruns, try %d)"
                      % (wrong[0], len(got), wrong[1], wrong[2], underruns, attempt + 1))

        sox = subprocess.run(["sox", "--i", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(sox.returncode, 0, sox.stderr)
        self.assertRegex(sox.stdout, r"Channels\s*: 1")
        self.assertRegex(sox.stdout, r"Sample Rate\s*: 4464[23]")
        self.assertRegex(sox.stdout, r"Precision\s*: 16-bit")
        self.assertEqual(int(re.search(r"= (\d+) samples", sox.stdout).group(1)), len(got))

    def test_probe_rows_answer_and_refuse(self):
        self.assertEqual(self.sim.ok("audio", "volume", "0.25"), "OK volume 0.25")
        self.assertEqual(self.sim.ok("audio", "volume"), "OK volume 0.25")
        for bad in ("1.5", "-0.1", "x", "0.5.5", "nan"):
            rc, out, _ = self.sim.ctl("audio", "volume", bad)
            self.assertEqual(rc, 1, (bad, out))
        rc, out, _ = self.sim.ctl("audio", "play", "/ext/no/such.snd")
        self.assertEqual((rc, out), (1, "ERR cannot play /ext/no/such.snd"))
        self.sim.wait_line("Failed to open file: /ext/no/such.snd")
        self.assertEqual(self.sim.ok("audio", "stop"), "OK stopping")
        self.assertEqual(self.sim.ctl("audio", "play")[0], 1)
        self.sim.ok("audio", "volume", "1")


if __name__ == "__main__":
    unittest.main()
