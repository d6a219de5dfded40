/* Build-time tool: turns pixel fonts from the font packages (outline fonts drawn on a pixel grid
 * or bitmap fonts, read with FreeType) into the firmware's 1-bit LVGL bitmap fonts, as C++
 * sources.
 *
 * font_gen <out.cpp> <symbol> <line height> <base line> <source>...
 * with each source a font file as <file>@<units per pixel> (a bitmap font: @<pixel size>), or
 * art:numerals or
 * art:numerals_condensed for the digits drawn below.
 *
 * Each font file is rendered at the size where one of its design pixels is one screen pixel
 * (units per em / units per pixel), without antialiasing. A glyph comes from the first file
 * that has it; glyph rows outside the line are cut, so no glyph draws outside its line. The
 * symbols the firmware shows that the pixel fonts lack (list cursors, the infinity sign) are
 * drawn here, scaled to the font's capital height. */

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Glyph {
    uint32_t unicode;
    uint32_t bitmap_index;
    int adv, w, h, ofs_x, ofs_y;
};

/* A glyph as rows of pixels, top row first, with its place relative to the pen and baseline. */
struct Drawn {
    int adv = 0;
    int ofs_x = 0;
    int top = 0; /* rows above the baseline of the first row */
    std::vector<std::string> rows;
};


std::vector<uint32_t> charset() {
    std::vector<uint32_t> cs;
    for (uint32_t c = 0x20; c <= 0x7E; c++)
        cs.push_back(c);
    for (uint32_t c = 0xA0; c <= 0xFF; c++)
        cs.push_back(c);
    /* symbols the firmware shows: bullet, ellipsis, infinity, the list cursors and arrows */
    for (uint32_t c : {0x2022u, 0x2026u, 0x221Eu, 0x25B9u, 0x25C3u})
        cs.push_back(c);
    return cs;
}

/* The pixel art of the drawn symbols at scale 1, for a capital height of 5 rows. Each is placed
 * with its bottom row `lift` rows above the baseline. */
struct Art {
    uint32_t unicode;
    int lift;
    std::vector<const char*> rows;
};

const Art drawn_art[] = {
    {0x221E, 1, {".XX.XX.", "X..X..X", ".XX.XX."}},
    {0x25B9, 0, {"X..", "XX.", "X.X", "XX.", "X.."}},
    {0x25C3, 0, {"..X", ".XX", "X.X", ".XX", "..X"}},
};

/* Digits of the timer's numeral faces, eight rows tall on a fixed pitch so that a running time
 * keeps its place, with the two letters the overview's values use ("5m", "1h"): "numerals"
 * five columns wide, "numerals_condensed" four. */
const Art numerals_art[] = {
    {'0', 0, {".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."}},
    {'1', 0, {"..X..", ".XX..", "X.X..", "..X..", "..X..", "..X..", "..X..", "XXXXX"}},
    {'2', 0, {".XXX.", "X...X", "....X", "...X.", "..X..", ".X...", "X....", "XXXXX"}},
    {'3', 0, {".XXX.", "X...X", "....X", "..XX.", "....X", "....X", "X...X", ".XXX."}},
    {'4', 0, {"...X.", "..XX.", ".X.X.", "X..X.", "XXXXX", "...X.", "...X.", "...X."}},
    {'5', 0, {"XXXXX", "X....", "XXXX.", "....X", "....X", "....X", "X...X", ".XXX."}},
    {'6', 0, {".XXX.", "X....", "X....", "XXXX.", "X...X", "X...X", "X...X", ".XXX."}},
    {'7', 0, {"XXXXX", "....X", "...X.", "...X.", "..X..", "..X..", "..X..", "..X.."}},
    {'8', 0, {".XXX.", "X...X", "X...X", ".XXX.", "X...X", "X...X", "X...X", ".XXX."}},
    {'9', 0, {".XXX.", "X...X", "X...X", "X...X", ".XXXX", "....X", "....X", ".XXX."}},
    {':', 1, {".X", ".X", "..", "..", ".X", ".X"}},
    {'h', 0, {"X....", "X....", "X....", "XXXX.", "X...X", "X...X", "X...X", "X...X"}},
    {'m', 0, {"XXXX.", "X.X.X", "X.X.X", "X.X.X", "X.X.X"}},
};

const Art numerals_condensed_art[] = {
    {'0', 0, {".XX.", "X..X", "X..X", "X..X", "X..X", "X..X", "X..X", ".XX."}},
    {'1', 0, {".X..", "XX..", ".X..", ".X..", ".X..", ".X..", ".X..", "XXX."}},
    {'2', 0, {".XX.", "X..X", "...X", "..X.", "..X.", ".X..", "X...", "XXXX"}},
    {'3', 0, {".XX.", "X..X", "...X", ".XX.", "...X", "...X", "X..X", ".XX."}},
    {'4', 0, {"..X.", ".XX.", "X.X.", "X.X.", "XXXX", "..X.", "..X.", "..X."}},
    {'5', 0, {"XXXX", "X...", "XXX.", "...X", "...X", "...X", "X..X", ".XX."}},
    {'6', 0, {".XX.", "X...", "X...", "XXX.", "X..X", "X..X", "X..X", ".XX."}},
    {'7', 0, {"XXXX", "...X", "..X.", "..X.", ".X..", ".X..", ".X..", ".X.."}},
    {'8', 0, {".XX.", "X..X", "X..X", ".XX.", "X..X", "X..X", "X..X", ".XX."}},
    {'9', 0, {".XX.", "X..X", "X..X", "X..X", ".XXX", "...X", "...X", ".XX."}},
    {':', 1, {".X", ".X", "..", "..", ".X", ".X"}},
};

/* The art scaled by `scale`, with one column of space after it. */
Drawn draw_symbol(const Art& art, int scale) {
    Drawn d;
    for (const char* row : art.rows) {
        std::string wide;
        for (const char* p = row; *p; p++)
            wide.append((size_t)scale, *p);
        for (int i = 0; i < scale; i++)
            d.rows.push_back(wide);
    }
    d.top = art.lift * scale + (int)d.rows.size();
    d.adv = (int)d.rows[0].size() + scale;
    return d;
}

bool render(FT_Face face, uint32_t cp, Drawn* out) {
    if (!FT_Get_Char_Index(face, cp))
        return false;
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME))
        return false;
    FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& b = g->bitmap;
    out->adv = (int)((g->advance.x + 32) >> 6);
    out->ofs_x = g->bitmap_left;
    out->top = g->bitmap_top;
    out->rows.clear();
    for (unsigned y = 0; y < b.rows; y++) {
        std::string row;
        for (unsigned x = 0; x < b.width; x++) {
            bool on = b.pixel_mode == FT_PIXEL_MODE_MONO
                          ? (b.buffer[y * b.pitch + (x >> 3)] & (0x80 >> (x & 7))) != 0
                          : b.buffer[y * b.pitch + x] >= 128;
            row.push_back(on ? 'X' : '.');
        }
        out->rows.push_back(row);
    }
    return true;
}

/* Cuts the rows outside the line (above `ascent` or at or below `descent` under the baseline)
 * and the empty border, so the box holds ink only. */
void trim(Drawn* d, int ascent, int descent) {
    while (!d->rows.empty() && d->top > ascent) {
        d->rows.erase(d->rows.begin());
        d->top--;
    }
    while (!d->rows.empty() && d->top - (int)d->rows.size() < -descent)
        d->rows.pop_back();
    auto empty_row = [](const std::string& r) { return r.find('X') == std::string::npos; };
    while (!d->rows.empty() && empty_row(d->rows.front())) {
        d->rows.erase(d->rows.begin());
        d->top--;
    }
    while (!d->rows.empty() && empty_row(d->rows.back()))
        d->rows.pop_back();
    if (d->rows.empty())
        return;
    size_t left = d->rows[0].size(), right = 0;
    for (const std::string& r : d->rows) {
        size_t first = r.find('X'), last = r.rfind('X');
        if (first != std::string::npos) {
            left = std::min(left, first);
            right = std::max(right, last + 1);
        }
    }
    for (std::string& r : d->rows)
        r = r.substr(left, right - left);
    d->ofs_x += (int)left;
}

/* A font file rendered with FreeType, or one of the drawn digit sets above. */
struct Source {
    FT_Face face = nullptr;
    const Art* art = nullptr;
    size_t art_count = 0;
    std::string path;
};

bool source_glyph(const Source& s, uint32_t cp, Drawn* out) {
    for (size_t i = 0; i < s.art_count; i++) {
        if (s.art[i].unicode == cp) {
            *out = draw_symbol(s.art[i], 1);
            return true;
        }
    }
    return s.face && render(s.face, cp, out);
}

bool parse_source(FT_Library lib, const char* arg, Source* out) {
    out->path = arg;
    if (strcmp(arg, "art:numerals") == 0) {
        out->art = numerals_art;
        out->art_count = std::size(numerals_art);
        return true;
    }
    if (strcmp(arg, "art:numerals_condensed") == 0) {
        out->art = numerals_condensed_art;
        out->art_count = std::size(numerals_condensed_art);
        return true;
    }
    const char* at = strrchr(arg, '@');
    if (!at) {
        fprintf(stderr, "font_gen: %s: expected FILE@UNITS_PER_PIXEL\n", arg);
        return false;
    }
    out->path.assign(arg, (size_t)(at - arg));
    const double units_per_pixel = atof(at + 1);
    if (units_per_pixel <= 0 || FT_New_Face(lib, out->path.c_str(), 0, &out->face)) {
        fprintf(stderr, "font_gen: cannot open %s\n", arg);
        return false;
    }
    if (!FT_IS_SCALABLE(out->face)) {
        /* a bitmap font: its strike of the pixel size given in place of the units per pixel */
        int best = 0;
        for (int i = 0; i < out->face->num_fixed_sizes; i++)
            if (std::abs(out->face->available_sizes[i].height - units_per_pixel) <
                std::abs(out->face->available_sizes[best].height - units_per_pixel))
                best = i;
        return out->face->num_fixed_sizes > 0 && FT_Select_Size(out->face, best) == 0;
    }
    /* one design pixel to one screen pixel: the em in pixels, in 26.6 points at 72 dpi */
    const double em_px = out->face->units_per_EM / units_per_pixel;
    FT_Set_Char_Size(out->face, 0, (FT_F26Dot6)std::lround(em_px * 64), 72, 72);
    return true;
}

int cap_height(const std::vector<Source>& sources) {
    for (const Source& s : sources) {
        Drawn h;
        if (source_glyph(s, 'H', &h))
            return std::max(1, h.top);
    }
    return 5;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: font_gen out.cpp symbol line_height base_line font@upp...\n");
        return 2;
    }
    const char* out_path = argv[1];
    std::string symbol = argv[2];
    const int line_height = atoi(argv[3]);
    const int base_line = atoi(argv[4]);
    if (line_height <= 0 || base_line < 0 || base_line >= line_height) {
        fprintf(stderr, "font_gen: bad line height %d or base line %d\n", line_height, base_line);
        return 2;
    }
    FT_Library lib;
    if (FT_Init_FreeType(&lib))
        return 1;
    std::vector<Source> sources;
    for (int i = 5; i < argc; i++) {
        Source s;
        if (!parse_source(lib, argv[i], &s))
            return 1;
        sources.push_back(s);
    }
    const int ascent = line_height - base_line;
    /* the symbols' scale: whole multiples of their five rows that fit under the capitals */
    const int cap = cap_height(sources);
    const int scale = std::max(1, std::min(cap, ascent) / 5);

    std::vector<uint8_t> bitmap;
    std::vector<Glyph> glyphs;
    for (uint32_t cp : charset()) {
        Drawn d;
        bool found = false;
        for (const Art& art : drawn_art) {
            if (art.unicode == cp) {
                d = draw_symbol(art, scale);
                found = true;
            }
        }
        for (size_t i = 0; !found && i < sources.size(); i++)
            found = source_glyph(sources[i], cp, &d);
        if (!found)
            continue;
        trim(&d, ascent, base_line);
        /* a word space of at least half the capital height (a face rendered at a size off its
         * grid can round it down to two columns between seven-row capitals) */
        if (cp == ' ')
            d.adv = std::max(d.adv, cap / 2);
        /* Ink stays within the glyph's advance: a label sized by advances then holds all of its
         * ink (some faces let a glyph such as "<" reach left of its origin). */
        if (!d.rows.empty() && d.ofs_x < 0) {
            d.adv -= d.ofs_x;
            d.ofs_x = 0;
        }
        if (!d.rows.empty() && d.ofs_x + (int)d.rows[0].size() > d.adv)
            d.adv = d.ofs_x + (int)d.rows[0].size();
        Glyph gl;
        gl.unicode = cp;
        gl.bitmap_index = (uint32_t)bitmap.size();
        gl.adv = d.adv;
        gl.h = (int)d.rows.size();
        gl.w = gl.h ? (int)d.rows[0].size() : 0;
        gl.ofs_x = gl.h ? d.ofs_x : 0;
        gl.ofs_y = gl.h ? d.top - gl.h : 0;
        /* pack rows without padding, most significant bit first */
        uint32_t bit = 0;
        uint8_t cur = 0;
        for (const std::string& row : d.rows) {
            for (char c : row) {
                if (c == 'X')
                    cur |= (uint8_t)(0x80 >> (bit & 7));
                bit++;
                if ((bit & 7) == 0) {
                    bitmap.push_back(cur);
                    cur = 0;
                }
            }
        }
        if (bit & 7)
            bitmap.push_back(cur);
        glyphs.push_back(gl);
    }

    FILE* out = fopen(out_path, "w");
    if (!out)
        return 1;
    fprintf(out, "/* Generated by font_gen at build time from:");
    for (const Source& s : sources)
        fprintf(out, " %s", s.path.c_str());
    fprintf(out, " */\n\n#include \"lv_fonts.h\"\n\n");
    fprintf(out, "namespace {\n\nconst uint8_t bitmap[] = {");
    for (size_t i = 0; i < bitmap.size(); i++)
        fprintf(out, "%s0x%02X,", i % 16 ? " " : "\n    ", bitmap[i]);
    if (bitmap.empty())
        fprintf(out, "0");
    fprintf(out, "\n};\n\nconst lv_font_bitmap_glyph_t glyphs[] = {\n");
    for (const Glyph& g : glyphs)
        fprintf(
            out,
            "    {0x%04X, %u, %d, %d, %d, %d, %d},\n",
            g.unicode,
            g.bitmap_index,
            g.adv,
            g.w,
            g.h,
            g.ofs_x,
            g.ofs_y
        );
    fprintf(
        out,
        "};\n\nconst lv_font_bitmap_dsc_t dsc = {glyphs, %zu, bitmap};\n\n} // namespace\n\n",
        glyphs.size()
    );
    fprintf(
        out,
        "const lv_font_t %s = {\n    lv_font_bitmap_get_glyph_dsc,\n    "
        "lv_font_bitmap_get_glyph_bitmap,\n"
        "    %d,\n    %d,\n    0,\n    0,\n    0,\n    &dsc,\n    nullptr,\n    nullptr,\n};\n",
        symbol.c_str(),
        line_height,
        base_line
    );
    fclose(out);
    for (Source& s : sources)
        if (s.face)
            FT_Done_Face(s.face);
    FT_Done_FreeType(lib);
    return 0;
}
