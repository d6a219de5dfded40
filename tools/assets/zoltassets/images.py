"""Pictures in LVGL's image format: icons, headers, status-bar marks and full-display images.

Icons for the back display are white shapes on transparency (ARGB8888): the back theme recolours
menu icons, so only their alpha matters there. Front icons carry their colour. Opaque pictures
that fill a front area are RGB888; the back display's placeholder is L8.
"""

import math

from . import formats
from .font import BIG, SMALL
from .raster import Canvas, from_art, mix, scale

WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)
GREY = (144, 144, 144, 255)
RED = (255, 32, 32, 255)
GREEN = (22, 220, 98, 255)
YELLOW = (255, 200, 40, 255)
CYAN = (40, 200, 255, 255)
MAGENTA = (230, 70, 230, 255)
ORANGE = (255, 130, 20, 255)


def art(rows, color=WHITE):
    return from_art(rows, {"#": color})


def argb(canvas):
    return formats.lv_image(canvas, "ARGB8888")


# Shapes used more than once.

BOLT_7X12 = [
    "....###",
    "...###.",
    "..###..",
    ".###...",
    "#######",
    "######.",
    "...###.",
    "..###..",
    "..##...",
    ".##....",
    ".#.....",
    "#......",
]


def gear(size, color=WHITE, teeth=8, angle=0.0):
    c = Canvas(size, size)
    m = size / 2.0
    r_body, r_tooth, r_hole = size * 0.36, size * 0.5, size * 0.16
    for y in range(size):
        for x in range(size):
            dx, dy = x + 0.5 - m, y + 0.5 - m
            r = math.hypot(dx, dy)
            a = math.atan2(dy, dx) + angle
            tooth = math.cos(teeth * a) > 0.25
            if r_hole <= r <= (r_tooth if tooth else r_body):
                c.set(x, y, color)
    return c


def grid_icon(size, colors, gap):
    c = Canvas(size, size)
    cell = (size - gap) // 2
    for i, col in enumerate(colors):
        x = (i % 2) * (cell + gap)
        y = (i // 2) * (cell + gap)
        c.rect(x, y, cell, cell, col)
        if cell >= 4:  # round the corners a little
            for cx, cy in ((x, y), (x + cell - 1, y), (x, y + cell - 1), (x + cell - 1, y + cell - 1)):
                c.set(cx, cy, (0, 0, 0, 0))
    return c


# Back-display menu icons, 12 x 12.

START_12 = [
    "............",
    "...#........",
    "...##.......",
    "...###......",
    "...####.....",
    "...#####....",
    "...#####....",
    "...####.....",
    "...###......",
    "...##.......",
    "...#........",
    "............",
]
SETUP_12 = [
    "............",
    "..##........",
    "############",
    "..##........",
    "............",
    ".......##...",
    "############",
    ".......##...",
    "............",
    "....##......",
    "############",
    "....##......",
]
TIMER_12 = [
    "....####....",
    ".....##.....",
    "...######...",
    "..#......#..",
    ".#...#....#.",
    ".#...#....#.",
    ".#...###..#.",
    ".#........#.",
    ".#........#.",
    "..#......#..",
    "...######...",
    "............",
]
THEME_12 = [
    "...######...",
    "..#...####..",
    ".#....#####.",
    "#.....######",
    "#.....######",
    "#.....######",
    "#.....######",
    "#.....######",
    ".#....#####.",
    "..#...####..",
    "...######...",
    "............",
]
BRIGHTNESS_12 = [
    ".....##.....",
    ".#...##...#.",
    "..#......#..",
    "....####....",
    "...######...",
    "##.######.##",
    "##.######.##",
    "...######...",
    "....####....",
    "..#......#..",
    ".#...##...#.",
    ".....##.....",
]
DEBUG_12 = [
    "..#......#..",
    "...#....#...",
    "....####....",
    "...######...",
    "#.#.####.#.#",
    ".#.######.#.",
    "...######...",
    "##.######.##",
    "...######...",
    ".#.######.#.",
    "#...####...#",
    "............",
]
SOUND_ON_12 = [
    "....#.......",
    "...##....#..",
    "..###.....#.",
    "#####.#...#.",
    "#####..#...#",
    "#####..#...#",
    "#####..#...#",
    "#####.#...#.",
    "..###.....#.",
    "...##....#..",
    "....#.......",
    "............",
]
SOUND_OFF_12 = [
    "....#.......",
    "...##.......",
    "..###.......",
    "#####.#...#.",
    "#####..#.#..",
    "#####...#...",
    "#####..#.#..",
    "#####.#...#.",
    "..###.......",
    "...##.......",
    "....#.......",
    "............",
]

# Front-display menu icons, 8 x 8 and 7 x 7.

TIMER_8 = [
    "...##...",
    ".######.",
    "#......#",
    "#..#...#",
    "#..#...#",
    "#..###.#",
    "#......#",
    ".######.",
]
THEME_8 = [
    "..####..",
    ".#..###.",
    "#...####",
    "#...####",
    "#...####",
    "#...####",
    ".#..###.",
    "..####..",
]
SOUND_7 = [
    "...#...",
    "..##.#.",
    "####..#",
    "####..#",
    "####..#",
    "..##.#.",
    "...#...",
]
SOUND_OFF_7 = [
    "...#...",
    "..##...",
    "####.#.",
    "#####..",
    "####.#.",
    "..##...",
    "...#...",
]
BRIGHTNESS_7 = [
    "#..#..#",
    ".#...#.",
    "..###..",
    "#.###.#",
    "..###..",
    ".#...#.",
    "#..#..#",
]
DEBUG_7 = [
    ".#...#.",
    "..#.#..",
    ".#####.",
    "#.###.#",
    ".#####.",
    "#.###.#",
    "..###..",
]
GEAR_7 = [
    "...#...",
    ".#####.",
    ".#...#.",
    "##...##",
    ".#...#.",
    ".#####.",
    "...#...",
]
GRID_7 = [
    "###.###",
    "###.###",
    "###.###",
    ".......",
    "###.###",
    "###.###",
    "###.###",
]

# Status bar marks (back display).

BLE_6X8 = [
    "..#...",
    "..##..",
    "#.#.#.",
    ".###..",
    ".###..",
    "#.#.#.",
    "..##..",
    "..#...",
]
WIFI_8X8 = [
    "........",
    ".######.",
    "#......#",
    "..####..",
    ".#....#.",
    "...##...",
    "...##...",
    "........",
]
SOUND_ON_8X8 = [
    "...#....",
    "..##.#..",
    "####..#.",
    "####..#.",
    "####..#.",
    "..##.#..",
    "...#....",
    "........",
]
SOUND_OFF_8X8 = [
    "...#....",
    "..##....",
    "####.#.#",
    "####..#.",
    "####.#.#",
    "..##....",
    "...#....",
    "........",
]
USB_8X12 = [
    "...##...",
    "..####..",
    "...##...",
    "#..##.##",
    "#..##.##",
    "#..##..#",
    ".#.##.#.",
    "..###...",
    "...##...",
    "...##...",
    "..####..",
    "..####..",
]
CHARGING_4X7 = ["..##", ".##.", "##..", "####", "..##", ".##.", "##.."]
ERROR_2X9 = ["##", "##", "##", "##", "##", "##", "..", "##", "##"]
PAUSE_5X5 = ["##.##"] * 5
TICK_6X5 = [".....#", "....##", "#..##.", "####..", ".##..."]


def battery_8x18():
    # Cap on row 0; outline rows 1 to 17; one clear pixel between outline and the charge bar,
    # which the status bar draws inside with paddings top 3, bottom 2, left 2, right 2.
    c = Canvas(8, 18)
    c.rect(2, 0, 4, 1, WHITE)
    c.frame(0, 1, 8, 17, WHITE)
    return c


def header(text, icon, font, sx, sy, width, height=16):
    c = Canvas(width, height)
    x = 0
    if icon is not None:
        c.blit(icon, 0, (height - icon.height) // 2)
        x = icon.width + 2
    th = font.height * sy
    c.text(text, x, (height - th) // 2, WHITE, font, sx, sy)
    return c


def star_5():
    return art([".....", "..#..", ".###.", "..#..", "....."])


def active_indicator(right):
    # Chevrons that point at the "ACTIVE" label between the two images, darker nearer to it.
    c = Canvas(28, 7)
    for i in range(5):
        x0 = 2 + i * 5
        a = 60 + i * 48
        for d in range(4):
            for y in (3 - d, 3 + d):
                x = x0 + (3 - d)
                c.set(27 - x if right else x, y, (0, 0, 0, a))
    return c


def rest_done_72x16():
    c = Canvas(72, 16, BLACK)
    tick = art(TICK_6X5, GREEN)
    c.frame(0, 0, 72, 16, (6, 60, 26))
    w = BIG.text_width("REST DONE") + 3 + tick.width
    x = (72 - w) // 2
    c.text("REST DONE", x, 4, GREEN)
    c.blit(tick, x + BIG.text_width("REST DONE") + 3, 6)
    return formats.lv_image(c, "RGB888")


def lab_test_72x16():
    # Colour bars over grey and primary ramps: checks colour order, gamma and every column.
    c = Canvas(72, 16, BLACK)
    bars = [
        (255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0),
    ]
    for i, col in enumerate(bars):
        c.rect(i * 9, 0, 9, 10, col)
    for x in range(72):
        v = round(x * 255 / 71)
        c.set(x, 10, (v, v, v))
        c.set(x, 11, (v, v, v))
        c.set(x, 12, (v, 0, 0))
        c.set(x, 13, (0, v, 0))
        c.set(x, 14, (0, 0, v))
        c.set(x, 15, (255, 255, 255) if x % 2 == 0 else (0, 0, 0))
    return formats.lv_image(c, "RGB888")


def placeholder_front_49x16():
    c = Canvas(49, 16, BLACK)
    edge = (48, 48, 56)
    for x in range(1, 48):
        if x % 3 != 2:
            c.set(x, 0, edge)
            c.set(x, 15, edge)
    for y in range(1, 15):
        if y % 3 != 2:
            c.set(0, y, edge)
            c.set(48, y, edge)
    return formats.lv_image(c, "RGB888")


def placeholder_back_98x44():
    c = Canvas(98, 44, BLACK)
    c.frame(0, 0, 98, 44, (96, 96, 96))
    for y in (0, 43):
        c.set(0, y, BLACK)
        c.set(97, y, BLACK)
    for i in range(4):
        for row in range(2):
            x, y = 7 + i * 22, 4 + row * 13
            shade = 40 + 12 * ((i + row) % 3)
            c.rect(x, y, 18, 10, (shade, shade, shade))
            c.frame(x, y, 18, 10, (90, 90, 90))
    return formats.lv_image(c, "L8")


def builders():
    """Image builders by asset path."""
    zolt = "/ext/apps_assets/zolt/images/"
    custom = "/ext/apps_assets/custom/images/"
    settings = "/ext/apps_assets/settings/images/"
    apps = "/ext/apps_assets/apps_menu/images/"
    bar = "/ext/apps_assets/status_bar/images/"
    bolt = art(BOLT_7X12)
    return {
        bar + "ble_6x8.bin": lambda: argb(art(BLE_6X8)),
        bar + "wifi_8x8.bin": lambda: argb(art(WIFI_8X8)),
        bar + "sound_on_8x8.bin": lambda: argb(art(SOUND_ON_8X8)),
        bar + "sound_off_8x8.bin": lambda: argb(art(SOUND_OFF_8X8)),
        bar + "usb_8x12.bin": lambda: argb(art(USB_8X12)),
        bar + "battery_8x18.bin": lambda: argb(battery_8x18()),
        bar + "battery_charging_4x7.bin": lambda: argb(art(CHARGING_4X7, GREY)),
        bar + "battery_error_2x9.bin": lambda: argb(art(ERROR_2X9, GREY)),
        zolt + "header_zolt_39x16.bin": lambda: argb(header("ZOLT", bolt, SMALL, 2, 2, 39)),
        zolt + "start_12x12.bin": lambda: argb(art(START_12)),
        zolt + "setup_12x12.bin": lambda: argb(art(SETUP_12)),
        zolt + "timer_12x12.bin": lambda: argb(art(TIMER_12)),
        zolt + "theme_12x12.bin": lambda: argb(art(THEME_12)),
        zolt + "timer_8x8.bin": lambda: argb(art(TIMER_8, RED)),
        zolt + "theme_8x8.bin": lambda: argb(art(THEME_8, MAGENTA)),
        zolt + "rest_done_72x16.bin": rest_done_72x16,
        zolt + "pause_5x5.bin": lambda: argb(art(PAUSE_5X5)),
        zolt + "tick_red_6x5.bin": lambda: argb(art(TICK_6X5, RED)),
        zolt + "active_indicator_left_28x7.bin": lambda: argb(active_indicator(False)),
        zolt + "active_indicator_right_28x7.bin": lambda: argb(active_indicator(True)),
        custom + "header_custom_42x16.bin": lambda: argb(header("CUSTOM", star_5(), BIG, 1, 1, 42)),
        custom + "start_12x12.bin": lambda: argb(art(START_12)),
        custom + "setup_12x12.bin": lambda: argb(art(SETUP_12)),
        custom + "theme_12x12.bin": lambda: argb(art(THEME_12)),
        custom + "theme_8x8.bin": lambda: argb(art(THEME_8, ORANGE)),
        settings + "settings_back_7x7.bin": lambda: argb(art(GEAR_7)),
        settings + "settings_back_18x18.bin": lambda: argb(gear(18)),
        settings + "sound_front_7x7.bin": lambda: argb(art(SOUND_7, CYAN)),
        settings + "sound_on_front_7x7.bin": lambda: argb(art(SOUND_7, GREEN)),
        settings + "sound_off_front_7x7.bin": lambda: argb(art(SOUND_OFF_7, scale(RED, 0.9))),
        settings + "brightness_front_7x7.bin": lambda: argb(art(BRIGHTNESS_7, YELLOW)),
        settings + "debug_front_7x7.bin": lambda: argb(art(DEBUG_7, mix(GREEN, YELLOW, 0.4))),
        settings + "sound_on_back_12x12.bin": lambda: argb(art(SOUND_ON_12)),
        settings + "sound_off_back_12x12.bin": lambda: argb(art(SOUND_OFF_12)),
        settings + "brightness_back_12x12.bin": lambda: argb(art(BRIGHTNESS_12)),
        settings + "debug_back_12x12.bin": lambda: argb(art(DEBUG_12)),
        apps + "apps_menu_back_7x7.bin": lambda: argb(art(GRID_7)),
        apps + "apps_menu_back_18x18.bin": lambda: argb(grid_icon(18, [WHITE] * 4, 2)),
        apps + "apps_placeholder_front_49x16.bin": placeholder_front_49x16,
        apps + "apps_placeholder_back_98x44.bin": placeholder_back_98x44,
        "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin": lab_test_72x16,
    }
