/*
 * Checks the co-processor's controls at three depths: the bytes of the records, the refusals of
 * the control rows, and the whole path from a row over the simulated link to the device's input
 * events. The link tests bring up both sides with start_device, then drive simulated time from the
 * main thread while a subscriber collects events in one shared list. A step waits for a number of
 * events, empties the list with take and compares names, so an event left over from one step shows
 * up in the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "coproc_input.h"
#include "coproc_input_control.h"
#include "coproc_sim.h"
#include "input.h"
#include "intercom.h"
#include "intercom_test_board.h"
#include "ruvo/core/kernel.h"
#include "ruvo/core/record.h"

namespace {

// One input event as the subscriber saw it. The sequence ties the events of one press together,
// and the tick is taken on arrival, so differences between ticks measure simulated time.
struct Seen {
    InputKey key;
    InputType type;
    uint32_t sequence;
    uint32_t tick;
};

// The subscriber appends while the test polls and drains, so every access to the list goes through
// this mutex.
std::mutex seen_mutex;
std::vector<Seen> seen;

void note(const void* message, void*) {
    const InputEvent* e = (const InputEvent*)message;
    std::lock_guard<std::mutex> guard(seen_mutex);
    seen.push_back({e->key, e->type, e->sequence_number, ruvo_get_tick()});
}

size_t seen_count() {
    std::lock_guard<std::mutex> guard(seen_mutex);
    return seen.size();
}

// Swapping under the lock hands over the events and empties the list in one step: nothing that
// arrives meanwhile is lost, and the next advance_until_seen counts from zero.
std::vector<Seen> take() {
    std::lock_guard<std::mutex> guard(seen_mutex);
    std::vector<Seen> out;
    out.swap(seen);
    return out;
}

std::vector<std::string> names(const std::vector<Seen>& list) {
    std::vector<std::string> out;
    for (const Seen& s : list)
        out.push_back(std::string(input_get_key_name(s.key)) + " " + input_get_type_name(s.type));
    return out;
}

// Builds expected lines in the form names() gives, such as "InputKeyOk InputTypePress", one for
// each type in the order told.
std::vector<std::string> press_of(const char* key, std::vector<const char*> types) {
    std::vector<std::string> out;
    for (const char* t : types)
        out.push_back(std::string(key) + " " + t);
    return out;
}

// Opened once by start_device. It is only used inside run_in_thread, where kernel calls are
// possible.
Input* g_input = nullptr;

/* Kernel calls need a RuvoThread; the main thread only drives time. */
InputAbsoluteState device_state() {
    InputAbsoluteState s = {};
    link_test::run_in_thread([&] { s = input_get_absolute_state(g_input); });
    return s;
}

// Returns as soon as the count is reached, or false after max_ticks of simulated time. It accepts
// more events than asked for; the comparison after take() is what catches extra ones.
bool advance_until_seen(size_t count, uint32_t max_ticks = 3000) {
    return link_test::advance_until([&] { return seen_count() >= count; }, max_ticks);
}

/* The co-processor, the intercom and the input service, then the first sync and the
 * co-processor's power-on report, which its quiet time after the sync holds back a while. */
void start_device(const char* state_path) {
    // The ASSERT macros return from the function they stand in, which is why this one returns void
    // and reports through gtest alone.
    char error[128] = "";
    ASSERT_TRUE(coproc_sim_start(error, sizeof(error))) << error;
    // The simulator has to run first, because this call plugs the channel 0 handler into it.
    ASSERT_TRUE(coproc_input_start(state_path, error, sizeof(error))) << error;
    RuvoThread* intercom = ruvo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    ruvo_thread_set_appid(intercom, "intercom");
    ruvo_thread_start(intercom);
    RuvoThread* input = ruvo_thread_alloc_service("InputSrv", 1024, input_srv, nullptr);
    ruvo_thread_set_appid(input, "input");
    ruvo_thread_start(input);
    // The subscription is made before the wait for the first sync, so the events of the power-on
    // report land in the list. The test with a saved switch position takes them right after
    // start_device returns.
    link_test::run_in_thread([] {
        g_input = (Input*)ruvo_record_open(RECORD_INPUT);
        ruvo_pubsub_subscribe((RuvoPubSub*)ruvo_record_open(RECORD_INPUT_EVENTS), note, nullptr);
    });
    ASSERT_TRUE(link_test::advance_until([] { return coproc_sim_status().syncs >= 1; }, 5000))
        << "no sync with the co-processor";
    // The sync alone is not enough: the report follows it after a delay. These ticks cover the
    // delay, and the idle check then makes sure that no action of the hand still waits.
    link_test::advance(500);
    ASSERT_TRUE(link_test::advance_until([] { return coproc_input_idle(); }, 1000));
}

// Makes a uniquely named state file and returns its path; null content leaves it empty. The file
// outlives the call, so the caller unlinks it.
std::string temp_state_file(const char* content) {
    std::string path = testing::TempDir() + "coproc_input_XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path holds the real name afterwards.
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    if (content) {
        EXPECT_EQ(write(fd, content, strlen(content)), (ssize_t)strlen(content));
    }
    close(fd);
    return path;
}

} // namespace

// Pins the layout the device parses: device, a zero byte, then two bytes that depend on the
// device. A button record carries the button and then the action, where press is 0 and release is
// 1. The encoder's delta is a signed 16-bit value with its low byte first: 300 is 0x012C and goes
// out as 2C 01, and -1 goes out as FF FF.
TEST(CoprocInputRecords, ExactBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    };
    auto button = [](CoprocInputButton b, bool p) {
        std::vector<uint8_t> r(4);
        coproc_input_record_button(r.data(), b, p);
        return r;
    };
    auto position = [](CoprocInputSwitch s) {
        std::vector<uint8_t> r(4);
        coproc_input_record_switch(r.data(), s);
        return r;
    };
    auto encoder = [](int16_t d) {
        std::vector<uint8_t> r(4);
        coproc_input_record_encoder(r.data(), d);
        return r;
    };
    const std::vector<Case> cases = {
        {"ok press", button(CoprocInputButtonOk, true), {0, 0, 0, 0}},
        {"back release", button(CoprocInputButtonBack, false), {0, 0, 1, 1}},
        {"start press", button(CoprocInputButtonStart, true), {0, 0, 2, 0}},
        {"switch zolt", position(CoprocInputSwitchZolt), {1, 0, 0, 0}},
        {"switch apps", position(CoprocInputSwitchApps), {1, 0, 3, 0}},
        {"switch settings", position(CoprocInputSwitchSettings), {1, 0, 4, 0}},
        {"encoder +1", encoder(1), {2, 0, 0x01, 0x00}},
        {"encoder -1", encoder(-1), {2, 0, 0xFF, 0xFF}},
        {"encoder +300", encoder(300), {2, 0, 0x2C, 0x01}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

// Runs without start_device. The malformed rows must be refused by the parser alone, and the last
// three pass the parser and fail only because nothing runs. "zolt" is refused as a key because it
// names a switch position. "+3x" and the twenty-digit number pass the check of sign and first
// digit, so they get the range text and not the usage text.
TEST(CoprocInputControl, RefusesBadArguments) {
    struct Case {
        ControlReply (*handler)(const std::vector<std::string>&);
        std::vector<std::string> args;
        const char* reply;
    };
    const char* key_usage =
        "usage: key <up|down|right|left|ok|back|start> <press|release|short|long>";
    const char* encoder_usage = "usage: encoder <+n|-n>";
    const char* switch_usage = "usage: switch <zolt|status|off|apps|settings>";
    const std::vector<Case> cases = {
        {coproc_input_key_control, {}, key_usage},
        {coproc_input_key_control, {"ok"}, key_usage},
        {coproc_input_key_control, {"OK", "short"}, key_usage},
        {coproc_input_key_control, {"ok", "tap"}, key_usage},
        {coproc_input_key_control, {"zolt", "short"}, key_usage},
        {coproc_input_key_control, {"ok", "short", "x"}, key_usage},
        {coproc_input_encoder_control, {}, encoder_usage},
        {coproc_input_encoder_control, {"3"}, encoder_usage},
        {coproc_input_encoder_control, {"+"}, encoder_usage},
        {coproc_input_encoder_control, {"+x"}, encoder_usage},
        {coproc_input_encoder_control, {"+3x"}, "steps must be 1 to 1000 either way"},
        {coproc_input_encoder_control, {"+0"}, "steps must be 1 to 1000 either way"},
        {coproc_input_encoder_control, {"-1001"}, "steps must be 1 to 1000 either way"},
        {coproc_input_encoder_control,
         {"+99999999999999999999"},
         "steps must be 1 to 1000 either way"},
        {coproc_input_switch_control, {"middle"}, switch_usage},
        {coproc_input_switch_control, {"apps", "zolt"}, switch_usage},
        /* Well formed, but nothing runs yet. */
        {coproc_input_key_control, {"ok", "short"}, "the co-processor does not run"},
        {coproc_input_encoder_control, {"+2"}, "the co-processor does not run"},
        {coproc_input_switch_control, {"apps"}, "the co-processor does not run"},
    };
    for (const Case& c : cases) {
        ControlReply r = c.handler(c.args);
        std::string line;
        // Rebuilds the row so that a failure names the arguments that caused it.
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_FALSE(r.ok) << line;
        EXPECT_EQ(r.text, c.reply) << line;
    }
}

TEST(CoprocInputLink, KeyOkShortReachesInputEvents) {
    start_device(nullptr);
    /* The switch at Zolt, where the device assumes it, and no button held: power-on tells
     * nothing (a switch record would restart the device's first application). */
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(coproc_input_records_sent(), 0u);

    ControlReply r = coproc_input_key_control({"ok", "short"});
    ASSERT_TRUE(r.ok) << r.text;
    // One short press gives three events: Press, then Short and Release when the button comes up.
    ASSERT_TRUE(advance_until_seen(3));
    std::vector<Seen> got = take();
    EXPECT_EQ(
        names(got), press_of("InputKeyOk", {"InputTypePress", "InputTypeShort", "InputTypeRelease"})
    );
    ASSERT_EQ(got.size(), 3u);
    // The press and its release carry the same sequence number, which marks them as one press.
    EXPECT_EQ(got[0].sequence, got[2].sequence);
    /* Pressed and released 50 ms apart; the link adds at most a tick. */
    EXPECT_NEAR((double)(got[2].tick - got[0].tick), COPROC_INPUT_SHORT_MS, 2.0);
    // Both sides must agree that nothing is held: the device's own state first, then the
    // co-processor's.
    EXPECT_EQ(device_state().buttons, 0);
    EXPECT_EQ(coproc_input_buttons_held(), 0);
}

// The rows run in order on one device and build on each other. "back press" leaves the button held
// for "back release", and the switch stays where the last switch row put it, so moving a row can
// change the buttons and position expected after it. The time between the two Back rows must stay
// under the device's 300 ms long-press time, or the release would not be told as a Short.
TEST(CoprocInputLink, ControlsTable) {
    start_device(nullptr);
    take();
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::vector<std::string> events;
        uint8_t buttons;
        InputSwitchPosition position;
    };
    const std::vector<const char*> tap = {"InputTypePress", "InputTypeShort", "InputTypeRelease"};
    // Joins two event lists. Three detents are three complete taps, so the "+3" row expects nine
    // events.
    auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"key",
         {"start", "long"},
         press_of("InputKeyStart", {"InputTypePress", "InputTypeLong", "InputTypeRelease"}),
         0,
         InputSwitchPositionZolt},
        {"key",
         {"back", "press"},
         press_of("InputKeyBack", {"InputTypePress"}),
         InputButtonMaskBack,
         InputSwitchPositionZolt},
        {"key",
         {"back", "release"},
         press_of("InputKeyBack", {"InputTypeShort", "InputTypeRelease"}),
         0,
         InputSwitchPositionZolt},
        {"switch", {"apps"}, press_of("InputKeyApps", tap), 0, InputSwitchPositionApps},
        {"switch", {"settings"}, press_of("InputKeySettings", tap), 0, InputSwitchPositionSettings},
        {"encoder",
         {"+3"},
         cat(cat(press_of("InputKeyUp", tap), press_of("InputKeyUp", tap)),
             press_of("InputKeyUp", tap)),
         0,
         InputSwitchPositionSettings},
        {"encoder", {"-1"}, press_of("InputKeyDown", tap), 0, InputSwitchPositionSettings},
        {"key", {"up", "short"}, press_of("InputKeyUp", tap), 0, InputSwitchPositionSettings},
        /* No control of their own: injected into the input service. */
        {"key", {"right", "short"}, press_of("InputKeyRight", tap), 0, InputSwitchPositionSettings},
        {"key",
         {"left", "long"},
         press_of("InputKeyLeft", {"InputTypePress", "InputTypeLong", "InputTypeRelease"}),
         0,
         InputSwitchPositionSettings},
        {"key",
         {"down", "long"},
         press_of("InputKeyDown", {"InputTypePress", "InputTypeLong", "InputTypeRelease"}),
         0,
         InputSwitchPositionSettings},
        {"switch", {"off"}, press_of("InputKeyOff", tap), 0, InputSwitchPositionOff},
    };
    for (const Case& c : cases) {
        std::string line = c.command;
        for (const auto& a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        ControlReply r = std::string(c.command) == "key" ? coproc_input_key_control(c.args)
                         : std::string(c.command) == "switch"
                             ? coproc_input_switch_control(c.args)
                             : coproc_input_encoder_control(c.args);
        ASSERT_TRUE(r.ok) << r.text;
        // The result is not checked here: if events are missing, the comparison of names below
        // fails and shows which ones.
        advance_until_seen(c.events.size());
        // A short or long press has its release scheduled for later, so the hand must be idle
        // before the next row starts.
        ASSERT_TRUE(link_test::advance_until([] { return coproc_input_idle(); }, 2000));
        /* Nothing more trails behind. */
        link_test::advance(20);
        EXPECT_EQ(names(take()), c.events);
        InputAbsoluteState s = device_state();
        EXPECT_EQ(s.buttons, c.buttons);
        EXPECT_EQ(s.switch_position, c.position);
    }
    // Without arguments the row reads the co-processor's own position, which the last row of the
    // table set.
    EXPECT_EQ(coproc_input_switch_control({}).text, "off");
}

TEST(CoprocInputLink, AbsoluteStateAfterARestart) {
    /* The switch was left at Apps in an earlier run: the device learns it from the first report. */
    const std::string path = temp_state_file("apps\n");
    start_device(path.c_str());
    EXPECT_EQ(
        names(take()),
        press_of("InputKeyApps", {"InputTypePress", "InputTypeShort", "InputTypeRelease"})
    );
    EXPECT_EQ(device_state().switch_position, InputSwitchPositionApps);

    /* Ok held on the co-processor; the device forgets both (a stray toggle and release). */
    ASSERT_TRUE(coproc_input_key_control({"ok", "press"}).ok);
    ASSERT_TRUE(advance_until_seen(1));
    // Changes only the device's view. The hand still holds Ok and the switch still stands at Apps,
    // so the two sides now disagree.
    link_test::run_in_thread([] {
        input_key_toggle(g_input, InputKeyZolt);
        input_key_release(g_input, InputKeyOk);
    });
    link_test::advance(5);
    // Drops the events of the stray toggle and release, so that only those of the later report are
    // counted.
    take();
    // Proves the disagreement first; otherwise the final checks could pass without any report.
    InputAbsoluteState lost = device_state();
    EXPECT_EQ(lost.switch_position, InputSwitchPositionZolt);
    EXPECT_EQ(lost.buttons, 0);

    /* The co-processor restarts (reset pulse): after the new sync it reports the whole state. */
    const uint32_t syncs = coproc_sim_status().syncs;
    sim_gpio_drive(0, 4, 0);
    link_test::advance(2);
    sim_gpio_drive(0, 4, -1);
    ASSERT_TRUE(link_test::advance_until([&] { return coproc_sim_status().syncs > syncs; }, 5000));
    // Four events are due: Press, Short and Release for the switch position, and a single Press
    // for the held Ok.
    ASSERT_TRUE(advance_until_seen(4, 3000));
    /* The input service hands out what reached it together in key order, so only each key's
     * own events have an order: the switch record comes first, but Ok may be told first. */
    std::vector<std::string> apps, ok;
    // rfind with position 0 tests for a prefix. Whatever is not an Apps event goes to the other
    // list, so an unexpected key fails the comparison with Ok.
    for (const std::string& name : names(take()))
        (name.rfind("InputKeyApps ", 0) == 0 ? apps : ok).push_back(name);
    EXPECT_EQ(apps, press_of("InputKeyApps", {"InputTypePress", "InputTypeShort", "InputTypeRelease"}));
    // Ok is still held, so there is a Press without a Short or Release.
    EXPECT_EQ(ok, std::vector<std::string>({"InputKeyOk InputTypePress"}));
    InputAbsoluteState s = device_state();
    EXPECT_EQ(s.switch_position, InputSwitchPositionApps);
    EXPECT_EQ(s.buttons, InputButtonMaskOk);

    /* A new position is kept for the next run. */
    ASSERT_TRUE(coproc_input_switch_control({"status"}).ok);
    ASSERT_TRUE(advance_until_seen(3));
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    fclose(f);
    // The file holds the position's name and a newline, the same form this test wrote at its
    // start.
    EXPECT_STREQ(line, "status\n");
    unlink(path.c_str());
}

// Start is held and the switch is at Zolt when the device sends a single byte. The answer repeats
// both, although the device already knows them: three events for the switch and a new Press for
// Start. At power-on the same switch position told nothing, so this covers the report that is
// asked for.
TEST(CoprocInputLink, AnyPayloadOnChannelZeroAsksForTheState) {
    start_device(nullptr);
    take();
    ASSERT_TRUE(coproc_input_key_control({"start", "press"}).ok);
    ASSERT_TRUE(advance_until_seen(1));
    take();
    Intercom* intercom = nullptr;
    link_test::run_in_thread([&] {
        intercom = (Intercom*)ruvo_record_open("intercom");
        const uint8_t ask = 0;
        // The return value is the number of bytes accepted, here the one byte sent.
        EXPECT_EQ(intercom_tx(intercom, IntercomChannelInput, &ask, 1, 1000), 1u);
    });
    ASSERT_TRUE(advance_until_seen(4, 3000));
    link_test::advance(20);
    EXPECT_EQ(
        names(take()),
        std::vector<std::string>(
            {"InputKeyZolt InputTypePress",
             "InputKeyZolt InputTypeShort",
             "InputKeyZolt InputTypeRelease",
             "InputKeyStart InputTypePress"}
        )
    );
}

// The simulator, the services, g_input and the event list belong to the whole process. A process
// for each test lets start_device begin from nothing, and keeps the "does not run" rows true
// whatever the order of tests.
int main(int argc, char** argv) {
    return link_test::run_each_test_in_own_process(argc, argv);
}
