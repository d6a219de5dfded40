/* The sink against the UCPD1 model and the power source model on the simulated cable, on manual
 * time. A small stand-in of the power service's thread runs the sink's queue on an event loop and
 * records every supply report; the tests ask for voltages themselves. Request words and source
 * objects are checked against values worked out by hand from the bit layouts. */

#include "board_test_start.h"
#include <gtest/gtest.h>

#include <core/event_loop.h>
#include <core/log.h>
#include <core/message_queue.h>
#include <core/record.h>
#include <core/ruvo.h>
#include <core/thread.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>
#include <sim_chip.h>
#include <sim_ucpd.h>
#include <sim_usb_source.h>
#include <stm32u5xx.h>

#include <freertos_host.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb_pd.h"

// Only passed around as a pointer here; the tests compare its address and never look inside.
typedef struct Power Power;

namespace {

// One supply report together with the capabilities as they stood at that moment, so a test can
// check both even after the sink has moved on.
struct Update {
    uint32_t mv;
    uint32_t ma;
    PowerUsbPdCapability caps;
};

// The shared objects are allocated once and never destroyed, so threads still logging or reporting
// while the process exits don't touch a dead object. `mu` guards `updates` and `log_text`.
std::mutex& mu = *new std::mutex;
std::vector<Update>& updates = *new std::vector<Update>;
std::string& log_text = *new std::string;
PowerUsbPd* pd = nullptr;
RuvoMessageQueue* command_queue = nullptr;
// Set after `pd` and `command_queue` are assigned; start_board waits for it, so the main thread
// reads neither pointer too early.
std::atomic<bool> loop_ready{false};
int power_dummy;

} // namespace

/* The power service's entry the sink reports to. */
extern "C" void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    EXPECT_EQ((void*)power, (void*)&power_dummy);
    Update u{voltage_mv, current_ma, {}};
    // Takes the sink's capability mutex, so this works only because the sink releases that mutex
    // before it reports. The copy is made before `mu` is taken, which keeps the two locks from
    // nesting.
    power_usb_pd_get_capabilities(pd, &u.caps);
    std::lock_guard<std::mutex> lk(mu);
    updates.push_back(u);
}

namespace {

void log_handler(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> lk(mu);
    log_text.append((const char*)data, size);
}

// An order from the test thread to the sink's thread. `mv` and `ma` are read only for Request.
struct Command {
    enum : uint8_t { Start, Request } kind;
    uint32_t mv, ma;
};

// Runs on the event loop, the same thread that reads the sink's own queue, which is where
// power_usb_pd_request_power expects its caller to be.
void command_handler(void* object, void*) {
    Command c;
    ASSERT_EQ(ruvo_message_queue_get((RuvoMessageQueue*)object, &c, 0), RuvoStatusOk);
    if (c.kind == Command::Start)
        power_usb_pd_start(pd);
    else
        power_usb_pd_request_power(pd, c.mv, c.ma);
}

/* Stands in for the power service's thread: its event loop runs the sink. */
int32_t power_thread(void*) {
    RuvoEventLoop* loop = ruvo_event_loop_alloc();
    RuvoMessageQueue* queue = nullptr;
    // Creates the queue, timers and locks only; the peripheral stays untouched until the Start
    // command has gone through both queues.
    pd = power_usb_pd_alloc(&queue);
    ruvo_event_loop_subscribe_message_queue(
        loop, queue, RuvoEventLoopEventIn, power_usb_pd_msg_handler, pd
    );
    command_queue = ruvo_message_queue_alloc(8, sizeof(Command));
    ruvo_event_loop_subscribe_message_queue(
        loop, command_queue, RuvoEventLoopEventIn, command_handler, nullptr
    );
    loop_ready = true;
    ruvo_event_loop_run(loop);
    return 0;
}

// The test thread doesn't call the sink's start or request functions itself; it queues the order
// and the loop thread carries it out.
void post(Command c) {
    ASSERT_EQ(ruvo_message_queue_put(command_queue, &c, 1000), RuvoStatusOk);
}

/* Everything that moves on its own (source, DMA, interrupts, tasks) has come to rest. */
uint64_t progress() {
    // Folds the counters into one number that settle compares for equality. The weights keep the
    // sources apart: a new wire entry adds 1000, a report 100000 and a logged character 10000000.
    SimUcpdStats s;
    sim_ucpd_get_stats(&s);
    SimUsbSourceLogEntry entries[128];
    const size_t n = sim_usb_source_log(entries, 128);
    std::lock_guard<std::mutex> lk(mu);
    return (uint64_t)s.frames_sent + s.frames_received + s.hard_resets_sent + n * 1000 +
           updates.size() * 100000 + log_text.size() * 10000000ull;
}

void settle() {
    // Two quiet passes in a row are required, because a part that was idle when asked can be woken
    // by one asked later in the same pass. The limit of 200 passes keeps a system that never rests
    // from hanging the test.
    int quiet = 0;
    for (int i = 0; i < 200 && quiet < 2; i++) {
        const uint64_t before = progress();
        bool idle = sim_usb_source_wait_idle(2000);
        // The wait stands left of `&&` so that it runs even when an earlier part was busy; the
        // other way round, a busy source would skip the remaining waits.
        idle = sim_ucpd_wait_idle(2000) && idle;
        idle = sim_gpdma_wait_idle(2000) && idle;
        idle = sim_nvic_wait_idle(2000) && idle;
        idle = host_time_settle(2000) && idle;
        // A pass counts only if every wait reported idle and no counter moved; otherwise the count
        // starts again from zero.
        quiet = idle && progress() == before ? quiet + 1 : 0;
    }
}

/* Lets `ms` of kernel time pass in steps the source's timed work keeps up with. */
void run_ms(uint32_t ms) {
    // Work already under way finishes before the clock moves. Time then goes in steps of 10 ms, so
    // `ms` is rounded up to a multiple of ten: 1200 gives 120 steps, 25 would give three steps and
    // 30 ms.
    settle();
    for (uint32_t t = 0; t < ms; t += 10) {
        host_time_advance(10);
        settle();
    }
}

// Swapping leaves the shared list empty, so each call returns just the reports since the last one.
// Tests use this to set a starting point before the step they check.
std::vector<Update> take_updates() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<Update> out;
    out.swap(updates);
    return out;
}

std::string take_log() {
    std::lock_guard<std::mutex> lk(mu);
    std::string out;
    out.swap(log_text);
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // placeholder
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A decoded message header with its objects. `revision` is the raw two-bit field, where 1 stands
// for revision 2.0 and 2 for revision 3.0.
struct Seen {
    bool from_sink;
    uint8_t type;
    uint8_t count;
    uint8_t revision;
    std::vector<uint32_t> objects;
};

/* PD messages on the wire other than GoodCRC and hard resets, oldest first. */
std::vector<Seen> wire_messages() {
    SimUsbSourceLogEntry entries[128];
    const size_t n = sim_usb_source_log(entries, 128);
    std::vector<Seen> out;
    for (size_t i = 0; i < n; i++) {
        const SimUsbSourceLogEntry& e = entries[i];
        // The type is in bits 4-0 and the object count in bits 14-12. A first request with header
        // 0x1082 gives type 2, count 1 and, from bits 7-6, revision field 2.
        const uint8_t type = e.header & 0x1F;
        const uint8_t count = (e.header >> 12) & 7;
        // The count has to be tested along with the type: type 1 without objects is GoodCRC, while
        // type 1 with objects is Source_Capabilities and must stay in the list.
        if (e.hard_reset || (count == 0 && type == 1))
            continue;
        out.push_back(
            {e.from_sink,
             type,
             count,
             (uint8_t)((e.header >> 6) & 3),
             std::vector<uint32_t>(e.objects, e.objects + count)}
        );
    }
    return out;
}

std::vector<uint32_t> sink_requests() {
    std::vector<uint32_t> out;
    for (const Seen& s : wire_messages()) {
        // Type 2 means Request only in a message with objects, so the count is checked as well.
        // The single object is the request word.
        if (s.from_sink && s.count == 1 && s.type == 2)
            out.push_back(s.objects[0]);
    }
    return out;
}

/* Control messages the sink sent (type numbers). */
std::vector<uint8_t> sink_controls() {
    std::vector<uint8_t> out;
    for (const Seen& s : wire_messages()) {
        if (s.from_sink && s.count == 0)
            out.push_back(s.type);
    }
    return out;
}

/* The wire as text, for failure messages. */
std::string wire_dump() {
    // Unlike wire_messages, this keeps GoodCRC and hard resets, which are often what explains a
    // failed negotiation, and adds the chip's own counters.
    SimUsbSourceLogEntry entries[128];
    const size_t n = sim_usb_source_log(entries, 128);
    std::string out;
    char line[96];
    for (size_t i = 0; i < n; i++) {
        const SimUsbSourceLogEntry& e = entries[i];
        snprintf(
            line,
            sizeof(line),
            "%llu %s %s header %04X objects %u\n",
            (unsigned long long)e.tick,
            e.from_sink ? "sink" : "source",
            e.hard_reset ? "HARD RESET" : "",
            e.header,
            e.object_count
        );
        out += line;
    }
    SimUcpdStats st;
    sim_ucpd_get_stats(&st);
    snprintf(
        line,
        sizeof(line),
        "chip: sent %u discarded %u hard resets %u received %u errors %u overruns %u\n",
        st.frames_sent,
        st.frames_discarded,
        st.hard_resets_sent,
        st.frames_received,
        st.receive_errors,
        st.overruns
    );
    out += line;
    return out;
}

SimUsbSourceStatus source_status() {
    SimUsbSourceStatus st;
    sim_usb_source_get_status(&st);
    return st;
}

void start_board() {
    // Manual time is chosen before the kernel starts, so timers move only when a test advances the
    // clock.
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    ruvo_log_add_handler({log_handler, nullptr});
    ruvo_log_set_level(RuvoLogLevelDebug);
    board_test_start_first_stage();
    // The record has to exist before the sink first reports, because pd_report opens it by name.
    ruvo_record_create("power", &power_dummy);
    RuvoThread* thread = ruvo_thread_alloc_ex("PowerSrv", 4096, power_thread, nullptr);
    ruvo_thread_start(thread);
    // Sleeps on the host's real clock, since kernel time stands still until a test moves it.
    while (!loop_ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* The sink starts once, with a 5 V / 9 V source on the cable: what it reported on the way. */
std::vector<Update>& start_updates = *new std::vector<Update>;
std::string& start_log = *new std::string;
std::string& start_wire = *new std::string;
SimUsbSourceStatus start_source;
std::vector<uint32_t>& start_requests = *new std::vector<uint32_t>;

// Runs once per process, because a second start would fail the sink's check that it isn't started
// yet. The results go into globals, as the SetUp of later tests empties the shared report list and
// log.
void start_sink() {
    sim_usb_source_plug(SimUsbSourceProfile5v9v);
    // The source is up before the start command, so the sink finds the pulled-up line during its
    // own set-up rather than through a later poll.
    run_ms(200);
    post({Command::Start, 0, 0});
    // Long enough for the sink's hard reset, the source's restart and the first contract.
    run_ms(1500);
    start_updates = take_updates();
    start_log = take_log();
    start_wire = wire_dump();
    start_source = source_status();
    start_requests = sink_requests();
}

// All tests built on this fixture share the one running sink. A simulated detach brings it back to
// a known state, so they don't depend on the order in which they run.
class UsbPdTest : public testing::Test {
  protected:
    void SetUp() override {
        sim_usb_source_unplug();
        // Longer than the sink's 500 ms line poll, so the detach is certain to be noticed. That
        // also clears the sink's hard reset count and its stored request.
        run_ms(600);
        sim_usb_source_set_answer(SimUsbSourceAnswerAccept);
        sim_usb_source_set_revision(3);
        sim_usb_source_set_orientation(1, false);
        sim_usb_source_log_clear();
        // Emptied last, since the detach above can itself leave a report and a log line that would
        // spoil the counts in the test.
        take_updates();
        take_log();
    }

    /* Plugs a source in; the sink sees it at its next line poll and negotiates. */
    void plug(SimUsbSourceProfile profile, uint32_t ms = 1200) {
        sim_usb_source_plug(profile);
        // The default of 1200 ms covers up to 500 ms until the line poll and the negotiation that
        // follows.
        run_ms(ms);
    }

    // With `ma` left at 0 the sink asks for the full current of the object it picks.
    void request(uint32_t mv, uint32_t ma = 0) {
        post({Command::Request, mv, ma});
        run_ms(200);
    }
};

TEST(UsbPdStart, FirstContractAfterTheHardResetAtStart) {
    /* Passive 3 A from the pull-up first, then the contract after the source's restart. */
    ASSERT_EQ(start_updates.size(), 2u) << start_log << start_wire;
    EXPECT_EQ(start_updates[0].mv, 5000u);
    EXPECT_EQ(start_updates[0].ma, 3000u);
    EXPECT_EQ(start_updates[0].caps.cc_line, 1);
    EXPECT_EQ(start_updates[0].caps.cap_number, 0u);
    EXPECT_EQ(start_updates[1].mv, 5000u);
    EXPECT_EQ(start_updates[1].ma, 3000u);
    EXPECT_EQ(start_updates[1].caps.cap_id_current, 1);
    ASSERT_EQ(start_updates[1].caps.cap_number, 2u);
    // The one hard reset is the sink's own, sent at start because it can't know what was agreed
    // with the source before.
    EXPECT_EQ(start_source.sink_hard_resets, 1u);
    EXPECT_TRUE(start_source.pd_contract);
    /* Position 1, USB communications, no suspend, 300 x 10 mA operating and maximum. */
    ASSERT_EQ(start_requests.size(), 1u);
    EXPECT_EQ(start_requests[0], (1u << 28) | (1u << 25) | (1u << 24) | (300u << 10) | 300u);
    // This text is logged only when a queued line event changes the line. The start stores the
    // line it reads, so no such event may follow.
    EXPECT_EQ(start_log.find("CC change"), std::string::npos) << "start applies the line itself";
    EXPECT_NE(start_log.find("Request fixed cap 1"), std::string::npos) << start_log;
}

// One source with the expected outcome of plugging it in and then asking for a voltage. Type-C
// sources without PD leave the object list empty and the request words 0.
struct ProfileCase {
    const char* name;
    SimUsbSourceProfile profile;
    uint8_t cc_line;
    /* the source's objects as the sink parses them */
    std::vector<PowerUsbPdCap> caps;
    uint32_t passive_ma;
    /* first contract (0: no PD) */
    uint32_t first_rdo;
    /* then the power service asks for this voltage */
    uint32_t ask_mv;
    uint32_t ask_rdo; /* 0: nothing may be sent */
    // Current expected in the report and as the source's limit after the request.
    uint32_t ask_ma;
};

class UsbPdProfile : public UsbPdTest, public testing::WithParamInterface<ProfileCase> {};

TEST_P(UsbPdProfile, NegotiatesTheChosenObjectAndVbusFollows) {
    const ProfileCase& c = GetParam();
    if (c.cc_line == 2)
        sim_usb_source_set_orientation(2, false);
    plug(c.profile);
    std::vector<Update> ups = take_updates();
    ASSERT_GE(ups.size(), 1u);
    EXPECT_EQ(ups[0].mv, 5000u);
    EXPECT_EQ(ups[0].ma, c.passive_ma);
    EXPECT_EQ(ups[0].caps.cc_line, c.cc_line);
    EXPECT_EQ(ups[0].caps.passive_mode_current, c.passive_ma);
    const std::vector<uint32_t> requests = sink_requests();
    // Without PD the passive report has to be the only one, and the current limit is just what the
    // pull-up announces.
    if (!c.first_rdo) {
        EXPECT_EQ(ups.size(), 1u);
        EXPECT_TRUE(requests.empty());
        EXPECT_TRUE(wire_messages().empty()) << "a Type-C source speaks no PD";
        EXPECT_EQ(sim_usb_source_vbus_mv(), 5000u);
        EXPECT_EQ(sim_usb_source_current_limit_ma(), c.passive_ma);
        return;
    }
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[1].mv, 5000u);
    // The sink asks for 5 V with current 0, which becomes the 3000 mA of the first object.
    EXPECT_EQ(ups[1].ma, 3000u);
    ASSERT_EQ(ups[1].caps.cap_number, c.caps.size());
    for (size_t i = 0; i < c.caps.size(); i++) {
        EXPECT_EQ(ups[1].caps.cap[i].voltage_min, c.caps[i].voltage_min) << i;
        EXPECT_EQ(ups[1].caps.cap[i].voltage_max, c.caps[i].voltage_max) << i;
        EXPECT_EQ(ups[1].caps.cap[i].current_max, c.caps[i].current_max) << i;
        EXPECT_EQ(ups[1].caps.cap[i].pdo_id, c.caps[i].pdo_id) << i;
        EXPECT_EQ(ups[1].caps.cap[i].is_fixed, c.caps[i].is_fixed) << i;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], c.first_rdo);
    EXPECT_EQ(sim_usb_source_vbus_mv(), 5000u);

    request(c.ask_mv);
    ups = take_updates();
    const std::vector<uint32_t> after = sink_requests();
    // For the 5 V only source, 9000 mV matches no object. The sink then stays silent: no message,
    // no report and unchanged VBUS.
    if (!c.ask_rdo) {
        EXPECT_TRUE(ups.empty());
        EXPECT_EQ(after.size(), 1u) << "no object fits, so nothing goes out";
        EXPECT_EQ(sim_usb_source_vbus_mv(), 5000u);
        return;
    }
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], c.ask_rdo);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].mv, c.ask_mv);
    EXPECT_EQ(ups[0].ma, c.ask_ma);
    // The object position fills the top four bits of the request word, so shifting a word for
    // position 2 down by 28 gives 2.
    EXPECT_EQ(ups[0].caps.cap_id_current, c.ask_rdo >> 28);
    EXPECT_EQ(sim_usb_source_vbus_mv(), c.ask_mv);
    EXPECT_EQ(sim_usb_source_current_limit_ma(), c.ask_ma);
    const SimUsbSourceStatus st = source_status();
    EXPECT_TRUE(st.pd_contract);
    EXPECT_EQ(st.contract_rdo, c.ask_rdo);
}

// The request that follows every capabilities message in these cases: position 1, 5 V, 3 A. As one
// word it is 0x1304B12C.
const uint32_t kFixed5v3a = (1u << 28) | (1u << 25) | (1u << 24) | (300u << 10) | 300u;

INSTANTIATE_TEST_SUITE_P(
    Profiles,
    UsbPdProfile,
    testing::Values(
        ProfileCase{
            "fixed_5v_9v",
            SimUsbSourceProfile5v9v,
            1,
            {{5000, 5000, 3000, 1, true}, {9000, 9000, 2000, 2, true}},
            3000,
            kFixed5v3a,
            9000,
            /* position 2, 200 x 10 mA */
            (2u << 28) | (1u << 25) | (1u << 24) | (200u << 10) | 200u,
            2000},
        ProfileCase{
            "fixed_5v_9v_on_cc2",
            SimUsbSourceProfile5v9v,
            2,
            {{5000, 5000, 3000, 1, true}, {9000, 9000, 2000, 2, true}},
            3000,
            kFixed5v3a,
            9000,
            (2u << 28) | (1u << 25) | (1u << 24) | (200u << 10) | 200u,
            2000},
        ProfileCase{
            "fixed_5v_only",
            SimUsbSourceProfile5v,
            1,
            {{5000, 5000, 3000, 1, true}},
            3000,
            kFixed5v3a,
            9000,
            0,
            0},
        ProfileCase{
            "pps_7v",
            SimUsbSourceProfilePps,
            1,
            {{5000, 5000, 3000, 1, true}, {3300, 11000, 3000, 2, false}},
            3000,
            kFixed5v3a,
            7000,
            /* position 2, 7000 / 20 = 350 in bits 20-9, 3000 / 50 = 60 in bits 6-0 */
            (2u << 28) | (1u << 25) | (1u << 24) | (350u << 9) | 60u,
            3000},
        ProfileCase{"typec_1a5", SimUsbSourceProfileTypeC1A5, 1, {}, 1500, 0, 0, 0, 0},
        ProfileCase{"typec_3a", SimUsbSourceProfileTypeC3A, 1, {}, 3000, 0, 0, 0, 0}
    ),
    [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); }
);

// Checks the model's objects as well as the sink's reading of them, so that an error shared by
// both sides can't cancel itself out.
TEST_F(UsbPdTest, SourceObjectsOnTheWireMatchTheirBitLayout) {
    plug(SimUsbSourceProfilePps);
    const SimUsbSourceStatus st = source_status();
    ASSERT_EQ(st.pdo_count, 2u);
    /* Fixed: unconstrained power (bit 27), 100 x 50 mV, 300 x 10 mA. */
    EXPECT_EQ(st.pdos[0], (1u << 27) | (100u << 10) | 300u);
    /* Programmable: kind 11, 110 x 100 mV maximum, 33 x 100 mV minimum, 60 x 50 mA. */
    EXPECT_EQ(st.pdos[1], (3u << 30) | (110u << 17) | (33u << 8) | 60u);
    const std::vector<Seen> seen = wire_messages();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen[0].from_sink);
    EXPECT_EQ(seen[0].type, 1);
    EXPECT_EQ(seen[0].objects, std::vector<uint32_t>(st.pdos, st.pdos + 2));
}

TEST_F(UsbPdTest, ProgrammableContractIsRenewedEveryTenSecondsWithoutReports) {
    plug(SimUsbSourceProfilePps);
    request(7000);
    // Passive supply, 5 V contract and 7 V contract, one report each.
    ASSERT_EQ(take_updates().size(), 3u);
    const size_t before = sink_requests().size();
    // The request helper already let 200 ms pass, so this stops at about 9900 ms, just short of
    // the renewal. The next 500 ms step crosses the ten-second mark.
    run_ms(9700);
    EXPECT_EQ(sink_requests().size(), before) << "not before ten seconds";
    run_ms(500);
    std::vector<uint32_t> requests = sink_requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), (2u << 28) | (1u << 25) | (1u << 24) | (350u << 9) | 60u);
    // The second renewal shows that the one-shot timer is armed again by each programmable
    // request.
    run_ms(10000);
    requests = sink_requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back(), requests[requests.size() - 2]);
    EXPECT_TRUE(take_updates().empty()) << "keep-alive PS_RDYs report nothing";
    EXPECT_EQ(sim_usb_source_vbus_mv(), 7000u);
    EXPECT_GE(count_of(take_log(), "Request PPS cap 2"), 2u);
}

TEST_F(UsbPdTest, DamagedMessageIsNotAcknowledgedAndTheRepeatGetsThrough) {
    // Armed before plugging in, so that the damage hits the source's first capabilities message.
    sim_usb_source_corrupt_next(1);
    plug(SimUsbSourceProfile5v9v);
    const std::string log = take_log();
    EXPECT_EQ(count_of(log, "Rx error"), 1u) << log;
    SimUcpdStats st;
    sim_ucpd_get_stats(&st);
    // A lower bound is enough here, since SetUp doesn't reset the chip's counters.
    EXPECT_GE(st.receive_errors, 1u);
    /* The source saw no GoodCRC and sent the capabilities again. */
    size_t caps = 0;
    for (const Seen& s : wire_messages())
        caps += !s.from_sink && s.type == 1 && s.count == 2;
    // The wire log holds the damaged message and its repeat, and only the repeat leads to a
    // contract.
    EXPECT_EQ(caps, 2u);
    const std::vector<Update> ups = take_updates();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[1].mv, 5000u);
    EXPECT_EQ(ups[1].ma, 3000u);
    EXPECT_TRUE(source_status().pd_contract);
}

TEST_F(UsbPdTest, BothLinesPulledUpCountsAsNoLine) {
    sim_usb_source_set_orientation(1, true);
    plug(SimUsbSourceProfile5v9v);
    // With voltage on both lines the detected line stays 0, the same as when detached, so the sink
    // sees no change: no report, no log line.
    EXPECT_TRUE(take_updates().empty());
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(pd, &caps);
    EXPECT_EQ(caps.cc_line, 0);
    EXPECT_TRUE(sink_requests().empty());
    EXPECT_EQ(take_log().find("CC change"), std::string::npos);
}

TEST_F(UsbPdTest, GetSinkCapIsAnsweredWithTheTwoFixedObjects) {
    plug(SimUsbSourceProfile5v9v);
    // Control type 8 is Get_Sink_Cap.
    ASSERT_TRUE(sim_usb_source_send_control(8));
    run_ms(50);
    const SimUsbSourceStatus st = source_status();
    ASSERT_EQ(st.sink_cap_count, 2u);
    /* Fixed 5 V (100 x 50 mV) and 9 V (180 x 50 mV), 300 x 10 mA, USB communications. */
    EXPECT_EQ(st.sink_caps[0], (1u << 26) | (100u << 10) | 300u);
    EXPECT_EQ(st.sink_caps[1], (1u << 26) | (180u << 10) | 300u);
    EXPECT_EQ(st.sink_caps[0], 0x0401912Cu);
    EXPECT_EQ(st.sink_caps[1], 0x0402D12Cu);
}

// Covers the sink's count of hard resets, which a contract between two resets does not clear.
TEST_F(UsbPdTest, HardResetsReturnToFiveVoltsAndTheThirdFallsBackToPassive) {
    plug(SimUsbSourceProfile5v9v);
    request(9000);
    ASSERT_EQ(sim_usb_source_vbus_mv(), 9000u);
    take_updates();
    take_log();

    sim_usb_source_hard_reset();
    // Short enough to fall into the time the source keeps VBUS off.
    run_ms(100);
    EXPECT_EQ(sim_usb_source_vbus_mv(), 0u) << "the source drops VBUS after a hard reset";
    run_ms(1000);
    std::vector<Update> ups = take_updates();
    // The reset itself brings no report; this one belongs to the new 5 V contract.
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].mv, 5000u);
    EXPECT_EQ(ups[0].ma, 3000u);
    EXPECT_EQ(sim_usb_source_vbus_mv(), 5000u);

    sim_usb_source_hard_reset();
    run_ms(1100);
    EXPECT_EQ(take_updates().size(), 1u);
    // Cleared before the third reset, so that a later request word could only come from after the
    // fallback.
    sim_usb_source_log_clear();
    sim_usb_source_hard_reset();
    run_ms(1100);
    const std::string log = take_log();
    // The log was last taken before the first reset and so holds all three.
    EXPECT_EQ(count_of(log, "HRST"), 3u) << log;
    EXPECT_EQ(count_of(log, "Fallback to passive mode"), 1u) << log;
    ups = take_updates();
    ASSERT_EQ(ups.size(), 1u) << "only the passive report";
    EXPECT_EQ(ups[0].mv, 5000u);
    // Still 3 A, because the fallback uses the pull-up level stored when the line was found.
    EXPECT_EQ(ups[0].ma, 3000u);
    EXPECT_EQ(ups[0].caps.cap_number, 0u);
    EXPECT_TRUE(sink_requests().empty()) << "the receiver is off";
    EXPECT_FALSE(source_status().pd_contract);
}

TEST_F(UsbPdTest, DetachReportsFiveVoltsAndHalfAnAmpere) {
    plug(SimUsbSourceProfile5v9v);
    request(9000);
    take_updates();
    sim_usb_source_unplug();
    run_ms(600);
    const std::vector<Update> ups = take_updates();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].mv, 5000u);
    // Without a line the passive current falls to its default of 500 mA.
    EXPECT_EQ(ups[0].ma, 500u);
    EXPECT_EQ(ups[0].caps.cc_line, 0);
    EXPECT_EQ(ups[0].caps.cap_number, 0u);
    EXPECT_FALSE(sim_usb_source_vbus_present());
    EXPECT_NE(take_log().find("CC change line:0 level:0"), std::string::npos);
}

// `type` is the control message number of the source's answer: 4 for Reject, 12 for Wait.
struct AnswerCase {
    const char* name;
    SimUsbSourceAnswer answer;
    uint8_t type;
};

class UsbPdAnswer : public UsbPdTest, public testing::WithParamInterface<AnswerCase> {};

// The sink has no handling of its own for either answer. It records no current object, reports no
// contract and doesn't repeat the request.
TEST_P(UsbPdAnswer, RefusedRequestLeavesThePassiveSupply) {
    const AnswerCase& c = GetParam();
    sim_usb_source_set_answer(c.answer);
    plug(SimUsbSourceProfile5v9v);
    const std::vector<Update> ups = take_updates();
    ASSERT_EQ(ups.size(), 1u) << "only the passive report";
    EXPECT_EQ(ups[0].caps.cap_id_current, 0);
    EXPECT_FALSE(source_status().pd_contract);
    EXPECT_EQ(sink_requests().size(), 1u);
    const std::string log = take_log();
    EXPECT_NE(log.find("Unsupported control msg " + std::to_string(c.type)), std::string::npos)
        << log;
    /* Not_Supported to a revision 3.0 source */
    EXPECT_EQ(sink_controls(), std::vector<uint8_t>{16});
}

INSTANTIATE_TEST_SUITE_P(
    Answers,
    UsbPdAnswer,
    testing::Values(
        AnswerCase{"reject", SimUsbSourceAnswerReject, 4},
        AnswerCase{"wait", SimUsbSourceAnswerWait, 12}
    ),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); }
);

// The source's major revision and what follows from it. A revision 2.0 source offers no
// programmable object, so the same profile then has one object instead of two.
struct RevisionCase {
    uint8_t major;
    uint8_t field;       /* header revision field the sink then uses */
    uint8_t answer_type; /* to an unsupported message */
    uint32_t pdo_count;  /* of the pps profile */
};

class UsbPdRevision : public UsbPdTest, public testing::WithParamInterface<RevisionCase> {};

// The sink takes the revision from the headers it receives, so its answers must carry the source's
// field: 1 for major 2, and 2 for major 3.
TEST_P(UsbPdRevision, SinkSpeaksTheSourcesRevision) {
    const RevisionCase& c = GetParam();
    sim_usb_source_set_revision(c.major);
    plug(SimUsbSourceProfilePps);
    EXPECT_EQ(source_status().pdo_count, c.pdo_count);
    ASSERT_EQ(sink_requests().size(), 1u);
    sim_usb_source_log_clear();
    /* Get_Source_Cap: nothing a sink answers */
    ASSERT_TRUE(sim_usb_source_send_control(7));
    run_ms(50);
    const std::vector<Seen> seen = wire_messages();
    // The source's question and the sink's refusal; the GoodCRCs are filtered out.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].from_sink);
    EXPECT_EQ(seen[1].type, c.answer_type);
    EXPECT_EQ(seen[1].revision, c.field);
    EXPECT_NE(take_log().find("Unsupported control msg 7"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Revisions,
    UsbPdRevision,
    testing::Values(RevisionCase{2, 1, 4, 1}, RevisionCase{3, 2, 16, 2}),
    [](const testing::TestParamInfo<RevisionCase>& info) {
        return "rev" + std::to_string(info.param.major);
    }
);

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no board. Otherwise the sink has to be running before the first
    // test, since UsbPdStart reads the saved start results and the other tests rely on a started
    // sink.
    if (!GTEST_FLAG_GET(list_tests)) {
        start_board();
        start_sink();
    }
    return RUN_ALL_TESTS();
}
