/* The .anim player on the real GUI and storage services, on manual time. Frame times follow
 * LVGL's timer rule on the GUI's 8 ms passes: a timer runs at the first pass at least one
 * period after its last run. */

#include "modules_test_env.h"

#include "anim_image_i.h"
#include "anim_test_files.h"
#include "image.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

MODULES_TEST_DISPLAY_STUBS()

using anim_test::AnimSpec;
using modules_test::locked;
using modules_test::root;

namespace {

constexpr uint32_t kPass = 8; // the GUI's tick

/* The first pass at least `period` after a run: whole passes. */
uint32_t period_on_passes(uint32_t period) {
    // A period of 20 gives 24 and 100 gives 104. A period of 0 gives 0, although such a timer
    // still runs only once per pass.
    return (period + kPass - 1) / kPass * kPass;
}

/* Which frame of the file the player's buffer holds, or -1. */
int shown_frame(AnimImage* anim, const AnimSpec& spec) {
    // Until a file has been loaded there may be no buffer to compare.
    if (!anim->canvas_buf)
        return -1;
    const size_t size = (size_t)spec.width * spec.height * spec.bpp;
    // The search works because the test files give each frame different bytes. A buffer holding
    // parts of two frames matches none and ends as -1.
    for (uint32_t f = 0; f < spec.frames; f++) {
        auto bytes = anim_test::frame_bytes(spec, f);
        if (memcmp(bytes.data(), anim->canvas_buf, size) == 0)
            return (int)f;
    }
    return -1;
}

// One change of the picture: the tick at which it was seen and the frame then in the buffer.
struct Step {
    uint32_t tick;
    int frame;
};

// Takes the lock itself, so callers use it outside their own locked blocks.
int now_shown(AnimImage* anim, const AnimSpec& spec) {
    int shown = -1;
    locked([&] { shown = shown_frame(anim, spec); });
    return shown;
}

/* Advances the tick one at a time for `ticks`, noting every change of the shown frame. */
std::vector<Step> watch(AnimImage* anim, const AnimSpec& spec, uint32_t ticks) {
    std::vector<Step> steps;
    int last = now_shown(anim, spec);
    for (uint32_t i = 0; i < ticks; i++) {
        harness::advance(1);
        int now = 0;
        uint32_t tick = 0;
        // Frame and tick are read under one lock so that they belong to the same moment.
        locked([&] {
            now = shown_frame(anim, spec);
            tick = ruvo_get_tick();
        });
        if (now != last)
            steps.push_back({tick, now});
        last = now;
    }
    return steps;
}

std::vector<int> frames_of(const std::vector<Step>& steps) {
    std::vector<int> out;
    for (auto& s : steps)
        out.push_back(s.frame);
    return out;
}

// Both ends are included: iota(1, 29) gives 29 numbers.
std::vector<int> iota(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; i++)
        out.push_back(i);
    return out;
}

// Owns one player widget and counts its completions. The widget holds a pointer to this object as
// callback context, so a Player must not be copied or moved after load.
struct Player {
    AnimImage* anim = nullptr;
    int completed = 0;
    std::vector<uint32_t> callback_frames;
    uint32_t loaded_tick = 0;

    bool load(const char* path, GuiDisplayId display = GuiDisplayIdFront) {
        bool ok = false;
        locked([&] {
            anim = anim_image_alloc(root(display));
            // Set before the source, because loading starts playback and no completion should be
            // missed.
            anim_image_set_completed_callback(
                anim, [](AnimImage*, void* ctx) { ((Player*)ctx)->completed++; }, this
            );
            ok = anim_image_set_source(anim, path);
            // Read under the same lock as the load, so it is the tick at which the first frame was
            // shown.
            loaded_tick = ruvo_get_tick();
        });
        return ok;
    }
    // This body runs before the members are destroyed, so the counter and the frame list that
    // callbacks write to still exist while the widget is freed.
    ~Player() {
        if (anim)
            locked([&] { anim_image_free(anim); });
    }
};

// One damaged file and the exact log lines it must produce. The default spec is a valid file, so
// each case spoils one property: a header field through spec or the length through trim.
struct HeaderCase {
    const char* name;
    AnimSpec spec;
    size_t trim;
    std::vector<std::string> lines;
};

TEST(AnimImageLoad, HeaderFaultsLogTheirLinesAndShowTheErrorImage) {
    // The full default file has 28 header bytes and 2 * 72 * 16 * 3 = 6912 frame bytes, 6940 in
    // all, so cutting one byte gives the 6939 in the first case. The zero-sized and too wide files
    // do have the length their headers call for, which leaves the dimensions as the reason to
    // refuse them.
    const std::vector<HeaderCase> cases = {
        {"one byte short",
         {},
         1,
         {"E Frames: 2, BPP: 3, Width: 72, Height: 16",
          "E Incorrect file size: 6939. Expected size: 6940",
          "E Corrupt or invalid file"}},
        {"version 1",
         {.version = 1},
         0,
         {"E Invalid  format version: 1", "E Corrupt or invalid file"}},
        {"fps 101",
         {.fps = 101},
         0,
         {"E Unsupported fps: 101. Must be less than 100", "E Corrupt or invalid file"}},
        {"bpp 2",
         {.bpp = 2},
         0,
         {"E Unsupported bytes per pixel: 2. Must be 3 (RGB888) or 1 (L8)",
          "E Corrupt or invalid file"}},
        {"bad magic", {.magic = 104}, 0, {"E Invalid magic num: 104", "E Corrupt or invalid file"}},
        {"zero frames",
         {.frames = 0},
         0,
         {"E Frames: 0, BPP: 3, Width: 72, Height: 16", "E Corrupt or invalid file"}},
        {"zero width",
         {.width = 0},
         0,
         {"E Frames: 2, BPP: 3, Width: 0, Height: 16", "E Corrupt or invalid file"}},
        {"wider than a display",
         {.bpp = 1, .width = 161, .height = 1, .frames = 1},
         0,
         {"E Frames: 1, BPP: 1, Width: 161, Height: 1", "E Corrupt or invalid file"}},
    };
    for (const HeaderCase& c : cases) {
        storage_test::put("/ext/fault.anim", anim_test::file(c.spec, c.trim));
        // Capture begins before the load so that the lines written during it are caught.
        modules_test::LogCapture log;
        Player player;
        EXPECT_FALSE(player.load("/ext/fault.anim")) << c.name;
        EXPECT_EQ(log.lines("AnimImage"), c.lines) << c.name;
        // A failed load still leaves a usable widget: it shows the built-in error image and keeps
        // no file open.
        locked([&] {
            EXPECT_EQ(lv_image_get_src(player.anim->canvas), (const void*)&I_load_error_9x9);
            EXPECT_FALSE(storage_file_is_open(player.anim->file)) << c.name;
        });
    }
}

TEST(AnimImageLoad, AShortHeaderAndAMissingFile) {
    // A header is seven 4-byte fields, 28 bytes; 20 bytes hold only five of them, so the read
    // comes up short. The second path must stay unused by the other tests, since its case needs a
    // file that is not there.
    storage_test::put("/ext/short.anim", anim_test::header({}).substr(0, 20));
    struct Case {
        const char* path;
        std::vector<std::string> lines;
    } cases[] = {
        {"/ext/short.anim", {"E Failed to read file header"}},
        {"/ext/none.anim", {"E Failed to open file /ext/none.anim"}},
    };
    for (const Case& c : cases) {
        modules_test::LogCapture log;
        Player player;
        EXPECT_FALSE(player.load(c.path));
        EXPECT_EQ(log.lines("AnimImage"), c.lines) << c.path;
    }
}

TEST(AnimImageLoad, TheErrorImageReachesTheDisplay) {
    storage_test::put("/ext/fault.anim", anim_test::file({.magic = 1}));
    Player player;
    EXPECT_FALSE(player.load("/ext/fault.anim"));
    modules_test::refresh();
    auto fb = modules_test::frame(GuiDisplayIdFront);
    // One mask per row, with column 0 in the top bit: column 8 is tested with 0x8000 >> 8 =
    // 0x0080.
    const uint16_t rows[9] = {0xFF80, 0x8080, 0xA280, 0x9480, 0x8880, 0x9480, 0xA280, 0x8080, 0xFF80};
    for (int y = 0; y < 9; y++) {
        for (int x = 0; x < 9; x++) {
            // The image sits in the top left corner of a display 72 pixels wide, with 3 bytes per
            // pixel.
            const uint8_t* p = &fb[(size_t)(y * 72 + x) * 3];
            const uint8_t on = (rows[y] & (0x8000 >> x)) ? 0xFF : 0x00;
            EXPECT_EQ(p[0], on) << x << "," << y; // blue
            EXPECT_EQ(p[1], 0x00) << x << "," << y;
            EXPECT_EQ(p[2], on) << x << "," << y; // red
        }
    }
}

TEST(AnimImagePlay, TwoFramesAtTenFpsAlternateOnTheGuiPasses) {
    const AnimSpec spec{.fps = 10};
    storage_test::put("/ext/two.anim", anim_test::file(spec));
    Player player;
    ASSERT_TRUE(player.load("/ext/two.anim"));
    int first = -1;
    locked([&] { first = shown_frame(player.anim, spec); });
    EXPECT_EQ(first, 0); // at once
    // The first change comes at most 107 ticks after the load and the next four follow 104 apart,
    // the last by tick 523, so 600 ticks are enough for the five changes asked for below.
    auto steps = watch(player.anim, spec, 600);
    ASSERT_GE(steps.size(), 5u);
    // The first change: the first pass at least 100 ms after the frame shown at load.
    const uint32_t first_change = steps[0].tick - player.loaded_tick;
    EXPECT_GE(first_change, 100u);
    // The load can fall anywhere between two passes, so the first wait is 100 to 107 ticks. Later
    // waits start on a pass and are exactly 104.
    EXPECT_LT(first_change, 100u + kPass);
    for (size_t i = 0; i < steps.size(); i++) {
        // Frame 0 was showing before the watch, so the changes run 1, 0, 1, 0.
        EXPECT_EQ(steps[i].frame, (int)((i + 1) % 2)) << i;
        if (i > 0) {
            EXPECT_EQ(steps[i].tick - steps[i - 1].tick, period_on_passes(100)) << i;
        }
    }
    // The frame reaches the front display's frame buffer as the file holds it.
    modules_test::refresh();
    int now = -1;
    locked([&] { now = shown_frame(player.anim, spec); });
    auto fb = modules_test::frame(GuiDisplayIdFront);
    // The default 72 by 16 picture with 3 bytes per pixel fills the whole front display, so the
    // entire frame buffer can be compared with one frame of the file.
    EXPECT_TRUE(memcmp(fb.data(), anim_test::frame_bytes(spec, (uint32_t)now).data(), fb.size()) == 0);
}

TEST(AnimImagePlay, ARangePastTheEndIsLimitedToTheLastFrame) {
    // With fps 0 the period is 0 and the timer runs on each pass, so one frame takes 8 ticks.
    const AnimSpec spec{.fps = 0, .bpp = 1, .width = 4, .height = 2, .frames = 30};
    storage_test::put("/ext/thirty.anim", anim_test::file(spec));
    Player player;
    ASSERT_TRUE(player.load("/ext/thirty.anim"));
    locked([&] { anim_image_set_range(player.anim, 0, 1000, false, false); });
    EXPECT_EQ(now_shown(player.anim, spec), 0);
    // The 29 changes need 29 passes; the other 11 leave time for the completion and would reveal a
    // range that went on or started over.
    auto steps = watch(player.anim, spec, 40 * kPass);
    EXPECT_EQ(frames_of(steps), iota(1, 29));
    EXPECT_EQ(player.completed, 1);
}

TEST(AnimImagePlay, ANonLoopingRangePlaysOnceThenPausesAndClosesTheFile) {
    const AnimSpec spec{.fps = 50, .bpp = 1, .width = 4, .height = 2, .frames = 30};
    storage_test::put("/ext/thirty.anim", anim_test::file(spec));
    Player player;
    ASSERT_TRUE(player.load("/ext/thirty.anim"));
    locked([&] { anim_image_set_range(player.anim, 8, 15, false, false); });
    EXPECT_EQ(now_shown(player.anim, spec), 8);
    // At 50 fps the period of 20 rounds up to 24 ticks. Seven changes are due, and watching for 30
    // periods shows that nothing follows them.
    auto steps = watch(player.anim, spec, 30 * period_on_passes(20));
    EXPECT_EQ(frames_of(steps), iota(9, 15));
    EXPECT_EQ(player.completed, 1);
    locked([&] {
        EXPECT_TRUE(lv_timer_get_paused(player.anim->timer));
        EXPECT_FALSE(storage_file_is_open(player.anim->file));
        // The position is back at the start of the range while the buffer still shows frame 15.
        EXPECT_EQ(player.anim->current_idx, 8u);
    });
}

TEST(AnimImagePlay, AWaitingRangeStartsWhenTheLoopingRangePassesItsEnd) {
    const AnimSpec spec{.fps = 0, .bpp = 1, .width = 4, .height = 2, .frames = 30};
    storage_test::put("/ext/thirty.anim", anim_test::file(spec));
    Player player;
    ASSERT_TRUE(player.load("/ext/thirty.anim"));
    locked([&] { anim_image_set_range(player.anim, 0, 4, true, false); });
    // Used only to move time on; the steps are not needed.
    watch(player.anim, spec, 2 * kPass); // frames 0..2
    // The last argument makes the range wait, so frames 3 and 4 of the running range still come
    // before frame 10.
    locked([&] { anim_image_set_range(player.anim, 10, 12, false, true); });
    auto steps = watch(player.anim, spec, 20 * kPass);
    std::vector<int> expected = {3, 4, 10, 11, 12};
    EXPECT_EQ(frames_of(steps), expected);
    // The two ranges together report one completion.
    EXPECT_EQ(player.completed, 1);
}

TEST(AnimImagePlay, AWaitingRangeSetWhilePausedAtTheEndWaitsForStart) {
    const AnimSpec spec{.fps = 0, .bpp = 1, .width = 4, .height = 2, .frames = 30};
    storage_test::put("/ext/thirty.anim", anim_test::file(spec));
    Player player;
    ASSERT_TRUE(player.load("/ext/thirty.anim"));
    locked([&] { anim_image_set_range(player.anim, 0, 2, false, false); });
    // Three frames are over well within ten passes, so the player is paused at the end of its
    // range when the waiting one is set.
    watch(player.anim, spec, 10 * kPass);
    ASSERT_EQ(player.completed, 1);
    locked([&] { anim_image_set_range(player.anim, 20, 22, false, true); });
    // Nothing moves while paused.
    EXPECT_TRUE(watch(player.anim, spec, 10 * kPass).empty());
    locked([&] {
        EXPECT_TRUE(lv_timer_get_paused(player.anim->timer));
        // The range must still be queued here, as nothing has run that could take it up.
        EXPECT_TRUE(player.anim->has_waiting_range);
        anim_image_start(player.anim);
    });
    // Started: the current range plays from its beginning, then the waiting one.
    auto steps = watch(player.anim, spec, 12 * kPass);
    // Frame 0 counts as a change because the buffer still held frame 2 from the first run.
    std::vector<int> expected = {0, 1, 2, 20, 21, 22};
    EXPECT_EQ(frames_of(steps), expected);
    // One completion came from the first run; playing both ranges after the start adds just one
    // more.
    EXPECT_EQ(player.completed, 2);
}

TEST(AnimImagePlay, AFrameCallbackReturnsTheNextFrameItWants) {
    const AnimSpec spec{.fps = 0, .bpp = 1, .width = 4, .height = 2, .frames = 10};
    storage_test::put("/ext/ten.anim", anim_test::file(spec));
    Player player;
    ASSERT_TRUE(player.load("/ext/ten.anim"));
    locked([&] {
        anim_image_set_range(player.anim, 0, 9, false, false);
        // Stopped and rewound first, so that playback starts from frame 0 with the callback in
        // place and cannot pass frame 2 without it.
        anim_image_stop(player.anim);
        anim_image_rewind(player.anim);
        anim_image_set_frame_callback(
            player.anim,
            2,
            [](AnimImage* anim, void* ctx) -> uint32_t {
                auto* frames = (std::vector<uint32_t>*)ctx;
                frames->push_back(anim->current_idx);
                // The first call, at frame 2, returns 6 and the next call comes at frame 6. That
                // one returns 100, past the last frame 9, so no third call follows.
                return frames->size() == 1 ? 6 : 100;
            },
            &player.callback_frames
        );
        anim_image_start(player.anim);
    });
    watch(player.anim, spec, 14 * kPass);
    EXPECT_EQ(player.callback_frames, (std::vector<uint32_t>{2, 6}));
    EXPECT_EQ(player.completed, 1);
}

TEST(AnimImagePlay, StopKeepsThePositionAndStartGoesOnFromIt) {
    const AnimSpec spec{.fps = 0, .bpp = 1, .width = 4, .height = 2, .frames = 10};
    storage_test::put("/ext/ten.anim", anim_test::file(spec));
    Player player;
    ASSERT_TRUE(player.load("/ext/ten.anim"));
    watch(player.anim, spec, 3 * kPass); // 0..3 shown
    locked([&] { anim_image_stop(player.anim); });
    // An empty result over five passes shows that the stopped player holds frame 3.
    EXPECT_TRUE(watch(player.anim, spec, 5 * kPass).empty());
    // Stopping closed the file, so going on depends on the start being able to read from it again.
    locked([&] { EXPECT_FALSE(storage_file_is_open(player.anim->file)); anim_image_start(player.anim); });
    auto steps = watch(player.anim, spec, 2 * kPass);
    // Playback goes on with frame 4: it neither shows frame 3 again nor returns to 0.
    EXPECT_EQ(frames_of(steps), (std::vector<int>{4, 5}));
}

/* ---- the generated assets the firmware names ---- */

std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AnimImageAssets, EveryGeneratedAnimationPlaysTheFramesItHolds) {
    const std::string manifest = read_host(std::string(ZOLT_ASSETS_DIR) + "/manifest.json");
    ASSERT_FALSE(manifest.empty());
    // Matches the manifest's exact spelling, with one space after the colon; other spacing would
    // find no paths.
    std::regex path_re("\"path\": \"(/ext/[^\"]+\\.anim)\"");
    int checked = 0;
    for (std::sregex_iterator it(manifest.begin(), manifest.end(), path_re), end; it != end; ++it) {
        const std::string path = (*it)[1];
        const std::string data = read_host(std::string(ZOLT_ASSETS_DIR) + path);
        // Guards the copy below, which takes 28 bytes for the seven header fields.
        ASSERT_GE(data.size(), 28u) << path;
        uint32_t f[7];
        // The fields follow the order used in anim_test::header: f[2] is fps, f[3] bytes per
        // pixel, f[4] width, f[5] height and f[6] the frame count. The plain copy expects a
        // little-endian host, as the file is.
        memcpy(f, data.data(), sizeof(f));
        const size_t frame_size = (size_t)f[4] * f[5] * f[3];
        // Each asset overwrites the same storage path, so the player under test always opens one
        // name.
        storage_test::put("/ext/asset.anim", data);
        Player player;
        ASSERT_TRUE(player.load("/ext/asset.anim")) << path;
        // Only the first two frames are compared, or one if the file holds no more.
        for (uint32_t k = 0; k < 2 && k < f[6]; k++) {
            bool same = false;
            // An fps of 0 is allowed and must not reach the division.
            const uint32_t period = f[2] ? 1000 / f[2] : 0;
            // The extra pass covers a load that fell between passes. At 10 fps this advances 104 +
            // 8 = 112 ticks: past the first change, due by 107, and well before the second, due at
            // 204 or later.
            if (k > 0)
                harness::advance(period_on_passes(period) + kPass);
            // Frame k starts after the 28 header bytes and k whole frames.
            locked([&] {
                same = memcmp(player.anim->canvas_buf, data.data() + 28 + k * frame_size, frame_size) == 0;
            });
            EXPECT_TRUE(same) << path << " frame " << k;
        }
        checked++;
    }
    // Without this the test would pass when the pattern matched nothing in the manifest.
    EXPECT_GT(checked, 0);
}

} // namespace

MODULES_TEST_MAIN()
