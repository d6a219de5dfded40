/*
 * Collects the pairs handed to a callback as text lines, then captures standard output to check
 * the printing callback. One context serves four calls in a row, which also shows that key and
 * value start afresh each time.
 */
#include "property/property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Collected {
    std::vector<std::string> lines;
};

// Copies both texts into a line of its own, because the next call reuses the work strings.
void collect(const char* key, const char* value, bool last, void* context) {
    ((Collected*)context)
        ->lines.push_back(std::string(key) + "=" + value + (last ? " (last)" : ""));
}

TEST(Property, KeysJoinedAndValuesFormatted) {
    Collected got;
    // The empty initialiser leaves last false for the first three calls.
    PropertyValueContext ctx = {};
    ctx.key = ruvo_string_alloc();
    ctx.value = ruvo_string_alloc();
    ctx.out = collect;
    ctx.sep = '_';
    ctx.context = &got;
    property_value_out(&ctx, "%d.%02u", 2, "firmware", "version", -1, 7u);
    property_value_out(&ctx, nullptr, 3, "hardware", "board", "name", "r7");
    property_value_out(&ctx, "%s", 0, "no key");
    ctx.sep = '.';
    ctx.last = true;
    property_value_out(&ctx, "%lu%%", 2, "charge", "level", 87ul);
    EXPECT_EQ(
        got.lines,
        (std::vector<std::string>{
            "firmware_version=-1.07",
            "hardware_board_name=r7",
            "=no key",
            "charge.level=87% (last)",
        })
    );
    ruvo_string_free(ctx.key);
    ruvo_string_free(ctx.value);
}

TEST(Property, PrintsPaddedPairs) {
    testing::internal::CaptureStdout();
    property_value_print("device_name", "Zolt", false, nullptr);
    // The width of 30 is a minimum: device_name gets 19 spaces, while a key of 35 characters is
    // printed whole.
    property_value_print(std::string(35, 'k').c_str(), "v", true, nullptr);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "device_name                   : Zolt\r\n" + std::string(35, 'k') + ": v\r\n"
    );
}

} // namespace
