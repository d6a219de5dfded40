/*
 * Checks the text of the version banner by catching what the log writes. A handler registered once
 * for the suite appends the log's bytes to one shared string. banner_of clears that string, prints
 * a banner and cuts the record's text out of it, and the tests compare the text whole, for a
 * filled record and for a null one.
 */
#include <gtest/gtest.h>

#include <string>

#include <log.h>
#include <ruvo.h>
#include <velmora.h>

namespace {

std::string captured;

void capture(const uint8_t* data, size_t size, void* context) {
    (void)context;
    captured.append((const char*)data, size);
}

/* The log's record text after the header, before the closing line end. */
std::string banner_of(const Version* version) {
    captured.clear();
    velmora_print_version("Firmware", version);
    // The header ends with this four-byte colour reset and the record with a two-byte line end,
    // hence the + 4 and the - 2 below.
    const size_t start = captured.find("\x1b[0m");
    EXPECT_NE(start, std::string::npos);
    return captured.substr(start + 4, captured.size() - start - 4 - 2);
}

class VelmoraBanner : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ruvo_init();
        ruvo_log_add_handler(RuvoLogHandler{.callback = capture, .context = nullptr});
    }
};

TEST_F(VelmoraBanner, CarriesDirtyOnlyForUncommittedBuilds) {
    Version version = {
        .magic = VERSION_MAGIC,
        .major = VERSION_MAJOR,
        .minor = VERSION_MINOR,
        .git_hash = "1a2b3c4d",
        .git_branch = "main",
        .build_date = "2025-09-22",
        .version = "unknown",
        .target = 8,
        .build_is_dirty = false,
        .firmware_origin = "Official",
        .git_origin = "",
    };
    EXPECT_EQ(
        banner_of(&version),
        "\r\n\tFirmware version:\tunknown\r\n\tBuild date:\t\t2025-09-22\r\n\tGit "
        "Commit:\t\t1a2b3c4d "
        "(0)\r\n\tGit Branch:\t\tmain"
    );
    version.build_is_dirty = true;
    EXPECT_EQ(
        banner_of(&version),
        "\r\n\tFirmware version:\tunknown\r\n\tBuild date:\t\t2025-09-22\r\n\tGit "
        "Commit:\t\t1a2b3c4d "
        "(0) (dirty)\r\n\tGit Branch:\t\tmain"
    );
    // The string still holds the last record with its header, since banner_of clears it only on
    // entry.
    EXPECT_NE(captured.find("[I][Velmora]"), std::string::npos);
}

TEST_F(VelmoraBanner, MissingRecord) {
    EXPECT_EQ(banner_of(nullptr), "No build info for Firmware");
}

} // namespace
