/*
 * Checks image loading and canvas drawing down to single pixels. Each test gets a temporary folder
 * served as drive C through stdio callbacks, plus an 8 x 4 display that renders straight into a
 * vector. Tests write small image files there, show them on a black screen, force a refresh and
 * read the vector back. Other tests call the decoder directly or inspect the canvas memory,
 * without going through the display.
 */
#include "lv_test_env.h"

#include "../src/lv_internal.h"

#include <png.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

/* Drive 'C' over a host folder: the test's stand-in for the firmware's storage driver. */
std::string root;

// The path arrives without its drive letter but with the leading slash, so it can be appended to
// root as it is. A null from fopen reports the failed open. Modes other than reading need an
// existing file, as r+b does not create one.
void* host_open(lv_fs_drv_t*, const char* path, lv_fs_mode_t mode) {
    std::string p = root + path;
    return fopen(p.c_str(), mode == LV_FS_MODE_RD ? "rb" : "r+b");
}
lv_fs_res_t host_close(lv_fs_drv_t*, void* f) {
    fclose((FILE*)f);
    return LV_FS_RES_OK;
}
// A short read is not an error: br carries the real count, 0 at the end of the file, and just a
// stream error gives a failure code.
lv_fs_res_t host_read(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    *br = (uint32_t)fread(buf, 1, btr, (FILE*)f);
    return ferror((FILE*)f) ? LV_FS_RES_HW_ERR : LV_FS_RES_OK;
}
lv_fs_res_t host_seek(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t w) {
    return fseek(
               (FILE*)f,
               (long)pos,
               w == LV_FS_SEEK_SET   ? SEEK_SET
               : w == LV_FS_SEEK_CUR ? SEEK_CUR
                                     : SEEK_END
           )
               ? LV_FS_RES_HW_ERR
               : LV_FS_RES_OK;
}
lv_fs_res_t host_tell(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = (uint32_t)ftell((FILE*)f);
    return LV_FS_RES_OK;
}

lv_fs_drv_t drv;

// The assertion returns from this helper alone, not from the test that called it.
void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen((root + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Puts a 12-byte header before the data, with width, height and stride stored low byte first: a
// width of 300 becomes 2C 01. Nothing is checked against the data, which lets tests build broken
// files on purpose.
std::vector<uint8_t>
bin_file(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = {
        0x19,
        cf,
        0,
        0,
        (uint8_t)w,
        (uint8_t)(w >> 8),
        (uint8_t)h,
        (uint8_t)(h >> 8),
        (uint8_t)stride,
        (uint8_t)(stride >> 8),
        0,
        0};
    for (uint8_t v : data)
        b.push_back(v);
    return b;
}

class ImageTest : public LvTest {
  protected:
    std::vector<uint8_t> buf;
    lv_display_t* disp = nullptr;
    void SetUp() override {
        // Must come first, since it calls lv_init before the driver is registered and the display
        // created.
        LvTest::SetUp();
        std::string tmpl = testing::TempDir() + "lvgl_img_XXXXXX";
        // mkdtemp replaces the X characters in place, hence the writable string, and creates a
        // separate folder for each test.
        root = mkdtemp(tmpl.data());
        lv_fs_drv_init(&drv);
        drv.letter = 'C';
        drv.open_cb = host_open;
        drv.close_cb = host_close;
        drv.read_cb = host_read;
        drv.seek_cb = host_seek;
        drv.tell_cb = host_tell;
        lv_fs_drv_register(&drv);
        disp = make_display(8, 4, LV_COLOR_FORMAT_RGB888, buf);
        // With an opaque black screen an opaque image pixel shows its own colour, and a
        // translucent one its colour scaled by alpha.
        lv_obj_set_style_bg_opa(lv_screen_active(), LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(lv_screen_active(), lv_color_black(), 0);
    }
    void TearDown() override {
        // LVGL shuts down before the folder behind its drive is removed.
        LvTest::TearDown();
        std::string cmd = "rm -rf " + root;
        (void)system(cmd.c_str());
    }
    // Returns a display pixel as 0xRRGGBB. Rows are 8 pixels of 3 bytes, blue first, so (1, 0)
    // starts at byte 3 and (0, 1) at byte 24. Coordinates are not checked.
    uint32_t px(int x, int y) {
        const uint8_t* p = &buf[(y * 8 + x) * 3];
        return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
    }
};

TEST_F(ImageTest, BinaryFilesInTheAssetFormats) {
    struct Case {
        const char* name;
        uint8_t cf;
        uint16_t stride;
        std::vector<uint8_t> data;
        uint32_t expect[2]; /* pixels (0,0) and (1,0) drawn on black */
    };
    // Data bytes are in file order, blue first. The second argb8888 pixel is blue at alpha 128,
    // which on black gives 0x80. The i1 data starts with two 4-byte palette entries, black and
    // white; in 0x40 the top bit is 0 and the next is 1, so the pixels are black, then white.
    const Case cases[] = {
        {"rgb888",
         LV_COLOR_FORMAT_RGB888,
         6,
         {0x30, 0x20, 0x10, 0xFF, 0xFF, 0xFF},
         {0x102030, 0xFFFFFF}},
        {"l8", LV_COLOR_FORMAT_L8, 2, {0x40, 0xC0}, {0x404040, 0xC0C0C0}},
        {"argb8888_half",
         LV_COLOR_FORMAT_ARGB8888,
         8,
         {0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 128},
         {0xFF0000, 0x000080}},
        {"i1",
         LV_COLOR_FORMAT_I1,
         1,
         {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x40},
         {0x000000, 0xFFFFFF}},
        {"a8", LV_COLOR_FORMAT_A8, 2, {0xFF, 0x00}, {0x000000, 0x000000}},
    };
    for (const Case& c : cases) {
        std::string name = std::string("/") + c.name + ".bin";
        write_file(name, bin_file(c.cf, 2, 1, c.stride, c.data));
        lv_obj_t* img = lv_image_create(lv_screen_active());
        lv_image_set_src(img, name.c_str());
        ASSERT_NE(lv_image_get_src(img), nullptr) << c.name;
        lv_obj_update_layout(img);
        EXPECT_EQ(lv_obj_get_width(img), 2) << c.name;
        EXPECT_EQ(lv_obj_get_height(img), 1) << c.name;
        // Draws now, so that buf holds the image before px reads it.
        lv_refr_now(disp);
        EXPECT_EQ(px(0, 0), c.expect[0]) << c.name;
        EXPECT_EQ(px(1, 0), c.expect[1]) << c.name;
        lv_obj_delete(img);
    }
}

// A path without a drive letter must reach the same driver as one with C: in front.
TEST_F(ImageTest, DrivePrefixAndBarePathNameTheSameFile) {
    write_file("/a.bin", bin_file(LV_COLOR_FORMAT_L8, 1, 1, 1, {0x77}));
    lv_image_header_t h1, h2;
    EXPECT_EQ(lv_image_decoder_get_info("/a.bin", &h1), LV_RESULT_OK);
    EXPECT_EQ(lv_image_decoder_get_info("C:/a.bin", &h2), LV_RESULT_OK);
    EXPECT_EQ(h1.w, 1u);
    EXPECT_EQ(h2.cf, (uint32_t)LV_COLOR_FORMAT_L8);
}

// Covers three failures: a missing file, a valid header with 3 of its 48 data bytes, and text. The
// text is 13 bytes, longer than the header, so its length alone does not give it away.
TEST_F(ImageTest, FailedOpenLeavesNoSource) {
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, "/missing.bin");
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    /* a truncated file is refused when its pixels are read */
    write_file("/short.bin", bin_file(LV_COLOR_FORMAT_RGB888, 4, 4, 12, {1, 2, 3}));
    lv_image_set_src(img, "/short.bin");
    lv_refr_now(disp);
    EXPECT_EQ(px(0, 0), 0u);
    /* a file that is not an image */
    write_file("/text.bin", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'});
    lv_obj_t* img2 = lv_image_create(lv_screen_active());
    lv_image_set_src(img2, "/text.bin");
    EXPECT_EQ(lv_image_get_src(img2), nullptr);
}

TEST_F(ImageTest, HeadersThatDoNotDescribeTheirPixelsAreRefused) {
    struct Case {
        const char* name;
        uint8_t cf;
        uint16_t w, stride;
    };
    /* a format byte outside the formats; a stated stride shorter than a row (its last row
     * would end beyond the file) */
    const Case cases[] = {
        {"format 63", 63, 2, 8},
        {"rgb888 stride 2 for 2 pixels", LV_COLOR_FORMAT_RGB888, 2, 2},
        {"argb8888 stride 7 for 2 pixels", LV_COLOR_FORMAT_ARGB8888, 2, 7},
        {"i1 stride 1 for 9 pixels", LV_COLOR_FORMAT_I1, 9, 1},
    };
    // Two rows at the stated stride come to at most 16 bytes, the amount of data supplied, so that
    // product alone would not expose these headers. The rows really need 6, 8 and 2 bytes in the
    // last three cases.
    for (const Case& c : cases) {
        write_file("/bad.bin", bin_file(c.cf, c.w, 2, c.stride, std::vector<uint8_t>(16, 0x55)));
        lv_image_pixels_t pixels;
        EXPECT_EQ(lv_image_pixels_open("/bad.bin", &pixels), LV_RESULT_INVALID) << c.name;
    }
    // The counterpart: a matching header must open, which shows that the loop above did not pass
    // through blanket refusal.
    write_file("/good.bin", bin_file(LV_COLOR_FORMAT_RGB888, 2, 2, 6, std::vector<uint8_t>(12, 1)));
    lv_image_pixels_t pixels;
    ASSERT_EQ(lv_image_pixels_open("/good.bin", &pixels), LV_RESULT_OK);
    lv_image_pixels_close(&pixels);
}

TEST_F(ImageTest, PngThroughLibpng) {
    /* 2 x 1: opaque green, half-transparent white */
    uint8_t rgba[] = {0, 255, 0, 255, 255, 255, 255, 128};
    png_image image;
    // libpng's simplified API expects a zeroed structure with the version filled in before any
    // call.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = PNG_FORMAT_RGBA;
    std::string path = root + "/p.png";
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr));
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, "/p.png");
    ASSERT_NE(lv_image_get_src(img), nullptr);
    EXPECT_EQ(lv_image_get_src_width(img), 2);
    lv_refr_now(disp);
    EXPECT_EQ(px(0, 0), 0x00FF00u);
    // Blending white at alpha 128 onto black with rounding: 32767 / 255 gives 128 in each channel.
    uint32_t half = (255 * 128 + 127) / 255;
    EXPECT_EQ(px(1, 0), half << 16 | half << 8 | half);
}

TEST_F(ImageTest, CanvasBuffersInThreeFormats) {
    // The canvases draw straight into these arrays without copying, so the checks can read the
    // bytes directly.
    static uint8_t rgb[2 * 2 * 3];
    static uint8_t l8[2 * 2];
    static uint8_t argb[2 * 2 * 4];
    lv_obj_t* c1 = lv_canvas_create(lv_screen_active());
    lv_canvas_set_buffer(c1, rgb, 2, 2, LV_COLOR_FORMAT_RGB888);
    lv_canvas_fill_bg(c1, lv_color_hex(0x112233), LV_OPA_COVER);
    lv_canvas_set_px(c1, 1, 1, lv_color_hex(0xFF0000), LV_OPA_COVER);
    lv_canvas_set_px(c1, 2, 0, lv_color_hex(0xFF0000), LV_OPA_COVER); /* outside: ignored */
    EXPECT_EQ(rgb[0], 0x33);
    // Pixel (1, 1) starts at 1 * 6 + 1 * 3 = 9, and red is its third byte.
    EXPECT_EQ(rgb[9 + 2], 0xFF);
    lv_obj_t* c2 = lv_canvas_create(lv_screen_active());
    lv_canvas_set_buffer(c2, l8, 2, 2, LV_COLOR_FORMAT_L8);
    lv_canvas_fill_bg(c2, lv_color_white(), LV_OPA_COVER);
    EXPECT_EQ(l8[3], 255);
    lv_obj_t* c3 = lv_canvas_create(lv_screen_active());
    lv_draw_buf_t db;
    lv_draw_buf_init(&db, 2, 2, LV_COLOR_FORMAT_ARGB8888, 0, argb, sizeof(argb));
    lv_draw_buf_set_flag(&db, LV_IMAGE_FLAGS_PREMULTIPLIED);
    lv_canvas_set_draw_buf(c3, &db);
    lv_canvas_set_px(c3, 0, 0, lv_color_hex(0xFF0000), 128);
    EXPECT_EQ(argb[2], 128); /* premultiplied red */
    lv_color32_t back = lv_canvas_get_px(c3, 0, 0);
    // Reading undoes the premultiplication: 128 stored at alpha 128 comes back as 255.
    EXPECT_EQ(back.red, 255);
    EXPECT_EQ(back.alpha, 128);
    /* layers draw rectangles into the canvas */
    lv_layer_t layer;
    lv_canvas_init_layer(c1, &layer);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.bg_color = lv_color_hex(0x0000FF);
    d.border_width = 0;
    // Corners are inclusive, so this is the left column, one pixel wide and two high. Its blue
    // bytes are rgb[0] and rgb[6], while rgb[3] belongs to the right column and keeps the 0x33 of
    // the fill.
    lv_area_t a = {0, 0, 0, 1};
    lv_draw_rect(&layer, &d, &a);
    // lv_draw_rect has only queued a task; finishing the layer carries it out and empties the
    // queue.
    EXPECT_NE(layer.draw_task_head, nullptr);
    lv_canvas_finish_layer(c1, &layer);
    EXPECT_EQ(layer.draw_task_head, nullptr);
    EXPECT_EQ(rgb[0], 0xFF);
    EXPECT_EQ(rgb[6], 0xFF);
    EXPECT_EQ(rgb[3], 0x33);
}

} // namespace
