/* The desktop's overlay with its generated animation files on the medium, on manual time: the
 * front frame buffer is sampled on every tick of a switch interaction and the pictures it went
 * through are compared with pictures built here from the files' frames and the applications'
 * labels. */

#include "desktop_test_env.h"

#include <desktop_overlay.h>

MODULES_TEST_DISPLAY_STUBS()

using namespace desktop_test;

namespace {

constexpr size_t kFrameSize = 72 * 16 * 3;
constexpr size_t kAnimHeaderSize = 28;

/* The frames of a .anim file as the display takes them (blue, green, red per pixel), read from
 * the generated file itself. */
std::vector<std::vector<uint8_t>> anim_frames(const char* device_path) {
    const std::string data = storage_test::host_read(std::string(ZOLT_ASSETS_DIR) + device_path);
    std::vector<std::vector<uint8_t>> frames;
    EXPECT_GE(data.size(), kAnimHeaderSize) << device_path;
    for (size_t at = kAnimHeaderSize; at + kFrameSize <= data.size(); at += kFrameSize)
        frames.emplace_back(data.begin() + (long)at, data.begin() + (long)(at + kFrameSize));
    return frames;
}

/* Multiply blending, channel by channel. */
std::vector<uint8_t> multiply(const std::vector<uint8_t>& picture, const std::vector<uint8_t>& mask) {
    std::vector<uint8_t> out(picture.size());
    for (size_t i = 0; i < picture.size(); i++)
        out[i] = (uint8_t)((picture[i] * mask[i] + 127) / 255);
    return out;
}

std::string g_when; /* the tick of each change, for failure messages */

/* A player reads the last frame of its range and reports the range complete in one step, and
 * the overlay hides a player once it completes: that last frame never reaches the display. The
 * mask's last frames leave the picture as it is (white), so only the switch shows the cut. */

/* The front's pictures from now on, one entry per change, for `ticks` ticks. */
std::vector<std::vector<uint8_t>> watch(uint32_t ticks) {
    std::vector<std::vector<uint8_t>> seen = {front()};
    for (uint32_t i = 0; i < ticks; i++) {
        harness::advance(1);
        std::vector<uint8_t> now = front();
        if (now != seen.back()) {
            seen.push_back(std::move(now));
            g_when += std::to_string(ruvo_get_tick()) + " ";
        }
    }
    return seen;
}

/* From the first picture equal to `first` on: what came before is the fade. */
std::vector<std::vector<uint8_t>> from(
    const std::vector<uint8_t>& first, const std::vector<std::vector<uint8_t>>& seen
) {
    for (size_t i = 0; i < seen.size(); i++)
        if (seen[i] == first)
            return {seen.begin() + (long)i, seen.end()};
    ADD_FAILURE() << "the first picture expected never showed";
    return seen;
}

/* Consecutive equal pictures as one. */
std::vector<std::vector<uint8_t>> collapse(std::vector<std::vector<uint8_t>> pictures) {
    pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
    return pictures;
}

/* Names each picture for a failure message: its place in `expected`, or "?". */
std::string names(
    const std::vector<std::vector<uint8_t>>& seen, const std::vector<std::vector<uint8_t>>& expected
) {
    std::string out;
    for (const auto& picture : seen) {
        auto at = std::find(expected.begin(), expected.end(), picture);
        out += at == expected.end() ? "? " : std::to_string(at - expected.begin()) + " ";
    }
    return out;
}

class DesktopOverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        modules_test::put_asset(DESKTOP_OVERLAY_SWITCH_ANIM_PATH);
        modules_test::put_asset(DESKTOP_OVERLAY_MASK_ANIM_PATH);
        start({"zolt", "custom", "settings", "soft_off"});
        switch_frames = anim_frames(DESKTOP_OVERLAY_SWITCH_ANIM_PATH);
        mask_frames = anim_frames(DESKTOP_OVERLAY_MASK_ANIM_PATH);
        ASSERT_GE(switch_frames.size(), 16U);
        ASSERT_GE(mask_frames.size(), 30U);
        tick_of("start zolt thread=Zolt id=zolt args=none");
        /* To Status, and until the mask has played out over "custom". */
        move_switch(InputSwitchPositionStatus);
        tick_of("start custom thread=Custom id=custom args=none");
        ASSERT_TRUE(loader_test::advance_until([] { return !covered(); }));
        harness::advance(1000);
        ASSERT_EQ(front(), g_label_pictures["custom"]);
    }
    std::vector<std::vector<uint8_t>> switch_frames, mask_frames;
};

TEST_F(DesktopOverlayTest, DownShowsBlackThenTheSwitchFramesThenTheMaskOverTheNewApplication) {
    /* Status -> Apps -> Settings within 300 ms: one interaction, direction Down. The second
     * move puts the start after the switch animation's end, so each part shows alone. */
    move_switch(InputSwitchPositionApps);
    auto seen = watch(200);
    move_switch(InputSwitchPositionSettings);
    auto rest = watch(1200);
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_TRUE(trace_has("start settings thread=Settings id=settings args=none"));

    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t k = 8; k < 15; k++)
        expected.push_back(switch_frames[k]);
    for (uint32_t k = 0; k <= 14; k++)
        expected.push_back(multiply(g_label_pictures["settings"], mask_frames[k]));
    expected.push_back(g_label_pictures["settings"]);
    const auto shown = collapse(from(expected.front(), seen));
    EXPECT_TRUE(shown == collapse(expected))
        << "shown: " << names(shown, expected) << "\nat: " << g_when;
}

TEST_F(DesktopOverlayTest, UpPlaysTheOtherHalvesOfBothFiles) {
    move_switch(InputSwitchPositionZolt);
    auto seen = watch(150);
    /* Still covered: Zolt again keeps the interaction and its direction. */
    move_switch(InputSwitchPositionZolt);
    auto rest = watch(1200);
    seen.insert(seen.end(), rest.begin(), rest.end());

    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t k = 0; k < 7; k++)
        expected.push_back(switch_frames[k]);
    for (uint32_t k = 15; k <= 29; k++)
        expected.push_back(multiply(g_label_pictures["zolt"], mask_frames[k]));
    expected.push_back(g_label_pictures["zolt"]);
    const auto shown = collapse(from(expected.front(), seen));
    EXPECT_TRUE(shown == collapse(expected))
        << "shown: " << names(shown, expected) << "\nat: " << g_when;
}

TEST_F(DesktopOverlayTest, OffUncoversWithoutTheMask) {
    move_switch(InputSwitchPositionOff);
    const auto seen = watch(1200);
    EXPECT_TRUE(trace_has("start soft_off thread=Software Power Off id=soft_off args=none"));
    /* The switch frames are opaque: the new application shows once the last one is gone. */
    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t k = 8; k < 15; k++)
        expected.push_back(switch_frames[k]);
    expected.push_back(g_label_pictures["soft_off"]);
    const auto shown = collapse(from(expected.front(), seen));
    EXPECT_TRUE(shown == collapse(expected))
        << "shown: " << names(shown, expected) << "\nat: " << g_when;
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return loader_test::finish(RUN_ALL_TESTS());
}
