/* Bitmap fonts, UTF-8, recolour markup and line breaking. */

#include "lv_internal.h"

#include <stdio.h>

// Binary search over the glyph table, which must be sorted by ascending unicode value. On a miss
// the descriptor is left untouched, so the next font in a fallback chain can fill it.
bool lv_font_bitmap_get_glyph_dsc(
    const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next
) {
    (void)letter_next;
    const lv_font_bitmap_dsc_t* fd = (const lv_font_bitmap_dsc_t*)font->dsc;
    if (!fd)
        return false;
    // The range still to be searched is [lo, hi), with hi excluded; a font with no glyphs skips
    // the loop and reports a miss.
    uint32_t lo = 0, hi = fd->glyph_count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        const lv_font_bitmap_glyph_t* g = &fd->glyphs[mid];
        if (g->unicode == letter) {
            dsc->resolved_font = font;
            dsc->adv_w = g->adv_w;
            dsc->box_w = g->box_w;
            dsc->box_h = g->box_h;
            dsc->ofs_x = g->ofs_x;
            dsc->ofs_y = g->ofs_y;
            dsc->format = 1;
            // The table index is kept so that lv_font_bitmap_get_glyph_bitmap can reach the glyph
            // without a second search.
            dsc->gid = mid;
            return true;
        }
        if (g->unicode < letter)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

// Expects a descriptor filled by a successful lv_font_bitmap_get_glyph_dsc, as resolved_font and
// gid are used unchecked. The result points into the font's own data and must not be freed.
const void* lv_font_bitmap_get_glyph_bitmap(lv_font_glyph_dsc_t* dsc, void* draw_buf) {
    (void)draw_buf;
    const lv_font_bitmap_dsc_t* fd = (const lv_font_bitmap_dsc_t*)dsc->resolved_font->dsc;
    return fd->bitmap + fd->glyphs[dsc->gid].bitmap_index;
}

bool lv_font_get_glyph_dsc(
    const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next
) {
    // Clearing the descriptor makes the later test of resolved_font meaningful: it is null unless
    // a font's callback has set it.
    memset(dsc, 0, sizeof(*dsc));
    // The first font in the fallback chain that has the letter wins. A null font gives false.
    for (const lv_font_t* f = font; f; f = f->fallback) {
        if (f->get_glyph_dsc && f->get_glyph_dsc(f, dsc, letter, letter_next)) {
            if (!dsc->resolved_font)
                dsc->resolved_font = f;
            return true;
        }
    }
    return false;
}

// A letter found in no font has width 0 rather than being an error.
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t g;
    if (!font || !lv_font_get_glyph_dsc(font, &g, letter, letter_next))
        return 0;
    return g.adv_w;
}

int32_t lv_font_get_line_height(const lv_font_t* font) {
    return font ? font->line_height : 0;
}

const lv_font_t* lv_font_get_default(void) {
    return nullptr;
}

// Decodes one character and moves *i past it, by at least one byte even on malformed input, so
// loops always progress. It also steps over a terminating zero, so callers have to check the end
// themselves.
uint32_t lv_text_utf8_next(const char* txt, uint32_t* i) {
    const uint8_t* s = (const uint8_t*)txt;
    uint32_t c = s[*i];
    if (c < 0x80) {
        (*i)++;
        return c;
    }
    int extra;
    if ((c & 0xE0) == 0xC0) {
        c &= 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        c &= 0x07;
        extra = 3;
    } else {
        (*i)++;
        return 0xFFFD;
    }
    (*i)++;
    for (int k = 0; k < extra; k++) {
        // A missing continuation byte ends the character but is not consumed, so it is decoded
        // next as a start byte. This also stops a truncated sequence at the string's terminating
        // zero.
        if ((s[*i] & 0xC0) != 0x80)
            return 0xFFFD;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        c = (c << 6) | (s[*i] & 0x3F);
        (*i)++;
    }
    return c;
}

/* Recolour markup "#RRGGBB text#": a '#' opens a parameter that a blank ends, the next '#'
 * closes the coloured text, and "##" shows one '#'. True when the character is markup. */
typedef enum { CMD_WAIT, CMD_PAR, CMD_IN } cmd_state_t;

static bool text_is_cmd(cmd_state_t* state, uint32_t c) {
    // For "#ff0000 Hi#" only H and i are reported as visible. The state must be kept between calls
    // and the characters fed in order.
    if (c == '#') {
        if (*state == CMD_WAIT) {
            *state = CMD_PAR;
            return true;
        }
        if (*state == CMD_PAR) {
            *state = CMD_WAIT; /* "##" */
            return false;
        }
        *state = CMD_WAIT;
        return true;
    }
    if (*state == CMD_PAR) {
        // The blank that ends the parameter is markup too and takes no width.
        if (c == ' ')
            *state = CMD_IN;
        return true;
    }
    return false;
}

// Measures len bytes, not characters. Spacing counts only between visible characters: three glyphs
// of width 8 with spacing 2 give 3 * 10 - 2 = 28.
int32_t lv_text_line_width(
    const char* text, uint32_t len, const lv_font_t* font, int32_t letter_space, bool recolor
) {
    if (!font)
        return 0;
    int32_t w = 0;
    uint32_t i = 0;
    bool any = false;
    cmd_state_t st = CMD_WAIT;
    while (i < len) {
        uint32_t c = lv_text_utf8_next(text, &i);
        if (recolor && text_is_cmd(&st, c))
            continue;
        // Looks ahead on a copy of the index, so the next character is not consumed; at the end of
        // the range it is passed as 0.
        uint32_t j = i;
        uint32_t next = j < len ? lv_text_utf8_next(text, &j) : 0;
        w += lv_font_get_glyph_width(font, c, next) + letter_space;
        any = true;
    }
    // Without this test, text with no visible characters would get a width of minus one spacing.
    if (any)
        w -= letter_space;
    return w;
}

/* LVGL's break characters, and "/" so that a long path wraps at its folders. */
static bool is_break_char(uint32_t c) {
    return c == ' ' || c == ',' || c == '.' || c == ';' || c == '-' || c == '_' || c == '/';
}

/* Width of the line without its trailing blanks. */
static int32_t
visible_width(const char* s, uint32_t len, const lv_font_t* font, int32_t ls, bool recolor) {
    // Comparing single bytes is enough, because bytes of multi-byte UTF-8 characters are never
    // below 0x80. Dropping '\r' keeps CRLF line ends out of the width.
    while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\r'))
        len--;
    return lv_text_line_width(s, len, font, ls, recolor);
}

// Returns the full number of lines even when it exceeds max_lines, and lines may be null to count
// only. The results point into text and are not zero-terminated. Empty text gives one line, a null
// font none.
uint32_t lv_text_break_lines(
    const char* text,
    const lv_font_t* font,
    int32_t letter_space,
    int32_t max_width,
    bool recolor,
    lv_text_line_t* lines,
    uint32_t max_lines
) {
    uint32_t count = 0;
    uint32_t pos = 0;
    uint32_t total = (uint32_t)strlen(text);
    if (!font)
        return 0;
    while (true) {
        uint32_t start = pos;
        int32_t w = 0;
        uint32_t i = pos;
        uint32_t last_break_end = 0; /* byte index after the last break character */
        bool has_chars = false;
        cmd_state_t st = CMD_WAIT;
        uint32_t end = total;
        uint32_t next_start = total;
        while (i < total) {
            uint32_t char_start = i;
            uint32_t c = lv_text_utf8_next(text, &i);
            if (c == '\n') {
                end = char_start;
                next_start = i;
                break;
            }
            if (recolor && text_is_cmd(&st, c))
                continue;
            uint32_t j = i;
            uint32_t nx = j < total ? lv_text_utf8_next(text, &j) : 0;
            int32_t cw = lv_font_get_glyph_width(font, c, nx);
            int32_t nw = w + (has_chars ? letter_space : 0) + cw;
            // Requiring has_chars puts at least one character on every line, so a width too small
            // for any glyph cannot loop forever. A blank never starts a wrap; it may hang over the
            // edge, as visible_width ignores it.
            if (max_width != LV_COORD_MAX && nw > max_width && has_chars && c != ' ') {
                // With glyphs 10 wide, no spacing and a limit of 50, "aaa bbb" overflows at the
                // second b. The line ends after the blank, with length 4 and width 30, and the
                // next starts at the first b. A word without a break character is split before the
                // overflowing one.
                if (last_break_end > start) {
                    end = last_break_end;
                    next_start = last_break_end;
                } else {
                    end = char_start;
                    next_start = char_start;
                }
                break;
            }
            w = nw;
            has_chars = true;
            if (is_break_char(c))
                last_break_end = i;
        }
        if (lines && count < max_lines) {
            lines[count].start = text + start;
            lines[count].len = end - start;
            lines[count].width =
                visible_width(text + start, end - start, font, letter_space, recolor);
        }
        count++;
        // For "a\n" the first line ends at index 1 and the next would start at 2, the total
        // length, so an empty second line is added.
        if (next_start >= total) {
            /* a final line feed starts one more, empty line */
            if (next_start == total && end < total && text[end] == '\n') {
                if (lines && count < max_lines) {
                    lines[count].start = text + total;
                    lines[count].len = 0;
                    lines[count].width = 0;
                }
                count++;
            }
            break;
        }
        /* blanks at a wrap point belong to the ended line */
        pos = next_start;
    }
    return count;
}

void lv_text_get_size(
    lv_point_t* size_res,
    const char* text,
    const lv_font_t* font,
    int32_t letter_space,
    int32_t line_space,
    int32_t max_width,
    lv_text_flag_t flag
) {
    size_res->x = 0;
    size_res->y = 0;
    if (!text || !font)
        return;
    if (flag & LV_TEXT_FLAG_EXPAND)
        max_width = LV_COORD_MAX;
    bool recolor = flag & LV_TEXT_FLAG_RECOLOR;
    // The first pass only counts, so that the array can be sized; the second fills it with the
    // same arguments. Up to 16 lines need no heap memory.
    uint32_t n = lv_text_break_lines(text, font, letter_space, max_width, recolor, nullptr, 0);
    if (n == 0)
        n = 1;
    lv_text_line_t stack_lines[16];
    lv_text_line_t* lines =
        n <= 16 ? stack_lines : (lv_text_line_t*)malloc(n * sizeof(lv_text_line_t));
    // The size stays 0 by 0 when the allocation fails.
    if (!lines)
        return;
    n = lv_text_break_lines(text, font, letter_space, max_width, recolor, lines, n);
    int32_t w = 0;
    for (uint32_t i = 0; i < n; i++)
        if (lines[i].width > w)
            w = lines[i].width;
    if (lines != stack_lines)
        free(lines);
    size_res->x = w;
    // Line spacing applies only between lines: 3 lines of height 20 with spacing 4 give 60 + 8 =
    // 68. Negative spacing can shrink the sum, so it is held to at least one line height.
    size_res->y = (int32_t)n * font->line_height + ((int32_t)n - 1) * line_space;
    if (size_res->y < font->line_height)
        size_res->y = font->line_height;
}

bool lv_text_is_cmd(int* state, uint32_t c) {
    // The state travels as a plain int because the enum is private to this source. Callers start a
    // text with 0, which is CMD_WAIT.
    cmd_state_t st = (cmd_state_t)*state;
    bool r = text_is_cmd(&st, c);
    *state = (int)st;
    return r;
}
