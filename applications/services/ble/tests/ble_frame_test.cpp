/* The checks of frames from the co-processor (channels 5 and 7) and the Battery Status bits. */

#include <ble.h>
#include <matter.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Lays out an 8-byte header (type, command, service, a zero byte, then a 32-bit length in host
// byte order) followed by `data` zero bytes. `declared` changes only the length field: with data 3
// and declared 2 the frame is 11 bytes long but announces 2. A negative `declared` means the real
// size.
std::vector<uint8_t> ble_frame(uint8_t type, uint8_t command, uint8_t service, size_t data, long declared = -1) {
    std::vector<uint8_t> f(8 + data, 0);
    f[0] = type;
    f[1] = command;
    f[2] = service;
    const uint32_t n = declared < 0 ? (uint32_t)data : (uint32_t)declared;
    memcpy(&f[4], &n, 4);
    return f;
}

// The rows sit on both sides of each limit: a write to service 2 passes with 62 data bytes and
// fails with 63, and a whole frame passes at 503 bytes and fails at 504. The bad-service rows
// carry no data, so only the service index can refuse them.
TEST(BleFrame, ChecksRefuseWhatTheServiceBuffersCannotHold) {
    const struct {
        std::vector<uint8_t> frame;
        BleFrameCheck check;
    } cases[] = {
        {ble_frame(1, BleCommandGetStatus, 0, 1), BleFrameOk},
        {ble_frame(1, BleCommandServiceInit, 3, 0), BleFrameOk},
        {ble_frame(0, BleCommandServiceWrite, 2, 62), BleFrameOk},
        {ble_frame(0, BleCommandServiceWrite, 2, 63), BleFrameServiceDataTooLong},
        {ble_frame(0, BleCommandServiceWrite, 4, 0), BleFrameBadService},
        {ble_frame(0, BleCommandServiceProcessFrame, 1, 0), BleFrameBadService},
        {ble_frame(1, BleCommandEnable, 0, 3, 2), BleFrameSizeMismatch},
        {ble_frame(1, BleCommandEnable, 0, 0, 0xFFFFFFFF), BleFrameSizeMismatch},
        {std::vector<uint8_t>(7, 0), BleFrameTooShort},
        {ble_frame(1, BleCommandGetStatus, 0, 503 - 8), BleFrameOk},
        {ble_frame(1, BleCommandGetStatus, 0, 504 - 8), BleFrameTooLong},
    };
    for (const auto& tc : cases) {
        BleIntercomFrameHeader header;
        EXPECT_EQ(ble_frame_check(tc.frame.data(), tc.frame.size(), &header), tc.check) << tc.frame.size();
    }
}

// The expected words work out to 0x04A3 while charging and 0x04C1 while discharging.
TEST(BleFrame, BatteryStatusBitsFollowTheCharger) {
    /* charging: present, wired source, charging (1), level good, type 2 */
    EXPECT_EQ(ble_battery_power_state(true), (1u << 0) | (1u << 1) | (1u << 5) | (1u << 7) | (2u << 9));
    /* discharging: present, no wired source, discharging active (2), level good, type 2 */
    EXPECT_EQ(ble_battery_power_state(false), (1u << 0) | (2u << 5) | (1u << 7) | (2u << 9));
    for (bool charging : {false, true}) {
        const uint16_t state = ble_battery_power_state(charging);
        EXPECT_EQ((state >> 3) & 3, 0u) << "no wireless source";
        EXPECT_EQ((state >> 12) & 7, 0u) << "no fault";
    }
}

// The three bytes are type, device and value. Both values 0 and 1 pass; any other length is
// refused as "size", and a wrong type or device is named as such.
TEST(MatterFrame, OnlyUpdatesOfTheSwitchPass) {
    const struct {
        std::vector<uint8_t> bytes;
        const char* refused;
    } cases[] = {
        {{0, 0, 1}, nullptr}, {{0, 0, 0}, nullptr}, {{0, 0}, "size"},   {{0, 0, 1, 0}, "size"},
        {{5, 0, 1}, "type"},  {{1, 0, 1}, "type"},  {{0, 1, 1}, "device"},
    };
    for (const auto& tc : cases) {
        MatterIntercomFrame frame;
        const char* refused = matter_frame_check(tc.bytes.data(), tc.bytes.size(), &frame);
        if (tc.refused == nullptr)
            EXPECT_EQ(refused, nullptr);
        else
            EXPECT_STREQ(refused, tc.refused);
    }
}

} // namespace
