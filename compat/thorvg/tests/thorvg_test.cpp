/* The ThorVG stand-in over rlottie, reading files through the storage service. */

#include "lottie_square.h"

#include <thorvg_capi.h>

#include "storage_test_service.h"

#include <gtest/gtest.h>

#include <vector>

using lottie_test::Square;

namespace {

// Exercises the ThorVG C API over rlottie by loading Lottie files from storage and checking the
// size, timing and pixels that come out. Tests put their documents into storage first, then work
// inside storage_test::run through a local Loaded, which ties one animation to its picture, canvas
// and pixel buffer. The order of calls is load, target, then draw as often as needed; tests that
// only query or override the animation stop after load. Pixel checks lean on the generated square,
// whose column equals the frame number.
struct Loaded {
    Tvg_Animation* animation = nullptr;
    Tvg_Paint* picture = nullptr;
    Tvg_Canvas* canvas = nullptr;
    std::vector<uint32_t> buffer;
    uint32_t stride = 0, w = 0, h = 0;

    // Keeps the handles even when the load fails, so a test can still query the animation and the
    // destructor still releases it. Call it once per object, as a second call would overwrite the
    // handles.
    Tvg_Result load(const char* path) {
        animation = tvg_lottie_animation_new();
        picture = tvg_animation_get_picture(animation);
        return tvg_picture_load(picture, path);
    }
    // Needs a successful load, since the buffer is sized from the picture: 24x8 gives a stride of
    // 27 and 27 * 8 = 216 pixels.
    void target() {
        float fw = 0, fh = 0;
        EXPECT_EQ(tvg_picture_get_size(picture, &fw, &fh), TVG_RESULT_SUCCESS);
        w = (uint32_t)fw;
        h = (uint32_t)fh;
        stride = w + 3; // a stride wider than the picture
        // The filler has a non-zero alpha, so a pixel left uncleared would count as part of the
        // square in find_square. The canvas is given this buffer's address below, so the vector
        // must not be resized afterwards.
        buffer.assign((size_t)stride * h, 0xDEADBEEF);
        canvas = tvg_swcanvas_create();
        EXPECT_EQ(tvg_swcanvas_set_target(canvas, buffer.data(), stride, w, h, TVG_COLORSPACE_ARGB8888), TVG_RESULT_SUCCESS);
        EXPECT_EQ(tvg_canvas_push(canvas, picture), TVG_RESULT_SUCCESS);
    }
    // The same frame may be drawn repeatedly, as the override test does with frame 5, so setting
    // the current frame again has to succeed.
    lottie_test::Found draw(float frame) {
        EXPECT_EQ(tvg_animation_set_frame(animation, frame), TVG_RESULT_SUCCESS);
        EXPECT_EQ(tvg_canvas_update(canvas), TVG_RESULT_SUCCESS);
        EXPECT_EQ(tvg_canvas_draw(canvas, true), TVG_RESULT_SUCCESS);
        // Drawing may still be under way until sync returns, so the buffer is read only after it.
        EXPECT_EQ(tvg_canvas_sync(canvas), TVG_RESULT_SUCCESS);
        return lottie_test::find_square(buffer.data(), stride, w, h);
    }
    ~Loaded() {
        // The canvas goes first, while its picture and its buffer still exist; the vector is freed
        // only after this body.
        if (canvas)
            tvg_canvas_destroy(canvas);
        if (animation)
            tvg_animation_del(animation);
    }
};

class ThorvgStandIn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::service();
        storage_test::run([] { ASSERT_EQ(tvg_engine_init(TVG_ENGINE_SW, 0), TVG_RESULT_SUCCESS); });
    }
};

TEST_F(ThorvgStandIn, SizeFramesAndDurationOfAFile) {
    storage_test::put("/ext/square.json", lottie_test::square({}));
    storage_test::run([] {
        Loaded l;
        ASSERT_EQ(l.load("/ext/square.json"), TVG_RESULT_SUCCESS);
        float w = 0, h = 0, frames = 0, duration = 0;
        EXPECT_EQ(tvg_picture_get_size(l.picture, &w, &h), TVG_RESULT_SUCCESS);
        EXPECT_EQ(tvg_animation_get_total_frame(l.animation, &frames), TVG_RESULT_SUCCESS);
        EXPECT_EQ(tvg_animation_get_duration(l.animation, &duration), TVG_RESULT_SUCCESS);
        EXPECT_EQ(w, 24.0f);
        EXPECT_EQ(h, 8.0f);
        EXPECT_EQ(frames, 20.0f);
        EXPECT_FLOAT_EQ(duration, 2.0f); // frames / rate
    });
}

TEST_F(ThorvgStandIn, FrameNHasTheSquareAtColumnN) {
    storage_test::put("/ext/square.json", lottie_test::square({}));
    storage_test::run([] {
        Loaded l;
        ASSERT_EQ(l.load("/ext/square.json"), TVG_RESULT_SUCCESS);
        l.target();
        // The last frame puts the square at columns 19 to 22 of 24, so it is never clipped.
        for (uint32_t n = 0; n < 20; n++) {
            l.draw((float)n);
            // Exactly the 4x4 square, opaque white, nothing else (rows at the stride).
            for (uint32_t y = 0; y < l.h; y++) {
                for (uint32_t x = 0; x < l.w; x++) {
                    const uint32_t px = l.buffer[y * l.stride + x];
                    if (x >= n && x < n + 4 && y < 4)
                        EXPECT_EQ(px, 0xFFFFFFFFu) << n << ": " << x << "," << y;
                    else
                        EXPECT_EQ(px, 0u) << n << ": " << x << "," << y;
                }
            }
        }
        // 20 frames are numbered 0 to 19, so the count itself is already out of range.
        EXPECT_EQ(tvg_animation_set_frame(l.animation, 20), TVG_RESULT_INVALID_ARGUMENT);
    });
}

TEST_F(ThorvgStandIn, AHalfFillComesOutPremultiplied) {
    Square s;
    s.fill_opacity = 50;
    s.colour = "[1,0.5,0,1]";
    storage_test::put("/ext/half.json", lottie_test::square(s));
    storage_test::run([] {
        Loaded l;
        ASSERT_EQ(l.load("/ext/half.json"), TVG_RESULT_SUCCESS);
        l.target();
        l.draw(0);
        // Row 1, column 1 lies inside the square at frame 0; with a stride of 27 that is index 28.
        const uint8_t* px = (const uint8_t*)&l.buffer[l.stride + 1]; // bytes b, g, r, a
        // Half of 255 is 127.5, so either rounding passes; green then comes to about 64.
        EXPECT_NEAR(px[3], 128, 1);
        EXPECT_NEAR(px[2], px[3], 1);     // red 1.0 x alpha
        EXPECT_NEAR(px[1], px[3] / 2, 1); // green 0.5 x alpha
        EXPECT_EQ(px[0], 0);
    });
}

TEST_F(ThorvgStandIn, AnOverrideMovesTheSquareAndBadSlotTextChangesNothing) {
    storage_test::put("/ext/square.json", lottie_test::square({}));
    storage_test::run([] {
        Loaded l;
        ASSERT_EQ(l.load("/ext/square.json"), TVG_RESULT_SUCCESS);
        l.target();
        l.draw(5);
        // Row 3 differs from the file's row 0, so a refused text that was applied even in part
        // would show in at.y.
        const std::string good_p = lottie_test::square_position({}, 3);
        // The last entry pairs a valid slot with an unknown one: the whole text has to be refused,
        // not just the unknown part.
        const std::vector<std::string> bad = {
            "not json",
            "[1,2]",
            "{}",
            "{\"square_pos\": 5}",
            "{\"square_pos\": {\"k\": [0,3,0]}}",
            "{\"nope\": {\"p\": " + good_p + "}}",
            "{\"square_pos\": {\"p\": " + good_p + "}, \"nope\": {\"p\": " + good_p + "}}",
        };
        for (const std::string& text : bad) {
            EXPECT_NE(tvg_lottie_animation_override(l.animation, text.c_str()), TVG_RESULT_SUCCESS) << text;
            auto at = l.draw(5);
            EXPECT_EQ(at.x, 5) << text;
            EXPECT_EQ(at.y, 0) << text;
        }
        // The new position carries no "sid" of its own, so the document has to keep the binding
        // for the later override to find the slot.
        const std::string good = "{\"square_pos\": {\"p\": " + good_p + "}}";
        ASSERT_EQ(tvg_lottie_animation_override(l.animation, good.c_str()), TVG_RESULT_SUCCESS);
        float frame = -1;
        tvg_animation_get_frame(l.animation, &frame);
        EXPECT_EQ(frame, 5.0f); // the frame stays
        EXPECT_EQ(tvg_canvas_draw(l.canvas, true), TVG_RESULT_SUCCESS); // and the target
        auto moved = lottie_test::find_square(l.buffer.data(), l.stride, l.w, l.h);
        EXPECT_EQ(moved.x, 5);
        EXPECT_EQ(moved.y, 3);
        // A second override applies to the document as overridden, the slot still bound.
        const std::string back = "{\"square_pos\": {\"p\": " + lottie_test::square_position({}, 1) + "}}";
        ASSERT_EQ(tvg_lottie_animation_override(l.animation, back.c_str()), TVG_RESULT_SUCCESS);
        EXPECT_EQ(l.draw(7).y, 1);
    });
}

// Covers a missing path, a directory, broken JSON, JSON that is no animation and an empty file.
// After the failed load the animation must answer errors too, not a frame count or an accepted
// override.
TEST_F(ThorvgStandIn, OnlyReadableLottieFilesLoad) {
    storage_test::put("/ext/bad.json", "{not lottie");
    storage_test::put("/ext/other.json", "{\"a\": 1}");
    storage_test::put("/ext/empty.json", "");
    storage_test::run([] { storage_simply_mkdir("/ext/dir.json"); });
    struct Case {
        const char* path;
    } cases[] = {{"/ext/missing.json"}, {"/ext/dir.json"}, {"/ext/bad.json"}, {"/ext/other.json"}, {"/ext/empty.json"}};
    for (const Case& c : cases) {
        storage_test::run([&] {
            Loaded l;
            EXPECT_NE(l.load(c.path), TVG_RESULT_SUCCESS) << c.path;
            float frames = 0;
            EXPECT_NE(tvg_animation_get_total_frame(l.animation, &frames), TVG_RESULT_SUCCESS) << c.path;
            EXPECT_NE(tvg_lottie_animation_override(l.animation, "{}"), TVG_RESULT_SUCCESS);
        });
    }
}

TEST_F(ThorvgStandIn, TheGeneratedWaveLoadsAtItsSize) {
    const std::string wave = storage_test::host_read(std::string(ZOLT_ASSETS_DIR) + "/ext/apps_assets/lottie_player/wave.json");
    ASSERT_FALSE(wave.empty());
    storage_test::put("/ext/wave.json", wave);
    storage_test::run([] {
        Loaded l;
        ASSERT_EQ(l.load("/ext/wave.json"), TVG_RESULT_SUCCESS);
        float w = 0, h = 0, frames = 0, duration = 0;
        tvg_picture_get_size(l.picture, &w, &h);
        tvg_animation_get_total_frame(l.animation, &frames);
        tvg_animation_get_duration(l.animation, &duration);
        EXPECT_EQ(w, 72.0f);
        EXPECT_EQ(h, 16.0f);
        EXPECT_EQ(frames, 60.0f);
        // 60 frames in 2 seconds; the rate is recovered from the duration.
        EXPECT_FLOAT_EQ(frames / duration, 30.0f);
        EXPECT_EQ(tvg_lottie_animation_override(l.animation, "{\"wave_offset\": {\"p\": {\"a\": 0, \"k\": [0, 2]}}}"), TVG_RESULT_SUCCESS);
    });
}

TEST_F(ThorvgStandIn, DeepNestingInAFileOrASlotIsRefusedNotRecursedInto) {
    /* rlottie skips a member it does not know without recursing, so a file may carry nesting
     * that only the override's own parse would walk, on the renderer's small stack. */
    std::string doc = lottie_test::square({});
    const std::string deep = std::string(999, '[') + std::string(999, ']');
    doc.insert(doc.size() - 1, ",\"x\":" + deep);
    storage_test::put("/ext/deep.json", doc);
    storage_test::put("/ext/square.json", lottie_test::square({}));
    const std::string good = "{\"square_pos\": {\"p\": " + lottie_test::square_position({}, 3) + "}}";
    storage_test::run([&] {
        Loaded l;
        // Refusing the file at load is fine too; only a file that loads must have its override
        // refused.
        if (l.load("/ext/deep.json") == TVG_RESULT_SUCCESS) {
            EXPECT_NE(tvg_lottie_animation_override(l.animation, good.c_str()), TVG_RESULT_SUCCESS);
        }
    });
    storage_test::run([&] {
        Loaded l;
        ASSERT_EQ(l.load("/ext/square.json"), TVG_RESULT_SUCCESS);
        // The slot's "p" is valid, so the nesting in "x" alone is what gets the text refused.
        const std::string slot = "{\"square_pos\": {\"p\": " + lottie_test::square_position({}, 3) +
                                 ", \"x\": " + deep + "}}";
        EXPECT_NE(tvg_lottie_animation_override(l.animation, slot.c_str()), TVG_RESULT_SUCCESS);
        /* Nesting within the bound still overrides. */
        EXPECT_EQ(tvg_lottie_animation_override(l.animation, good.c_str()), TVG_RESULT_SUCCESS);
    });
}

} // namespace
