/* zolt-glyph-dump: writes the glyph bitmaps of the firmware's generated fonts to a text file, so
 * simulator tests can read text off a captured display. One "font" line per font, then one
 * "glyph" line per printable ASCII letter it has:
 *   font <name> line_height <n> base_line <n>
 *   glyph <code> adv <n> w <n> h <n> x <ofs_x> y <ofs_y> rows <row>,<row>,...
 * where each row is the glyph box's pixels left to right, '#' lit and '.' not. ofs_y is the
 * box's bottom above the base line, as in the font's own descriptors. */

#include <lv_fonts.h>

#include <cstdio>

namespace {

struct NamedFont {
    const char* name;
    const lv_font_t* font;
};

const NamedFont fonts[] = {
    {"tiny_6", &lv_font_tiny_6},
    {"tiny5_8", &lv_font_tiny5_8},
    {"cubic_12", &lv_font_cubic_12},
    {"ark_regular_10", &lv_font_ark_regular_10},
    {"ark_regular_20", &lv_font_ark_regular_20},
    {"ark_numerals_regular_10", &lv_font_ark_numerals_regular_10},
    {"ark_numerals_small_10", &lv_font_ark_numerals_small_10},
    {"ark_numerals_condensed_10", &lv_font_ark_numerals_condensed_10},
    {"somybmp_7", &lv_font_somybmp_7},
};

bool bit(const uint8_t* bitmap, unsigned index) {
    return (bitmap[index / 8] >> (7 - index % 8)) & 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zolt-glyph-dump <out.txt>\n");
        return 2;
    }
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    for (const NamedFont& named : fonts) {
        const lv_font_t* font = named.font;
        fprintf(
            out,
            "font %s line_height %d base_line %d\n",
            named.name,
            (int)font->line_height,
            (int)font->base_line
        );
        for (uint32_t letter = 0x20; letter < 0x7F; letter++) {
            lv_font_glyph_dsc_t dsc = {};
            if (!font->get_glyph_dsc(font, &dsc, letter, 0) || dsc.resolved_font != font)
                continue;
            const uint8_t* bitmap = (const uint8_t*)font->get_glyph_bitmap(&dsc, nullptr);
            fprintf(
                out,
                "glyph %u adv %u w %u h %u x %d y %d rows ",
                (unsigned)letter,
                (unsigned)dsc.adv_w,
                (unsigned)dsc.box_w,
                (unsigned)dsc.box_h,
                (int)dsc.ofs_x,
                (int)dsc.ofs_y
            );
            for (unsigned row = 0; row < dsc.box_h; row++) {
                if (row)
                    fputc(',', out);
                for (unsigned col = 0; col < dsc.box_w; col++)
                    fputc(bitmap && bit(bitmap, row * dsc.box_w + col) ? '#' : '.', out);
            }
            fputc('\n', out);
        }
    }
    const bool ok = fclose(out) == 0;
    return ok ? 0 : 1;
}
