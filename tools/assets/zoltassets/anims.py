"""Frame animations (.anim), drawn procedurally.

Frame counts and ranges follow what the players ask of each file: the start menus hold two idle
loops of 120 frames, each followed by 10 transition frames (260); the waiting screens loop over
frames 0 to 179 and react to a press with frames 180 to 185 (186); a progress bar plays 60 frames
per tick; the title-card icons enter over frames 0 to 59 and leave over 60 to 67; the desktop's
switch effect plays 0 to 7 up and 8 to 15 down, its mask 15 to 29 up and 0 to 14 down; the wave
behind the title cards is reached up to frame 30.

Masks blended with Multiply are white where the picture shows and black where it is hidden;
masks blended additively are black where they change nothing.
"""

import math

from . import formats
from .font import BIG, SMALL
from .images import BOLT_7X12, art
from .raster import Canvas, clamp, ease_in_out, hsv, mix, scale

BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
WORK = (255, 32, 32, 255)
REST = (22, 230, 98, 255)
AMBER = (255, 150, 20, 255)


def lcg(seed):
    """A small deterministic random source (same numbers on every machine)."""
    state = seed & 0xFFFFFFFF
    while True:
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        yield state / 4294967296.0


def blank(w, h):
    return Canvas(w, h, BLACK)


def glow_text(c, text, y, color, font=BIG, sx=1, sy=1, level=1.0, dx=0):
    return c.text_centered(text, y, scale(color, level), font, sx, sy, dx)


# Desktop overlay.


def switch_effect():
    # Up: light bars and a chevron climb out of the top; Down: the same falling.
    frames = []
    for direction in (-1, 1):
        for k in range(8):
            c = blank(72, 16)
            t = k / 7.0
            for i in range(3):
                pos = 18 - (t * 30) + i * 6
                y = int(round(pos)) if direction < 0 else 15 - int(round(pos))
                for dy in range(2):
                    yy = y + dy * (-direction)
                    lvl = (1.0 - i * 0.3) * (1.0 - dy * 0.5)
                    for x in range(72):
                        c.set(x, yy, scale((90, 110, 150), lvl))
            cy = int(round(8 + direction * (t * 14 - 4)))
            for d in range(5):
                yy = cy + (d if direction < 0 else -d)
                c.set(36 - 4 + d, yy, WHITE)
                c.set(36 + 3 - d, yy, WHITE)
            frames.append(c)
    return formats.anim(frames, 30)


def horizontal_mask():
    # Frames 0 to 14 reveal from the left, 15 to 29 from the right; each run ends all white.
    frames = []
    soft = 8.0
    for from_right in (False, True):
        for k in range(15):
            t = (k + 1) / 15.0
            edge = t * (72 + soft) - soft
            c = blank(72, 16)
            for x in range(72):
                pos = (71 - x) if from_right else x
                v = clamp(round(255 * (edge - pos + soft) / soft))
                for y in range(16):
                    c.set(x, y, (v, v, v))
            frames.append(c)
    return formats.anim(frames, 30)


def wave_invitation():
    # A soft light wave that sweeps behind the title card once.
    frames = []
    for k in range(36):
        c = blank(72, 16)
        centre = -12 + k * (96 / 33.0)
        for y in range(16):
            bend = 3 * math.sin(y / 16.0 * 2 * math.pi)
            for x in range(72):
                d = x - centre - bend
                v = math.exp(-(d * d) / (2 * 5.0 * 5.0)) * 0.6
                if v > 0.01:
                    c.set(x, y, scale((60, 90, 150), v))
        frames.append(c)
    return formats.anim(frames, 30)


# Focus timer transitions (72 x 16 masks).


def transition_oval():
    # Multiply: an oval closes onto the old picture and opens again on the new one.
    frames = []
    n = 20
    for k in range(n):
        t = k / (n - 1)
        r = abs(math.cos(math.pi * t))  # 1 -> 0 -> 1
        c = blank(72, 16)
        for y in range(16):
            for x in range(72):
                dx, dy = (x + 0.5 - 36) / 42.0, (y + 0.5 - 8) / 11.0
                d = math.hypot(dx, dy)
                v = clamp(round(255 * (r * 1.25 - d) / 0.12))
                c.set(x, y, (v, v, v))
        frames.append(c)
    return formats.anim(frames, 30)


def transition_skip():
    # Additive: a fast bright streak with a fading tail from left to right.
    frames = []
    n = 15
    for k in range(n):
        head = -6 + k * (90 / (n - 1))
        c = blank(72, 16)
        for y in range(16):
            slant = (y - 8) * 0.6
            for x in range(72):
                d = head - (x + slant)
                if 0 <= d < 24:
                    c.set(x, y, scale((120, 120, 150), (1 - d / 24.0) ** 2))
                elif -2 < d < 0:
                    c.set(x, y, (160, 160, 190))
        frames.append(c)
    return formats.anim(frames, 30)


def transition_flash(color):
    # Additive: the screen flashes up within the first 100 ms, then a ring runs out from the
    # centre and fades away.
    frames = []
    n = 33
    for k in range(n):
        c = blank(72, 16)
        if k <= 3:
            flash = k / 3.0
        else:
            flash = max(0.0, 1.0 - (k - 3) / 8.0)
        ring_r = (k - 3) * 1.6 if k > 3 else -10
        ring_lvl = max(0.0, 1.0 - (k - 3) / (n - 4.0)) if k > 3 else 0.0
        for y in range(16):
            for x in range(72):
                dx, dy = (x + 0.5 - 36) / 2.2, (y + 0.5 - 8)
                d = math.hypot(dx, dy)
                v = flash * 0.55 * (1.0 - min(1.0, d / 24.0))
                rd = abs(d - ring_r)
                if rd < 1.5:
                    v += ring_lvl * (1.0 - rd / 1.5)
                if v > 0.004:
                    c.set(x, y, scale(color, min(1.0, v)))
        frames.append(c)
    return formats.anim(frames, 30)


def transition_done(color):
    # Additive: a short flash, then sparks that rise and fade over a second.
    frames = []
    n = 34
    rnd = lcg(sum(color))
    sparks = [(next(rnd) * 72, 4 + next(rnd) * 12, 0.4 + next(rnd) * 0.8, next(rnd)) for _ in range(26)]
    for k in range(n):
        c = blank(72, 16)
        if k < 4:
            lvl = 0.35 * (k + 1) / 4.0
            for y in range(16):
                for x in range(72):
                    c.set(x, y, scale(color, lvl))
        t = k / (n - 1.0)
        for sx, sy, speed, hue in sparks:
            y = sy - speed * k * 0.5
            if y < -1:
                continue
            lvl = (1.0 - t) * (0.6 + 0.4 * math.sin(k * 0.9 + hue * 6.28))
            tint = mix(color[:3], (255, 255, 200), hue * 0.5)
            c.add(int(sx), int(round(y)), scale(tint, max(0.0, lvl)))
        frames.append(c)
    return formats.anim(frames, 30)


def transition_pause():
    # Additive: a soft glow from the edges that comes and goes as the pause picture drops in.
    frames = []
    n = 12
    for k in range(n):
        lvl = math.sin(math.pi * k / (n - 1))
        c = blank(72, 16)
        for y in range(16):
            for x in range(72):
                edge = min(x, 71 - x, y * 4.5, (15 - y) * 4.5)
                v = lvl * max(0.0, 1.0 - edge / 14.0) * 0.5
                if v > 0.004:
                    c.set(x, y, scale((70, 80, 120), v))
        frames.append(c)
    return formats.anim(frames, 30)


# Focus timer widgets.


def progress_bar(dark, bright):
    # The bar's gradient with a highlight that runs along it once per tick.
    frames = []
    for k in range(60):
        c = blank(71, 1)
        pos = -6 + k * (83 / 59.0)
        fade = 1.0 - k / 59.0
        for x in range(71):
            base = mix(dark, bright, x / 70.0)
            d = x - pos
            hi = math.exp(-(d * d) / 8.0) * fade
            c.set(x, 0, mix(base, (255, 255, 255), hi * 0.7))
        frames.append(c)
    return formats.anim(frames, 60)


def dot_pulse(c, x, y, size, color, phase):
    lvl = 0.35 + 0.65 * (0.5 + 0.5 * math.cos(2 * math.pi * phase))
    c.rect(x, y, size, size, scale(color, lvl))


def small_label(text, color, w=40, h=14, frames_n=60):
    # The state word beside a breathing dot.
    frames = []
    for k in range(frames_n):
        c = blank(w, h)
        dot_pulse(c, 0, 5, 4, color, k / frames_n)
        c.text(text, 6, 2, color, SMALL, 2, 2)
        frames.append(c)
    return frames


def big_label(text, color, w=70, h=14, frames_n=60):
    # The large state word with a breathing dot and a light that passes over it.
    frames = []
    tw = BIG.text_width(text, 2)
    x0 = 10 + (w - 10 - tw) // 2
    for k in range(frames_n):
        c = blank(w, h)
        dot_pulse(c, 1, 4, 6, color, k / frames_n)
        c.text(text, x0, 0, color, BIG, 2, 2)
        sweep = -10 + k * ((tw + 20) / max(1.0, frames_n - 1.0))
        for y in range(h):
            for x in range(x0, x0 + tw):
                p = c.get(x, y)
                if p[:3] != (0, 0, 0):
                    d = x - x0 - sweep - (y - 7) * 0.5
                    hi = math.exp(-(d * d) / 6.0) * 0.6
                    if hi > 0.01:
                        c.set(x, y, mix(p[:3], (255, 255, 255), hi))
        frames.append(c)
    return frames


def label_transition(text, color):
    # From the large word to the small one while the widget narrows from 70 to 40 pixels.
    big = big_label(text, color, frames_n=1)[0]
    small = blank(70, 14)
    small.blit(small_label(text, color, frames_n=1)[0], 0, 0)
    frames = []
    n = 20
    for k in range(n):
        t = ease_in_out(k / (n - 1.0))
        c = blank(70, 14)
        for y in range(14):
            for x in range(70):
                a, b = big.get(x, y), small.get(x, y)
                c.set(x, y, tuple(clamp(round(a[i] * (1 - t) + b[i] * t)) for i in range(3)))
        frames.append(c)
    return formats.anim(frames, 30)


def keepout_label():
    # Hazard stripes scroll along the top and bottom edges around a steady "KEEP OUT".
    frames = []
    n = 48
    for k in range(n):
        c = blank(72, 16)
        for y in list(range(0, 3)) + list(range(13, 16)):
            for x in range(72):
                if (x + y + k) % 8 < 4:
                    c.set(x, y, (200, 16, 16))
        lvl = 0.8 + 0.2 * math.cos(2 * math.pi * k / n)
        glow_text(c, "KEEP OUT", 4, (255, 255, 255), level=lvl)
        frames.append(c)
    return formats.anim(frames, 24)


def waiting(title, color, sparkle):
    # Frames 0-179 loop: the title with a passing light and a breathing "PRESS START".
    # Frames 180-185 answer a press: everything pushes down a pixel and flashes.
    frames = []
    rnd = lcg(len(title) * 7919)
    stars = [(int(next(rnd) * 72), int(next(rnd) * 16), next(rnd)) for _ in range(14)]
    tw = BIG.text_width(title)
    x0 = (72 - tw) // 2
    for k in range(186):
        pressed = k >= 180
        push = 1 if pressed else 0
        c = blank(72, 16)
        if sparkle and not pressed:
            for sx, sy, ph in stars:
                lvl = max(0.0, math.sin(2 * math.pi * (k / 60.0 + ph)))
                if lvl > 0.05:
                    c.add(sx, sy, scale((90, 80, 40), lvl))
        c.text(title, x0, 1 + push, color)
        if not pressed:
            sweep = -12 + (k % 90) * ((tw + 24) / 89.0)
            for y in range(1, 8):
                for x in range(x0, x0 + tw):
                    p = c.get(x, y)
                    if p[:3] != (0, 0, 0) and p[:3] == tuple(color[:3]):
                        d = x - x0 - sweep
                        hi = math.exp(-(d * d) / 10.0) * 0.7
                        if hi > 0.01:
                            c.set(x, y, mix(p[:3], (255, 255, 255), hi))
            lvl = 0.3 + 0.7 * (0.5 + 0.5 * math.cos(2 * math.pi * k / 60.0))
        else:
            lvl = 1.0 - (k - 180) * 0.12
            flash = 1.0 - (k - 180) / 5.0
            c.map(lambda x, y, p: mix(p[:3], (255, 255, 255), 0.5 * flash) + (255,)
                  if p[:3] != (0, 0, 0) else p)
        glow_text(c, "PRESS START", 10 + push, (255, 255, 255), SMALL, level=lvl)
        frames.append(c)
    return formats.anim(frames, 30)


def start_menu(accent):
    # Two items, each an idle loop of 120 frames followed by 10 frames that scroll to the other.
    items = ["START", "SETUP"]

    def item_frame(i, k, offset=0):
        c = blank(31, 16)
        pulse = 0.5 + 0.5 * math.cos(2 * math.pi * k / 60.0)
        c.text_centered(items[i], 4 + offset, (235, 235, 235))
        width = 5 + round(24 * pulse)
        c.rect((31 - width) // 2, 13 + offset, width, 1, scale(accent, 0.5 + 0.5 * pulse))
        return c

    frames = []
    for i in range(2):
        for k in range(120):
            frames.append(item_frame(i, k))
        for k in range(10):
            t = ease_in_out((k + 1) / 10.0)
            shift = round(16 * t)
            direction = -1 if i == 0 else 1  # to SETUP the list moves up, back to START down
            c = blank(31, 16)
            a = item_frame(i, 0, direction * shift)
            b = item_frame(1 - i, 0, direction * shift - direction * 16)
            for y in range(16):
                for x in range(31):
                    pa, pb = a.get(x, y), b.get(x, y)
                    c.set(x, y, tuple(max(pa[j], pb[j]) for j in range(3)))
            frames.append(c)
    return formats.anim(frames, 30)


def start_logo():
    # The bolt strikes, then the letters of "ZOLT" drop into place; it rests on the last frame.
    bolt = art(BOLT_7X12, (255, 220, 60, 255))
    frames = []
    for k in range(24):
        c = blank(41, 16)
        if k >= 2:
            lvl = 1.0 if k > 5 else (k - 1) / 4.0
            for y in range(bolt.height):
                for x in range(bolt.width):
                    if bolt.get(x, y)[3]:
                        c.set(1 + x, 2 + y, scale((255, 220, 60), lvl))
        for i, ch in enumerate("ZOLT"):
            start = 6 + i * 4
            if k < start:
                continue
            t = ease_in_out(min(1.0, (k - start) / 5.0))
            y = round(-10 + 13 * t)
            c.text(ch, 10 + i * 8, y, mix((90, 0, 0), WORK[:3], t), SMALL, 2, 2)
        frames.append(c)
    return formats.anim(frames, 30)


def start_logo_custom():
    # A no-entry sign grows in, then "BUSY" slides in beside it.
    frames = []
    for k in range(24):
        c = blank(41, 16)
        r = min(5.0, k * 0.8)
        if r > 0:
            c.disc(5, 8, r, (220, 20, 20))
            if r > 3:
                c.rect(2, 7, 6, 2, WHITE)
        t = ease_in_out(max(0.0, min(1.0, (k - 8) / 10.0)))
        if t > 0:
            c.text("BUSY", 11 + round(20 * (1 - t)), 3, scale(AMBER, t), SMALL, 2, 2)
        frames.append(c)
    return formats.anim(frames, 30)


def overview():
    # A dim backdrop for the two interval columns: red on the left, green on the right,
    # with a divider that grows from the middle.
    frames = []
    n = 30
    for k in range(n):
        t = ease_in_out(k / (n - 1.0))
        c = blank(72, 16)
        for y in range(16):
            for x in range(72):
                if x < 35:
                    col = scale((110, 10, 10), t * (0.15 + 0.25 * (1 - x / 35.0)))
                elif x > 36:
                    col = scale((10, 100, 40), t * (0.15 + 0.25 * ((x - 37) / 35.0)))
                else:
                    col = (0, 0, 0)
                c.set(x, y, col)
        half = round(8 * t)
        for y in range(8 - half, 8 + half):
            c.set(35, y, (70, 70, 80))
            c.set(36, y, (70, 70, 80))
        frames.append(c)
    return formats.anim(frames, 30)


# Title-card icons, 13 x 13: enter over frames 0-59 (rest on 59), leave over 60-67.


def icon_anim(draw):
    frames = []
    for k in range(68):
        if k < 60:
            t = ease_in_out(min(1.0, k / 36.0))
            spin = (1.0 - t) * math.pi
            size = t
        else:
            t = (k - 59) / 8.0
            spin = -t * math.pi / 2
            size = 1.0 - t
        frames.append(draw(size, spin))
    return formats.anim(frames, 60)


def gear_icon(size, spin):
    c = blank(13, 13)
    if size <= 0.02:
        return c
    col = (170, 185, 215)
    r_body, r_tooth, r_hole = 4.4 * size, 6.3 * size, 1.8 * size
    for y in range(13):
        for x in range(13):
            dx, dy = x + 0.5 - 6.5, y + 0.5 - 6.5
            r = math.hypot(dx, dy)
            a = math.atan2(dy, dx) + spin
            limit = r_tooth if math.cos(8 * a) > 0.3 else r_body
            if r_hole <= r <= limit:
                c.set(x, y, col)
    return c


def grid_icon_anim(size, spin):
    c = blank(13, 13)
    colors = [(255, 70, 70), (40, 200, 255), (255, 200, 40), (22, 220, 98)]
    for i, col in enumerate(colors):
        s = max(0.0, min(1.0, size * 1.6 - i * 0.2))
        if s <= 0.05:
            continue
        cx = 3.0 if i % 2 == 0 else 9.5
        cy = 3.0 if i < 2 else 9.5
        half = 2.9 * s
        for y in range(13):
            for x in range(13):
                if abs(x + 0.5 - cx - 0.5) <= half and abs(y + 0.5 - cy - 0.5) <= half:
                    c.set(x, y, col)
    return c


def turn_off():
    # "POWER OFF" fades, the picture collapses to a line, the line to a dot, the dot goes out.
    frames = []
    for k in range(40):
        c = blank(72, 16)
        if k < 12:
            glow_text(c, "POWER OFF", 4, (230, 230, 230), level=1.0 - k / 14.0)
        elif k < 20:
            t = (k - 12) / 7.0
            half = max(0.5, 8 * (1 - t))
            for y in range(16):
                if abs(y + 0.5 - 8) <= half:
                    for x in range(72):
                        c.set(x, y, scale((200, 210, 255), 0.3 + 0.7 * t))
        elif k < 28:
            t = (k - 20) / 7.0
            half = max(1.0, 36 * (1 - t))
            for x in range(72):
                if abs(x + 0.5 - 36) <= half:
                    c.set(x, 7, (255, 255, 255))
                    c.set(x, 8, (255, 255, 255))
        elif k < 36:
            lvl = 1.0 - (k - 28) / 8.0
            c.rect(35, 7, 2, 2, scale((255, 255, 255), lvl))
        frames.append(c)
    return formats.anim(frames, 30)


def test_pattern():
    # A rainbow that scrolls one pixel per frame with the frame number in the corner.
    frames = []
    for k in range(72):
        c = blank(72, 16)
        for x in range(72):
            col = hsv((x + k) / 72.0, 1.0, 1.0)
            for y in range(16):
                c.set(x, y, scale(col, 0.4 + 0.6 * (y / 15.0)))
        label = "%02d" % k
        c.rect(0, 0, SMALL.text_width(label) + 2, 7, BLACK)
        c.text(label, 1, 1, WHITE, SMALL)
        frames.append(c)
    return formats.anim(frames, 30)


def builders():
    zolt = "/ext/apps_assets/zolt/animations/"
    custom = "/ext/apps_assets/custom/animations/"
    work_dark, work_bright = (110, 0, 0), (255, 48, 48)
    rest_dark, rest_bright = (0, 80, 36), (40, 235, 110)
    return {
        "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim": wave_invitation,
        "/ext/apps_assets/desktop/animations/switch_effect_transition_72x16.anim": switch_effect,
        "/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim": horizontal_mask,
        zolt + "transition_oval_72x16.anim": transition_oval,
        zolt + "transition_skip_72x16.anim": transition_skip,
        zolt + "transition_select_72x16.anim": lambda: transition_flash((200, 200, 210)),
        zolt + "transition_select_red_72x16.anim": lambda: transition_flash((230, 30, 30)),
        zolt + "transition_select_green_72x16.anim": lambda: transition_flash((30, 210, 80)),
        zolt + "transition_done_red_72x16.anim": lambda: transition_done((230, 40, 30)),
        zolt + "transition_done_green_72x16.anim": lambda: transition_done((30, 210, 80)),
        zolt + "transition_pause_72x16.anim": transition_pause,
        zolt + "progress_bar_zolt_71x1.anim": lambda: progress_bar(work_dark, work_bright),
        zolt + "progress_bar_rest_71x1.anim": lambda: progress_bar(rest_dark, rest_bright),
        zolt + "zolt_label_40x14.anim": lambda: formats.anim(small_label("ZOLT", WORK), 30),
        zolt + "rest_label_40x14.anim": lambda: formats.anim(small_label("REST", REST), 30),
        zolt + "zolt_label_70x14.anim": lambda: formats.anim(big_label("ZOLT", WORK), 30),
        zolt + "rest_label_70x14.anim": lambda: formats.anim(big_label("REST", REST), 30),
        zolt + "zolt_label_transition_70x14.anim": lambda: label_transition("ZOLT", WORK),
        zolt + "finish_waiting_72x16.anim": lambda: waiting("ALL DONE", (255, 210, 80), True),
        zolt + "zolt_waiting_72x16.anim": lambda: waiting("NEXT ZOLT", WORK, False),
        zolt + "rest_waiting_72x16.anim": lambda: waiting("NEXT REST", REST, False),
        zolt + "start_logo_41x16.anim": start_logo,
        zolt + "start_menu_31x16.anim": lambda: start_menu(WORK),
        zolt + "overview_72x16.anim": overview,
        custom + "transition_select_72x16.anim": lambda: transition_flash((230, 120, 20)),
        custom + "keepout_label_72x16.anim": keepout_label,
        custom + "custom_label_transition_70x14.anim": lambda: label_transition("BUSY", AMBER),
        custom + "start_logo_custom_41x16.anim": start_logo_custom,
        custom + "start_menu_31x16.anim": lambda: start_menu(AMBER),
        "/ext/apps_assets/settings/animations/settings_front_13x13.anim": lambda: icon_anim(gear_icon),
        "/ext/apps_assets/apps_menu/animations/apps_menu_front_13x13.anim": lambda: icon_anim(grid_icon_anim),
        "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim": turn_off,
        "/ext/animations/test.anim": test_pattern,
    }
