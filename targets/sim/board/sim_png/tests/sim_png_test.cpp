/*
 * Writes generated pictures, reads them back through libpng and compares size, colour type and
 * every pixel. A second test provokes a failure to open the output and a rejected argument, and
 * checks the reasons given. Files go to the test temp directory under names that carry the process
 * id, so parallel runs do not collide.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim_png.h"

namespace {

struct Decoded {
    uint32_t width = 0, height = 0;
    int color_type = -1;
    std::vector<uint8_t> pixels;
};

// Reads back through libpng's simplified API, independent of how the file was written.
bool decode(const std::string& path, Decoded* out) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    out->width = image.width;
    out->height = image.height;
    // Taken from the stored format before the next statement replaces it with the format wanted
    // for the output.
    out->color_type =
        (image.format & PNG_FORMAT_FLAG_COLOR) ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    image.format = (image.format & PNG_FORMAT_FLAG_COLOR) ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    // The size depends on image.format, so the format must be chosen before the buffer is sized.
    out->pixels.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
}

std::string temp_path(const char* name) {
    return std::string(testing::TempDir()) + "/" + name + std::to_string(getpid()) + ".png";
}

TEST(SimPng, GreyAndColourPicturesReadBackExactly) {
    struct Case {
        SimPngFormat format;
        uint32_t width, height, channels;
        int color_type;
    } cases[] = {
        {SimPngFormatGray8, 160, 80, 1, PNG_COLOR_TYPE_GRAY},
        {SimPngFormatRgb8, 72, 16, 3, PNG_COLOR_TYPE_RGB},
        {SimPngFormatRgb8, 1, 1, 3, PNG_COLOR_TYPE_RGB},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> pixels(c.width * c.height * c.channels);
        // The i / 13 term keeps the bytes from repeating every 256 positions: index 0 gives 0,
        // index 256 gives 19. Swapped or shifted rows therefore show up in the comparison.
        for (size_t i = 0; i < pixels.size(); i++)
            pixels[i] = (uint8_t)(i * 7 + i / 13);
        std::string path = temp_path("pic");
        char error[128] = "";
        ASSERT_TRUE(sim_png_write(
            path.c_str(), pixels.data(), c.width, c.height, c.format, error, sizeof(error)
        )) << error;
        Decoded d;
        ASSERT_TRUE(decode(path, &d));
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.color_type, c.color_type);
        EXPECT_EQ(d.pixels, pixels);
        // The temporary must be gone after success, since the rename moved it to the final name.
        EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
        unlink(path.c_str());
    }
}

TEST(SimPng, FailuresLeaveNoFileAndSayWhy) {
    uint8_t pixel[3] = {1, 2, 3};
    char error[128] = "";
    EXPECT_FALSE(
        sim_png_write("/nonexistent-dir/x.png", pixel, 1, 1, SimPngFormatRgb8, error, sizeof(error))
    );
    // The message names the requested path, not the .part file that could not be opened.
    EXPECT_NE(std::string(error).find("cannot write /nonexistent-dir/x.png"), std::string::npos);
    std::string path = temp_path("bad");
    // A zero width is refused before any file is opened, so the path must not exist afterwards.
    EXPECT_FALSE(sim_png_write(path.c_str(), pixel, 0, 1, SimPngFormatGray8, error, sizeof(error)));
    EXPECT_STREQ(error, "bad picture");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

} // namespace
