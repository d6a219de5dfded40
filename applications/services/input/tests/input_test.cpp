/*
 * Checks the input service from outside: tests feed channel-0 records or call the key functions,
 * move the simulated clock, and compare the events the recorder collected. The service is shared
 * by the tests and keeps counting, so sequence numbers are mostly read from the first event and
 * not fixed in advance. Expected and seen events are turned into text and compared as lists, which
 * checks order, key, type, number and tick at once. Further tests cover the absolute state, the
 * name tables, the record layout and the calls that must stop the system.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <ruvo/core/kernel.h>

#include "input_test_service.h"

using namespace input_test;

namespace {

/* An event as a test expects it: the tick relative to the press and the press's number. */
struct Expect {
    InputKey key;
    InputType type;
    uint32_t at;
};

// Text makes a failed comparison show readable events in place of raw structs.
std::vector<std::string> texts(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const Seen& s : seen)
        out.push_back(describe(s));
    return out;
}

// Fills in what a table cannot know beforehand: the press's number and the tick it began at. With
// t0 = 1000, an event expected at 200 is described with tick 1200.
std::vector<std::string> texts(const std::vector<Expect>& expected, uint32_t seq, uint32_t t0) {
    std::vector<std::string> out;
    for (const Expect& e : expected)
        out.push_back(describe({e.key, e.type, seq, 0, t0 + e.at}));
    return out;
}

/* Last number given so far: read from the next press's events. */
uint32_t next_sequence(const std::vector<Seen>& seen) {
    // With no events the result is 0, a number no press gets, so the check for a number above 0
    // fails as well.
    return seen.empty() ? 0 : seen.front().sequence;
}

// Bytes in record order: device, reserved, button, action.
std::vector<uint8_t> button(InputButton b, InputAction a) {
    return {InputDeviceButton, 0, (uint8_t)b, (uint8_t)a};
}

std::vector<uint8_t> position(InputSwitchPosition p) {
    return {InputDeviceSwitch, 0, (uint8_t)p, 0};
}

// The cast to unsigned comes first so that the shift brings in no sign bits: -2 becomes 0xFFFE,
// sent as 0xFE then 0xFF.
std::vector<uint8_t> encoder(int16_t delta) {
    uint16_t raw = (uint16_t)delta;
    return {InputDeviceEncoder, 0, (uint8_t)(raw & 0xFF), (uint8_t)(raw >> 8)};
}

// By record only Ok, Back and Start can be pressed, since the button number is the key minus
// InputKeyOk; other keys have to go through the service's function. Settling lets the service
// handle the press before the test moves the clock.
void press(InputKey key, bool by_record) {
    if (by_record)
        feed(button((InputButton)(key - InputKeyOk), InputActionPress));
    else
        on_thread([&] { input_key_press(input(), key); });
    harness::settle();
}

void release(InputKey key, bool by_record) {
    if (by_record)
        feed(button((InputButton)(key - InputKeyOk), InputActionRelease));
    else
        on_thread([&] { input_key_release(input(), key); });
    harness::settle();
}

class InputTest : public ::testing::Test {
  protected:
    // Events of an earlier test are thrown away, but sequence numbers and the switch position
    // carry over.
    void SetUp() override {
        service();
        recorder().take();
    }
};

} // namespace

// Uses the state kept from the start of the service, as the live state may already have been
// changed by other tests.
TEST_F(InputTest, StartsWithNothingHeldAndTheSwitchAtZolt) {
    EXPECT_EQ(service().initial_state.buttons, 0);
    EXPECT_EQ(service().initial_state.switch_position, InputSwitchPositionZolt);
}

// Holds one key for a set time and checks the complete event list. The ticks come at 150, 300, 450
// ms and so on, so 299 ms has seen one tick and ends as Short, while 300 ms has seen two and ends
// after Long. At 700 ms the ticks at 450 and 600 have added two Repeats, and the next one would
// come at 750.
TEST_F(InputTest, HoldTimingTable) {
    struct Case {
        InputKey key;
        bool by_record; /* a button record, or injection through the service's functions */
        uint32_t hold_ms;
        std::vector<Expect> events;
    };
    const InputKey S = InputKeyStart;
    const InputKey R = InputKeyRight;
    const std::vector<Case> cases = {
        {S,
         true,
         200,
         {{S, InputTypePress, 0}, {S, InputTypeShort, 200}, {S, InputTypeRelease, 200}}},
        {S,
         true,
         299,
         {{S, InputTypePress, 0}, {S, InputTypeShort, 299}, {S, InputTypeRelease, 299}}},
        /* The tick at 300 fires before a release in the same millisecond. */
        {S,
         true,
         300,
         {{S, InputTypePress, 0}, {S, InputTypeLong, 300}, {S, InputTypeRelease, 300}}},
        {S,
         true,
         700,
         {{S, InputTypePress, 0},
          {S, InputTypeLong, 300},
          {S, InputTypeRepeat, 450},
          {S, InputTypeRepeat, 600},
          {S, InputTypeRelease, 700}}},
        {R,
         false,
         50,
         {{R, InputTypePress, 0}, {R, InputTypeShort, 50}, {R, InputTypeRelease, 50}}},
        {R,
         false,
         1000,
         {{R, InputTypePress, 0},
          {R, InputTypeLong, 300},
          {R, InputTypeRepeat, 450},
          {R, InputTypeRepeat, 600},
          {R, InputTypeRepeat, 750},
          {R, InputTypeRepeat, 900},
          {R, InputTypeRelease, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(input_get_key_name(c.key)) + " held " + std::to_string(c.hold_ms));
        // Read before the press; the clock stands still until the advance below, so this is also
        // the tick of the Press event.
        uint32_t t0 = now();
        press(c.key, c.by_record);
        harness::advance(c.hold_ms);
        release(c.key, c.by_record);
        std::vector<Seen> seen = recorder().take();
        // One number for the whole expected list: the comparison fails if Long, Repeat or Release
        // carried another one.
        uint32_t seq = next_sequence(seen);
        EXPECT_EQ(texts(seen), texts(c.events, seq, t0));
        EXPECT_GT(seq, 0u);
        /* Idle again: nothing more arrives while time goes on. */
        harness::advance(500);
        // A timer left running after the release would have fired within these 500 ms.
        EXPECT_TRUE(recorder().take().empty());
    }
}

TEST_F(InputTest, EveryPressGetsTheNextNumberStartingAtOne) {
    uint32_t previous = 0;
    for (int i = 0; i < 3; i++) {
        // Press and release happen without moving the clock, which gives Press, Short and Release.
        press(InputKeyOk, true);
        release(InputKeyOk, true);
        std::vector<Seen> seen = recorder().take();
        ASSERT_EQ(seen.size(), 3u);
        for (const Seen& s : seen) {
            EXPECT_EQ(s.sequence, seen[0].sequence);
            EXPECT_EQ(s.source, 0);
        }
        // The first round has nothing to compare with; from the second on the number must be
        // exactly one higher.
        if (previous) {
            EXPECT_EQ(seen[0].sequence, previous + 1);
        }
        previous = seen[0].sequence;
    }
    // Other tests may already have pressed keys, so the start at one is checked on the first
    // number the recorder ever saw.
    EXPECT_EQ(recorder().first_sequence(), 1u);
}

// Sends raw records and checks the events and the state they leave behind. The rows depend on
// their order, because they share one service: "back release" ends the press of the row before it,
// and later rows expect Zolt because the third row put the switch back there.
TEST_F(InputTest, RecordTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> records;
        std::vector<std::pair<InputKey, InputType>> events;
        uint8_t buttons;
        InputSwitchPosition position;
    };
    const auto P = InputTypePress, Sh = InputTypeShort, Rl = InputTypeRelease;
    const std::vector<Case> cases = {
        {"switch to apps",
         {position(InputSwitchPositionApps)},
         {{InputKeyApps, P}, {InputKeyApps, Sh}, {InputKeyApps, Rl}},
         0,
         InputSwitchPositionApps},
        {"switch to settings",
         {{0x01, 0x00, 0x04, 0x00}},
         {{InputKeySettings, P}, {InputKeySettings, Sh}, {InputKeySettings, Rl}},
         0,
         InputSwitchPositionSettings},
        {"switch to zolt",
         {position(InputSwitchPositionZolt)},
         {{InputKeyZolt, P}, {InputKeyZolt, Sh}, {InputKeyZolt, Rl}},
         0,
         InputSwitchPositionZolt},
        {"encoder +3 is one step up",
         {encoder(3)},
         {{InputKeyUp, P}, {InputKeyUp, Sh}, {InputKeyUp, Rl}},
         0,
         InputSwitchPositionZolt},
        {"encoder 0 steps down",
         {encoder(0)},
         {{InputKeyDown, P}, {InputKeyDown, Sh}, {InputKeyDown, Rl}},
         0,
         InputSwitchPositionZolt},
        {"encoder -1",
         {{0x02, 0x00, 0xFF, 0xFF}},
         {{InputKeyDown, P}, {InputKeyDown, Sh}, {InputKeyDown, Rl}},
         0,
         InputSwitchPositionZolt},
        /* Little-endian: the high byte alone makes +256 and -32768. */
        {"encoder +256",
         {{0x02, 0x00, 0x00, 0x01}},
         {{InputKeyUp, P}, {InputKeyUp, Sh}, {InputKeyUp, Rl}},
         0,
         InputSwitchPositionZolt},
        {"encoder -32768",
         {{0x02, 0x00, 0x00, 0x80}},
         {{InputKeyDown, P}, {InputKeyDown, Sh}, {InputKeyDown, Rl}},
         0,
         InputSwitchPositionZolt},
        {"back press holds mask bit 2",
         {button(InputButtonBack, InputActionPress)},
         {{InputKeyBack, P}},
         InputButtonMaskBack,
         InputSwitchPositionZolt},
        {"back release clears it",
         {button(InputButtonBack, InputActionRelease)},
         {{InputKeyBack, Sh}, {InputKeyBack, Rl}},
         0,
         InputSwitchPositionZolt},
        {"reserved byte is not read",
         {{0x00, 0xA5, 0x00, 0x00}, {0x00, 0x5A, 0x00, 0x01}},
         {{InputKeyOk, P}, {InputKeyOk, Sh}, {InputKeyOk, Rl}},
         0,
         InputSwitchPositionZolt},
        {"start press and release",
         {{0x00, 0x00, 0x02, 0x00}, {0x00, 0x00, 0x02, 0x01}},
         {{InputKeyStart, P}, {InputKeyStart, Sh}, {InputKeyStart, Rl}},
         0,
         InputSwitchPositionZolt},
        {"unknown device, button, action, position, and wrong sizes are dropped",
         {{0x03, 0x00, 0x00, 0x00},
          {0xFF, 0x00, 0x01, 0x00},
          {0x00, 0x00, 0x03, 0x00},
          {0x00, 0x00, 0x00, 0x02},
          {0x01, 0x00, 0x05, 0x00},
          {0x01, 0x00, 0xFF, 0x00},
          {0x01, 0x00, 0x03},
          {0x01, 0x00, 0x03, 0x00, 0x00},
          {}},
         {},
         0,
         InputSwitchPositionZolt},
    };
    // Ticks and numbers are left out of this comparison; only key, type and order count here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& record : c.records)
            feed(record);
        // Taking the events also empties the recorder, so the next row sees only its own.
        std::vector<Seen> seen = recorder().take();
        std::vector<std::string> got, want;
        for (const Seen& s : seen)
            got.push_back(
                std::string(input_get_key_name(s.key)) + " " + input_get_type_name(s.type)
            );
        for (const auto& e : c.events)
            want.push_back(
                std::string(input_get_key_name(e.first)) + " " + input_get_type_name(e.second)
            );
        EXPECT_EQ(got, want);
        // Asked after the events were taken, so a row that publishes correctly but leaves a wrong
        // button or position still fails.
        InputAbsoluteState s = state();
        EXPECT_EQ(s.buttons, c.buttons);
        EXPECT_EQ(s.switch_position, c.position);
    }
}

// Two presses overlap, which shows that the tick counter and the number belong to the key and not
// to the service. Releasing Start must neither stop Ok's timer nor clear Ok's bit.
TEST_F(InputTest, TwoButtonsHeldAtOnceKeepTheirOwnTimingAndNumbers) {
    uint32_t t0 = now();
    press(InputKeyOk, true);
    harness::advance(100);
    press(InputKeyStart, true);
    EXPECT_EQ(state().buttons, InputButtonMaskOk | InputButtonMaskStart);
    harness::advance(250); /* Ok held 350, Start 250 */
    // Start has been held for 250 ms and has seen only the tick at 150, so it ends as Short
    // although Ok has already fired Long.
    release(InputKeyStart, true);
    EXPECT_EQ(state().buttons, InputButtonMaskOk);
    harness::advance(150); /* Ok held 500 */
    // Ok has ticked at 150, 300 and 450, which gives one Long and one Repeat; its next tick would
    // come at 600.
    release(InputKeyOk, true);
    EXPECT_EQ(state().buttons, 0);

    std::vector<Seen> seen = recorder().take();
    ASSERT_FALSE(seen.empty());
    uint32_t ok = seen[0].sequence;
    // Start was the very next press after Ok, so its number is one higher.
    uint32_t start = ok + 1;
    std::vector<std::string> want = {
        describe({InputKeyOk, InputTypePress, ok, 0, t0}),
        describe({InputKeyStart, InputTypePress, start, 0, t0 + 100}),
        describe({InputKeyOk, InputTypeLong, ok, 0, t0 + 300}),
        describe({InputKeyStart, InputTypeShort, start, 0, t0 + 350}),
        describe({InputKeyStart, InputTypeRelease, start, 0, t0 + 350}),
        describe({InputKeyOk, InputTypeRepeat, ok, 0, t0 + 450}),
        describe({InputKeyOk, InputTypeRelease, ok, 0, t0 + 500}),
    };
    EXPECT_EQ(texts(seen), want);
}

// Sets several bits before the service can run and checks what one pass makes of them.
TEST_F(InputTest, BitsThatArriveTogetherAreHandledInOnePass) {
    Input* in = input();
    /* Nothing of the service runs while the kernel is held, so the bits accumulate. */
    on_thread([&] {
        // Without this section the service could wake between the calls and handle the bits one by
        // one, and the second press would then get its own Press event.
        RUVO_CRITICAL_ENTER();
        input_key_press(in, InputKeyRight);
        input_key_press(in, InputKeyRight);
        input_key_release(in, InputKeyRight);
        input_key_toggle(in, InputKeyUp);
        RUVO_CRITICAL_EXIT();
    });
    harness::settle();
    std::vector<Seen> seen = recorder().take();
    // Three events for each of the two keys. Four separate passes would also have shown Right
    // before Up, in the order of the calls.
    ASSERT_EQ(seen.size(), 6u);
    uint32_t up = seen[0].sequence;
    /* Ascending key order: Up (0) before Right (2); one Press for the two presses. */
    std::vector<std::string> want = {
        describe({InputKeyUp, InputTypePress, up, 0, seen[0].tick}),
        describe({InputKeyUp, InputTypeShort, up, 0, seen[0].tick}),
        describe({InputKeyUp, InputTypeRelease, up, 0, seen[0].tick}),
        describe({InputKeyRight, InputTypePress, up + 1, 0, seen[0].tick}),
        describe({InputKeyRight, InputTypeShort, up + 1, 0, seen[0].tick}),
        describe({InputKeyRight, InputTypeRelease, up + 1, 0, seen[0].tick}),
    };
    EXPECT_EQ(texts(seen), want);
    // 400 ms is past the Long limit, so silence shows that both timers were stopped in the same
    // pass that started them.
    harness::advance(400);
    EXPECT_TRUE(recorder().take().empty());
}

TEST_F(InputTest, ReleaseWithoutPressCarriesTheLastNumberOfThatKey) {
    /* Left is pressed nowhere else in this binary: its number is still 0. */
    on_thread([&] { input_key_release(input(), InputKeyLeft); });
    harness::settle();
    std::vector<Seen> seen = recorder().take();
    // A key that was never pressed has a counter of 0, which is below the Long limit, so Short is
    // published before Release.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(describe(seen[0]), describe({InputKeyLeft, InputTypeShort, 0, 0, seen[0].tick}));
    EXPECT_EQ(describe(seen[1]), describe({InputKeyLeft, InputTypeRelease, 0, 0, seen[0].tick}));

    /* After a press, a second stray release repeats that press's number. */
    on_thread([&] { input_key_toggle(input(), InputKeyLeft); });
    harness::settle();
    // The at() call throws on an empty list, which fails the test here and not with a misleading
    // number later.
    uint32_t seq = recorder().take().at(0).sequence;
    on_thread([&] { input_key_release(input(), InputKeyLeft); });
    harness::settle();
    seen = recorder().take();
    ASSERT_EQ(seen.size(), 2u);
    // The release left the number in the pin, and only a new press replaces it.
    EXPECT_EQ(seen[0].sequence, seq);
    EXPECT_EQ(seen[1].sequence, seq);
}

// Key 12 unchecked would set bit 12, which is the release bit of key 0, Up. The last case passes a
// valid key with a null service, so it is the service check that stops it.
TEST_F(InputTest, InjectedKeysPastTheTableStopTheSystem) {
    Input* in = input();
    EXPECT_DEATH(input_key_press(in, InputKeyMAX), "Input key out of range");
    EXPECT_DEATH(input_key_release(in, (InputKey)20), "Input key out of range");
    EXPECT_DEATH(input_key_toggle(in, (InputKey)255), "Input key out of range");
    EXPECT_DEATH(input_key_press(nullptr, InputKeyOk), "ruvo_check failed");
}

TEST_F(InputTest, NameTables) {
    // Written out a second time on purpose of the comparison: a reordered or renamed entry in the
    // service's table no longer matches its index here.
    const char* const keys[] = {
        "InputKeyUp",
        "InputKeyDown",
        "InputKeyRight",
        "InputKeyLeft",
        "InputKeyOk",
        "InputKeyBack",
        "InputKeyStart",
        "InputKeyZolt",
        "InputKeyStatus",
        "InputKeyOff",
        "InputKeyApps",
        "InputKeySettings",
    };
    for (uint8_t k = 0; k < InputKeyMAX; k++)
        EXPECT_STREQ(input_get_key_name((InputKey)k), keys[k]);
    const char* const types[] = {
        "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat"};
    for (uint8_t t = 0; t < InputTypeMAX; t++)
        EXPECT_STREQ(input_get_type_name((InputType)t), types[t]);
    // The MAX values are the first ones past the tables, so they test the exact limit.
    EXPECT_DEATH(input_get_key_name(InputKeyMAX), "Unknown input key");
    EXPECT_DEATH(input_get_type_name(InputTypeMAX), "Unknown input type");
}

TEST_F(InputTest, RecordLayout) {
    /* The record as the co-processor lays it out, byte for byte. */
    const uint8_t wire[4] = {0x02, 0x77, 0xFE, 0xFF};
    InputCommonEvent record;
    static_assert(sizeof(record) == 4);
    // Copied as raw bytes, the way the receiver does it. The last two, 0xFE and 0xFF, read low
    // byte first give 0xFFFE, which is -2; the reserved 0x77 has no influence.
    memcpy(&record, wire, 4);
    EXPECT_EQ(record.device, InputDeviceEncoder);
    EXPECT_EQ(record.encoder_delta, -2);
    const uint8_t press[4] = {0x00, 0x00, 0x01, 0x00};
    memcpy(&record, press, 4);
    // The same two bytes now read as button 1 and action 0, through the other member of the union.
    EXPECT_EQ(record.button, InputButtonBack);
    EXPECT_EQ(record.action, InputActionPress);
    EXPECT_EQ(sizeof(InputEvent), 8u);
    // Three one-byte fields end at offset 3, and the 32-bit number is aligned to the next multiple
    // of 4.
    EXPECT_EQ(offsetof(InputEvent, sequence_number), 4u);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests then run in a freshly started copy of the program and not in a bare fork, which
    // matters because the kernel and the service have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
