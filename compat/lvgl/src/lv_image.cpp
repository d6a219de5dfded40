/* Image widget and decoders: LVGL's binary image format (files and descriptors) and PNG. */

#include "lv_internal.h"

#include <png.h>

// Turns an image source (a file path or a descriptor in memory) into pixels that can be read by
// coordinate, shows it through an image widget, and carries the drive-letter file layer that the
// file path route uses. Setting a source reads just enough to learn size and format. Full decoding
// waits until lv_image_get_pixels is called, which caches file images in the widget and re-reads
// descriptors on each call. File access goes through drivers registered in lv_global.fs, so the
// driver for a path's letter must be registered before such a source is set.
static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

/* ---- sources ---------------------------------------------------------------------------- */

lv_image_src_t lv_image_src_get_type(const void* src) {
    if (!src)
        return LV_IMAGE_SRC_UNKNOWN;
    const uint8_t* u8 = (const uint8_t*)src;
    if (u8[0] >= 0x20 && u8[0] <= 0x7F)
        return LV_IMAGE_SRC_FILE;
    if (u8[0] >= 0x80)
        return LV_IMAGE_SRC_SYMBOL;
    return LV_IMAGE_SRC_VARIABLE;
}

// Number of palette entries, not bytes; callers multiply by 4. Zero means the format has no
// palette.
static uint32_t palette_size(lv_color_format_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_I1:
        return 2;
    case LV_COLOR_FORMAT_I2:
        return 4;
    case LV_COLOR_FORMAT_I4:
        return 16;
    case LV_COLOR_FORMAT_I8:
        return 256;
    default:
        return 0;
    }
}

// A stride of 0 in the header means "not stated", and the row length is then derived from width
// and format.
static uint32_t header_stride(const lv_image_header_t* h) {
    return h->stride ? h->stride : lv_draw_buf_width_to_stride(h->w, (lv_color_format_t)h->cf);
}

// The gate for every format the pixel reader handles. A new format needs a case here, one in
// lv_image_pixels_get and, if indexed, one in palette_size.
static bool cf_supported(uint32_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_L8:
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_I8:
    case LV_COLOR_FORMAT_A1:
    case LV_COLOR_FORMAT_A2:
    case LV_COLOR_FORMAT_A4:
    case LV_COLOR_FORMAT_A8:
    case LV_COLOR_FORMAT_RGB565:
    case LV_COLOR_FORMAT_RGB888:
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888:
        return true;
    default:
        return false;
    }
}

/* Sets data, palette and stride from raw bytes that follow the header; false when short. */
static bool pixels_from_raw(lv_image_pixels_t* px, const uint8_t* raw, uint32_t raw_size) {
    /* checked before the cast: a format byte from a file may lie outside the enumeration */
    if (!cf_supported(px->header.cf))
        return false;
    // From here the layout is palette first, then rows. An I4 image with stride 5 and height 8
    // needs 16 * 4 + 5 * 8 = 104 bytes.
    lv_color_format_t cf = (lv_color_format_t)px->header.cf;
    uint32_t pal = palette_size(cf) * 4;
    // The resolved stride goes to px->stride, while px->header.stride may remain 0, so pixel
    // access has to use px->stride.
    px->stride = header_stride(&px->header);
    /* a stated stride shorter than a row would put the row's end in the next one, and the last
     * row's beyond the data */
    if ((uint64_t)px->stride * 8U < (uint64_t)px->header.w * lv_color_format_get_bpp(cf))
        return false;
    // Computed in 64 bits so that a large stride times height does not wrap to a small number and
    // pass the size test.
    uint64_t need = pal + (uint64_t)px->stride * px->header.h;
    if (raw_size < need)
        return false;
    // Both pointers refer into raw, nothing is copied; raw has to outlive px.
    px->palette = pal ? raw : nullptr;
    px->data = raw + pal;
    return true;
}

// Reads until the driver reports zero bytes, so short reads are fine and no file size is needed up
// front. On success the caller owns the buffer and must free it; an empty file also succeeds, with
// size 0. On failure the outputs are left unset.
static bool read_whole_file(const char* path, uint8_t** data, uint32_t* size) {
    lv_fs_file_t f;
    if (lv_fs_open(&f, path, LV_FS_MODE_RD) != LV_FS_RES_OK)
        return false;
    uint32_t cap = 4096, len = 0;
    uint8_t* buf = (uint8_t*)malloc(cap);
    bool ok = buf != nullptr;
    while (ok) {
        // Doubling when full keeps cap - len above zero for the next read; a zero-length request
        // would return 0 bytes and look like the end of the file.
        if (len == cap) {
            // Held in a separate pointer because a failed realloc leaves buf allocated, and the
            // cleanup below still has to free it.
            uint8_t* n = (uint8_t*)realloc(buf, cap * 2);
            if (!n) {
                ok = false;
                break;
            }
            buf = n;
            cap *= 2;
        }
        uint32_t br = 0;
        if (lv_fs_read(&f, buf + len, cap - len, &br) != LV_FS_RES_OK) {
            ok = false;
            break;
        }
        if (br == 0)
            break;
        len += br;
    }
    lv_fs_close(&f);
    if (!ok) {
        free(buf);
        return false;
    }
    *data = buf;
    *size = len;
    return true;
}

// Decodes with libpng's simplified API into a newly allocated buffer that px then owns. The input
// bytes are not referenced afterwards, so the caller may free them.
static bool decode_png(const uint8_t* data, uint32_t size, lv_image_pixels_t* px) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size))
        return false;
    // BGRA byte order matches how lv_image_pixels_get reads ARGB8888: blue, green, red, alpha.
    // libpng converts grey, palette and other PNG types to it.
    image.format = PNG_FORMAT_BGRA;
    size_t bytes = PNG_IMAGE_SIZE(image);
    uint8_t* out = (uint8_t*)malloc(bytes ? bytes : 1);
    if (!out) {
        // The begin call allocated libpng state that the finish call would normally release;
        // leaving before that call means freeing it here.
        png_image_free(&image);
        return false;
    }
    // A row stride of 0 asks libpng for tightly packed rows, which is why the stride below is
    // width * 4.
    if (!png_image_finish_read(&image, nullptr, out, 0, nullptr)) {
        free(out);
        png_image_free(&image);
        return false;
    }
    memset(&px->header, 0, sizeof(px->header));
    px->header.magic = LV_IMAGE_HEADER_MAGIC;
    px->header.cf = LV_COLOR_FORMAT_ARGB8888;
    px->header.w = image.width;
    px->header.h = image.height;
    px->header.stride = image.width * 4;
    px->owned = out;
    px->data = out;
    px->palette = nullptr;
    px->stride = image.width * 4;
    return true;
}

// Opens either kind of source into px. For a descriptor, px borrows the caller's memory and owned
// stays null; for a file, owned holds the allocation behind the pixels. Either way
// lv_image_pixels_close is the matching release, and it leaves borrowed memory alone. Symbols and
// null are rejected.
lv_result_t lv_image_pixels_open(const void* src, lv_image_pixels_t* px) {
    // Clearing first leaves owned null on the early failure paths, so closing px after them frees
    // nothing.
    memset(px, 0, sizeof(*px));
    lv_image_src_t type = lv_image_src_get_type(src);
    if (type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t* dsc = (const lv_image_dsc_t*)src;
        px->header = dsc->header;
        if (!dsc->data)
            return LV_RESULT_INVALID;
        uint32_t size = dsc->data_size;
        if (size == 0)
            size = UINT32_MAX; /* descriptors without a size are trusted */
        return pixels_from_raw(px, dsc->data, size) ? LV_RESULT_OK : LV_RESULT_INVALID;
    }
    if (type != LV_IMAGE_SRC_FILE)
        return LV_RESULT_INVALID;
    uint8_t* data;
    uint32_t size;
    if (!read_whole_file((const char*)src, &data, &size))
        return LV_RESULT_INVALID;
    // The content decides, not the file extension. PNG is tested first, then LVGL's own magic
    // byte.
    if (size >= 8 && memcmp(data, png_signature, 8) == 0) {
        bool ok = decode_png(data, size, px);
        // Freed on success too, since the decoded pixels live in their own buffer.
        free(data);
        return ok ? LV_RESULT_OK : LV_RESULT_INVALID;
    }
    // The size test has to come first, because an empty file has no data[0] to look at.
    if (size < sizeof(lv_image_header_t) || data[0] != LV_IMAGE_HEADER_MAGIC) {
        free(data);
        return LV_RESULT_INVALID;
    }
    memcpy(&px->header, data, sizeof(lv_image_header_t));
    // The whole file buffer is kept, because the pixel and palette pointers set next point inside
    // it, past the header. Free owned, never data.
    px->owned = data;
    if (!pixels_from_raw(
            px, data + sizeof(lv_image_header_t), size - (uint32_t)sizeof(lv_image_header_t)
        )) {
        free(data);
        // Clears the pointer to the buffer just freed, so a later close cannot free it a second
        // time.
        memset(px, 0, sizeof(*px));
        return LV_RESULT_INVALID;
    }
    return LV_RESULT_OK;
}

// Safe to call twice, since the clear resets owned to null and free ignores null.
void lv_image_pixels_close(lv_image_pixels_t* px) {
    free(px->owned);
    memset(px, 0, sizeof(*px));
}

// Extracts one packed pixel of 1, 2 or 4 bits, with the leftmost pixel in the highest bits of a
// byte. For x = 5 at 2 bpp, bit is 10, so byte 1 is read and shifted right by 8 - 2 - 2 = 4, then
// masked with 3.
static uint32_t bits_at(const uint8_t* row, int32_t x, uint32_t bpp) {
    uint32_t bit = (uint32_t)x * bpp;
    uint8_t b = row[bit >> 3];
    uint32_t shift = 8 - bpp - (bit & 7);
    return (b >> shift) & ((1u << bpp) - 1);
}

// Returns one pixel as 8-bit channels with straight (not premultiplied) alpha. There is no range
// check: x and y must lie inside the header's width and height, and px must have been opened
// successfully.
lv_color32_t lv_image_pixels_get(const lv_image_pixels_t* px, int32_t x, int32_t y) {
    lv_color32_t c = {0, 0, 0, 0};
    const uint8_t* row = px->data + (uint32_t)y * px->stride;
    switch (px->header.cf) {
    case LV_COLOR_FORMAT_L8:
        c.red = c.green = c.blue = row[x];
        c.alpha = 255;
        break;
    case LV_COLOR_FORMAT_A8:
        // Alpha formats carry no colour, so red, green and blue stay 0 and the caller supplies any
        // tint.
        c.alpha = row[x];
        break;
    case LV_COLOR_FORMAT_A1:
    case LV_COLOR_FORMAT_A2:
    case LV_COLOR_FORMAT_A4: {
        uint32_t bpp = lv_color_format_get_bpp((lv_color_format_t)px->header.cf);
        uint32_t v = bits_at(row, x, bpp);
        // Stretches the value to the full 0 to 255 range. At 2 bpp the values 0, 1, 2, 3 become 0,
        // 85, 170, 255.
        c.alpha = (uint8_t)(v * 255 / ((1u << bpp) - 1));
        break;
    }
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_I8: {
        uint32_t bpp = lv_color_format_get_bpp((lv_color_format_t)px->header.cf);
        // An index of bpp bits cannot exceed the palette that pixels_from_raw reserved: I2 yields
        // at most 3, and its palette has 4 entries.
        uint32_t idx = bpp == 8 ? row[x] : bits_at(row, x, bpp);
        const uint8_t* p = px->palette + idx * 4;
        c.blue = p[0];
        c.green = p[1];
        c.red = p[2];
        c.alpha = p[3];
        break;
    }
    case LV_COLOR_FORMAT_RGB565: {
        // Stored low byte first. Each field is then scaled by its own maximum, so a full 5-bit 31
        // or 6-bit 63 both reach 255, and a red of 16 gives 16 * 255 / 31 = 131.
        uint16_t v = (uint16_t)(row[x * 2] | (row[x * 2 + 1] << 8));
        c.red = (uint8_t)(((v >> 11) & 0x1F) * 255 / 31);
        c.green = (uint8_t)(((v >> 5) & 0x3F) * 255 / 63);
        c.blue = (uint8_t)((v & 0x1F) * 255 / 31);
        c.alpha = 255;
        break;
    }
    case LV_COLOR_FORMAT_RGB888:
        c.blue = row[x * 3];
        c.green = row[x * 3 + 1];
        c.red = row[x * 3 + 2];
        c.alpha = 255;
        break;
    case LV_COLOR_FORMAT_XRGB8888:
        c.blue = row[x * 4];
        c.green = row[x * 4 + 1];
        c.red = row[x * 4 + 2];
        c.alpha = 255;
        break;
    case LV_COLOR_FORMAT_ARGB8888:
        c.blue = row[x * 4];
        c.green = row[x * 4 + 1];
        c.red = row[x * 4 + 2];
        c.alpha = row[x * 4 + 3];
        // Undoes premultiplication: blue 64 at alpha 128 becomes 64 * 255 / 128 = 127. Alpha 0 is
        // skipped to avoid dividing by zero, and 255 would change nothing. The clamp covers a
        // channel larger than its alpha, such as 200 at alpha 100, which would give 510 and wrap
        // in 8 bits.
        if ((px->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) && c.alpha && c.alpha < 255) {
            c.blue = (uint8_t)LV_MIN(255, c.blue * 255 / c.alpha);
            c.green = (uint8_t)LV_MIN(255, c.green * 255 / c.alpha);
            c.red = (uint8_t)LV_MIN(255, c.red * 255 / c.alpha);
        }
        break;
    default:
        break;
    }
    return c;
}

// Learns size and format without decoding, so success does not promise that the pixels can be
// opened later. For a file with an unsupported format, header has already been overwritten when
// the result is invalid.
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header) {
    lv_image_src_t type = lv_image_src_get_type(src);
    if (type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t* dsc = (const lv_image_dsc_t*)src;
        if (!cf_supported(dsc->header.cf))
            return LV_RESULT_INVALID;
        *header = dsc->header;
        return LV_RESULT_OK;
    }
    if (type != LV_IMAGE_SRC_FILE)
        return LV_RESULT_INVALID;
    lv_fs_file_t f;
    if (lv_fs_open(&f, (const char*)src, LV_FS_MODE_RD) != LV_FS_RES_OK)
        return LV_RESULT_INVALID;
    // 24 bytes reach to the end of the height in a PNG's leading IHDR chunk. The same read also
    // serves LVGL's binary format, so the buffer must not become smaller than lv_image_header_t.
    uint8_t head[24];
    uint32_t br = 0;
    lv_fs_res_t res = lv_fs_read(&f, head, sizeof(head), &br);
    lv_fs_close(&f);
    if (res != LV_FS_RES_OK)
        return LV_RESULT_INVALID;
    if (br >= 24 && memcmp(head, png_signature, 8) == 0) {
        memset(header, 0, sizeof(*header));
        header->magic = LV_IMAGE_HEADER_MAGIC;
        header->cf = LV_COLOR_FORMAT_ARGB8888;
        // PNG stores width at byte 16 and height at byte 20, high byte first: 0, 0, 1, 0x40 is
        // 320.
        header->w = ((uint32_t)head[16] << 24 | (uint32_t)head[17] << 16 | (uint32_t)head[18] << 8 |
                     head[19]) &
                    0xFFFF;
        header->h = ((uint32_t)head[20] << 24 | (uint32_t)head[21] << 16 | (uint32_t)head[22] << 8 |
                     head[23]) &
                    0xFFFF;
        header->stride = header->w * 4;
        return LV_RESULT_OK;
    }
    if (br < sizeof(lv_image_header_t) || head[0] != LV_IMAGE_HEADER_MAGIC)
        return LV_RESULT_INVALID;
    memcpy(header, head, sizeof(lv_image_header_t));
    return cf_supported(header->cf) ? LV_RESULT_OK : LV_RESULT_INVALID;
}

/* ---- widget ----------------------------------------------------------------------------- */

static void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_image_t* img = (lv_image_t*)obj;
    img->src = nullptr;
    img->scale_x = LV_SCALE_NONE;
    img->scale_y = LV_SCALE_NONE;
    img->antialias = 1;
    img->align = LV_IMAGE_ALIGN_CENTER;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_ADV_HITTEST);
}

// Drops the cached decode of a file source; the next lv_image_get_pixels decodes again. Pointers
// handed out earlier by that function become invalid. Does nothing when there is no cache.
void lv_image_release_decoded(lv_image_t* img) {
    if (img->decoded) {
        lv_image_pixels_close((lv_image_pixels_t*)img->decoded);
        free(img->decoded);
        img->decoded = nullptr;
    }
}

static void image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_image_t* img = (lv_image_t*)obj;
    lv_image_release_decoded(img);
    // A path is the widget's own copy and is freed here; a descriptor belongs to the caller and is
    // left alone.
    if (img->src_type == LV_IMAGE_SRC_FILE)
        free((void*)img->src);
    img->src = nullptr;
}

const lv_obj_class_t lv_image_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = image_constructor,
    .destructor_cb = image_destructor,
    .event_cb = nullptr,
    .name = "image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_image_t),
    .theme_inheritable = 1,
};

// Two steps: the first allocates the object for this class, the second runs the constructors, so
// the fields are not set up until the init call has returned.
lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The self size is refreshed as well as the drawing, since width and height default to
// LV_SIZE_CONTENT and follow the image.
static void image_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    lv_obj_refresh_self_size(obj);
}

// Replaces the source, or clears it when src is null, which also resets the recorded size to 0.
// Paths are copied, so the caller's string may go away; descriptors are kept by pointer and must
// outlive their use by the widget.
void lv_image_set_src(lv_obj_t* obj, const void* src) {
    lv_image_t* img = (lv_image_t*)obj;
    lv_image_header_t header;
    memset(&header, 0, sizeof(header));
    if (src) {
        // Probed into a local header before the widget is touched, so a failure leaves both the
        // old source and its header intact.
        if (lv_image_decoder_get_info(src, &header) != LV_RESULT_OK) {
            LV_LOG_WARN("failed to get image info");
            return; /* the previous source stays */
        }
    }
    // Marks the area of the old image before its size changes; image_changed marks the new one
    // afterwards.
    lv_obj_invalidate(obj);
    // The cache belongs to the old path and would otherwise be returned for the new one.
    lv_image_release_decoded(img);
    if (img->src_type == LV_IMAGE_SRC_FILE && img->src)
        free((void*)img->src);
    img->src = nullptr;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    img->header = header;
    if (src) {
        lv_image_src_t type = lv_image_src_get_type(src);
        img->src_type = type;
        img->src = type == LV_IMAGE_SRC_FILE ? lv_strdup((const char*)src) : src;
    }
    image_changed(obj);
}

// For a file source this is the widget's own copy of the path, not the pointer passed to
// lv_image_set_src, and it is valid until the source changes.
const void* lv_image_get_src(lv_obj_t* obj) {
    return ((lv_image_t*)obj)->src;
}

// Returns pixels for drawing, or null without a usable source. File images are decoded on first
// use and the result stays owned by the widget, so the caller must not close it; tmp is unused
// then. For descriptors the result is tmp itself, which borrows the descriptor's data and needs no
// close.
const lv_image_pixels_t* lv_image_get_pixels(lv_image_t* img, lv_image_pixels_t* tmp) {
    if (!img->src)
        return nullptr;
    if (img->src_type == LV_IMAGE_SRC_FILE) {
        if (!img->decoded) {
            lv_image_pixels_t* px = (lv_image_pixels_t*)calloc(1, sizeof(lv_image_pixels_t));
            if (!px)
                return nullptr;
            if (lv_image_pixels_open(img->src, px) != LV_RESULT_OK) {
                // Nothing is cached on failure, so each later call tries the file again.
                free(px);
                return nullptr;
            }
            img->decoded = px;
        }
        return (const lv_image_pixels_t*)img->decoded;
    }
    if (lv_image_pixels_open(img->src, tmp) != LV_RESULT_OK)
        return nullptr;
    /* descriptors are read live: their header may have changed since set_src */
    img->header.w = tmp->header.w;
    img->header.h = tmp->header.h;
    return tmp;
}

void lv_image_set_offset_x(lv_obj_t* obj, int32_t x) {
    ((lv_image_t*)obj)->offset.x = x;
    lv_obj_invalidate(obj);
}

void lv_image_set_offset_y(lv_obj_t* obj, int32_t y) {
    ((lv_image_t*)obj)->offset.y = y;
    lv_obj_invalidate(obj);
}

void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom) {
    lv_image_set_scale_x(obj, zoom);
    lv_image_set_scale_y(obj, zoom);
}

// Invalidates before and after, because the drawn area depends on the scale and both old and new
// extents need a redraw. A zoom of 0 is stored as 1, so this setter never leaves a zero scale.
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom) {
    lv_obj_invalidate(obj);
    ((lv_image_t*)obj)->scale_x = (int32_t)(zoom ? zoom : 1);
    lv_obj_invalidate(obj);
}

void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom) {
    lv_obj_invalidate(obj);
    ((lv_image_t*)obj)->scale_y = (int32_t)(zoom ? zoom : 1);
    lv_obj_invalidate(obj);
}

void lv_image_set_rotation(lv_obj_t* obj, int32_t angle) {
    ((lv_image_t*)obj)->rotation = angle; /* stored; the renderer does not rotate */
}

void lv_image_set_pivot(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_image_t* img = (lv_image_t*)obj;
    img->pivot.x = x;
    img->pivot.y = y;
    // Records that a pivot was chosen, which sets an explicit 0, 0 apart from no pivot at all.
    img->pivot_set = 1;
    lv_obj_invalidate(obj);
}

void lv_image_set_antialias(lv_obj_t* obj, bool antialias) {
    ((lv_image_t*)obj)->antialias = antialias ? 1 : 0;
    lv_obj_invalidate(obj);
}

void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align) {
    ((lv_image_t*)obj)->align = align == LV_IMAGE_ALIGN_DEFAULT ? LV_IMAGE_ALIGN_CENTER : align;
    lv_obj_invalidate(obj);
}

// Source width in pixels, without scaling. It comes from the last successful lv_image_set_src, or
// for descriptors from the latest lv_image_get_pixels.
int32_t lv_image_get_src_width(lv_obj_t* obj) {
    return ((lv_image_t*)obj)->header.w;
}

int32_t lv_image_get_src_height(lv_obj_t* obj) {
    return ((lv_image_t*)obj)->header.h;
}

int32_t lv_image_get_scale_x(lv_obj_t* obj) {
    return ((lv_image_t*)obj)->scale_x;
}

int32_t lv_image_get_scale_y(lv_obj_t* obj) {
    return ((lv_image_t*)obj)->scale_y;
}

/* ---- file system ------------------------------------------------------------------------ */

void lv_fs_drv_init(lv_fs_drv_t* drv) {
    memset(drv, 0, sizeof(*drv));
}

// Stores the pointer, not a copy, so drv must stay alive while registered. A second driver with
// the same letter takes over the first one's slot, keeping letters unique for lv_fs_get_drv.
void lv_fs_drv_register(lv_fs_drv_t* drv) {
    lv_fs_registry_t* r = &lv_global.fs;
    for (uint32_t i = 0; i < r->count; i++) {
        if (r->drvs[i]->letter == drv->letter) {
            r->drvs[i] = drv;
            return;
        }
    }
    lv_fs_drv_t** n = (lv_fs_drv_t**)realloc(r->drvs, (r->count + 1) * sizeof(lv_fs_drv_t*));
    // The registry is updated only after the allocation succeeds; on failure the existing drivers
    // stay usable and the new one is not added.
    if (!n)
        return;
    r->drvs = n;
    r->drvs[r->count++] = drv;
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for (uint32_t i = 0; i < lv_global.fs.count; i++)
        if (lv_global.fs.drvs[i]->letter == letter)
            return lv_global.fs.drvs[i];
    return nullptr;
}

bool lv_fs_is_ready(char letter) {
    lv_fs_drv_t* d = lv_fs_get_drv(letter);
    if (!d)
        return false;
    // A driver without a ready callback counts as ready.
    return d->ready_cb ? d->ready_cb(d) : true;
}

/* "C:/path" names drive C; a path without a drive goes to the default drive as it stands. */
static lv_fs_drv_t* resolve_path(const char* path, const char** real) {
    char letter = LV_FS_DEFAULT_DRIVE_LETTER;
    *real = path;
    // path[0] is tested first so that path[1] is not read past the end of an empty string. For
    // "C:/a.png" the driver receives "/a.png", a pointer into the caller's string.
    if (path[0] && path[1] == ':') {
        letter = path[0];
        *real = path + 2;
    }
    return lv_fs_get_drv(letter);
}

// The handle is cleared first and filled in only on success, so after a failed open the other
// calls reject it with LV_FS_RES_INV_PARAM.
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    file_p->drv = nullptr;
    file_p->file_d = nullptr;
    if (!path)
        return LV_FS_RES_INV_PARAM;
    const char* real;
    lv_fs_drv_t* drv = resolve_path(path, &real);
    if (!drv)
        return LV_FS_RES_NOT_EX;
    if (drv->ready_cb && !drv->ready_cb(drv))
        return LV_FS_RES_HW_ERR;
    if (!drv->open_cb)
        return LV_FS_RES_NOT_IMP;
    void* fd = drv->open_cb(drv, real, mode);
    // Both null and -1 count as failure, so a driver may return either a pointer or a cast integer
    // descriptor, as long as a valid one is not 0.
    if (fd == nullptr || fd == (void*)-1)
        return LV_FS_RES_UNKNOWN;
    file_p->drv = drv;
    file_p->file_d = fd;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if (!file_p->drv)
        return LV_FS_RES_INV_PARAM;
    lv_fs_res_t r = file_p->drv->close_cb ? file_p->drv->close_cb(file_p->drv, file_p->file_d)
                                          : LV_FS_RES_NOT_IMP;
    // Cleared whatever the driver answered, so a second close returns LV_FS_RES_INV_PARAM instead
    // of passing a stale handle on.
    file_p->drv = nullptr;
    file_p->file_d = nullptr;
    return r;
}

// br is optional. The driver always gets a valid counter through tmp, and the count is passed on
// even when it reports an error. Fewer bytes than requested is not an error here; read_whole_file
// relies on 0 meaning the end.
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    if (br)
        *br = 0;
    if (!file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->read_cb)
        return LV_FS_RES_NOT_IMP;
    uint32_t tmp = 0;
    lv_fs_res_t r = file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, &tmp);
    if (br)
        *br = tmp;
    return r;
}

// Mirrors lv_fs_read. The result is the driver's own, so a caller that needs everything written
// should compare bw with btw.
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    if (bw)
        *bw = 0;
    if (!file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->write_cb)
        return LV_FS_RES_NOT_IMP;
    uint32_t tmp = 0;
    lv_fs_res_t r = file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, &tmp);
    if (bw)
        *bw = tmp;
    return r;
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if (!file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->seek_cb)
        return LV_FS_RES_NOT_IMP;
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    if (!file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->tell_cb)
        return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

// Follows the same pattern as lv_fs_open: the handle becomes valid only on success, and both null
// and -1 from the driver mean failure.
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path) {
    rddir_p->drv = nullptr;
    rddir_p->dir_d = nullptr;
    if (!path)
        return LV_FS_RES_INV_PARAM;
    const char* real;
    lv_fs_drv_t* drv = resolve_path(path, &real);
    if (!drv)
        return LV_FS_RES_NOT_EX;
    if (!drv->dir_open_cb)
        return LV_FS_RES_NOT_IMP;
    void* d = drv->dir_open_cb(drv, real);
    if (d == nullptr || d == (void*)-1)
        return LV_FS_RES_UNKNOWN;
    rddir_p->drv = drv;
    rddir_p->dir_d = d;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len) {
    // Emptied up front so that fn is a valid string even when the call fails early; with a length
    // of 0 the buffer is not touched here.
    if (fn_len)
        fn[0] = '\0';
    if (!rddir_p->drv)
        return LV_FS_RES_INV_PARAM;
    if (!rddir_p->drv->dir_read_cb)
        return LV_FS_RES_NOT_IMP;
    return rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p) {
    if (!rddir_p->drv)
        return LV_FS_RES_INV_PARAM;
    lv_fs_res_t r = rddir_p->drv->dir_close_cb
                        ? rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d)
                        : LV_FS_RES_NOT_IMP;
    // As with files, the handle is dropped even when the driver fails or has no close callback.
    rddir_p->drv = nullptr;
    rddir_p->dir_d = nullptr;
    return r;
}
