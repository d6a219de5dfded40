"""Synthesised sounds: raw signed 16-bit mono samples at 44.1 kHz."""

import math

from . import formats

RATE = formats.SAMPLE_RATE


def _round(v):
    return int(math.floor(v + 0.5))


def tone(freq, ms, amp=0.5, decay=0.0, attack_ms=3.0, partials=((1.0, 1.0),), sweep_to=None):
    """One note: sine partials (multiple, weight) with a short attack, an exponential decay
    (per second) and a release that ends exactly at zero."""
    n = int(RATE * ms / 1000)
    out = []
    phase = [0.0] * len(partials)
    attack = max(1, int(RATE * attack_ms / 1000))
    release = min(n // 4, int(RATE * 0.004))
    for i in range(n):
        t = i / RATE
        f = freq if sweep_to is None else freq * (sweep_to / freq) ** (i / n)
        env = math.exp(-decay * t)
        if i < attack:
            env *= i / attack
        if i >= n - release:
            env *= (n - i) / release
        v = 0.0
        for k, (mult, weight) in enumerate(partials):
            phase[k] += 2 * math.pi * f * mult / RATE
            v += weight * math.sin(phase[k])
        out.append(v * env * amp)
    return out


def silence(ms):
    return [0.0] * int(RATE * ms / 1000)


def render(*parts):
    samples = []
    for p in parts:
        samples.extend(p)
    return formats.sound([_round(s * 32767) for s in samples])


BELL = ((1.0, 1.0), (2.0, 0.35), (3.01, 0.12))


def countdown_tick():
    return render(tone(2000, 35, amp=0.45, decay=90, attack_ms=0.5))


def countdown_finish():
    return render(tone(880, 420, amp=0.4, decay=6, partials=((1.0, 1.0), (1.5, 0.5), (2.0, 0.2))))


def session_completed():
    # C5 E5 G5 and a long C6: a rising fanfare.
    notes = [(523.25, 150), (659.25, 150), (783.99, 150), (1046.5, 520)]
    parts = []
    for f, ms in notes:
        parts.append(tone(f, ms, amp=0.38, decay=3 if ms > 200 else 8, partials=BELL))
        parts.append(silence(20))
    return render(*parts)


def volume_change():
    return render(tone(1000, 60, amp=0.4, decay=40, attack_ms=1))


def test_sound():
    return render(tone(440, 500, amp=0.4), tone(440, 500, amp=0.4, sweep_to=1760))


def key_sounds():
    """The sounds of the key sound test, by button folder."""
    return {
        "START/start_chime.snd": lambda: render(
            tone(659.25, 90, amp=0.4, decay=10, partials=BELL),
            tone(987.77, 180, amp=0.4, decay=8, partials=BELL),
        ),
        "START/start_beep.snd": lambda: render(tone(660, 120, amp=0.4)),
        "BACK/back_click.snd": lambda: render(tone(1200, 25, amp=0.5, decay=120, attack_ms=0.3)),
        "BACK/back_low.snd": lambda: render(tone(330, 150, amp=0.45, decay=12)),
        "OK/ok_tick.snd": lambda: render(tone(1800, 30, amp=0.45, decay=100, attack_ms=0.5)),
        "OK/ok_pop.snd": lambda: render(tone(400, 70, amp=0.45, decay=30, sweep_to=900)),
    }


def builders():
    zolt = "/ext/apps_assets/zolt/sounds/"
    out = {
        zolt + "countdown_tick.snd": countdown_tick,
        zolt + "countdown_finish.snd": countdown_finish,
        zolt + "session_completed.snd": session_completed,
        "/ext/apps_assets/settings/sounds/volume_change.snd": volume_change,
        "/ext/audio/test.snd": test_sound,
    }
    for name, fn in key_sounds().items():
        out["/ext/sound/" + name] = fn
    return out
