/* The BLE service on "BleSrv" over the intercom service, the USART1 model and the co-processor
 * simulator, with a scripted radio of the test's own on channel 5 (every frame the device sends
 * is recorded, every answer is the test's), all on manual time. The power service is the two
 * calls the BLE service makes of it: the charger's view the test sets and the hub it publishes
 * on. Each test runs in a process of its own (the services are never freed). */

#include "intercom_test_link.h"

#include <ble.h>
#include <intercom.h>
#include <power.h>

#include <coproc_sim.h>
#include <ruvo_hal_device_info.h>

#include <core/pubsub.h>
#include <core/record.h>

#include <map>

using namespace link_test;

namespace {

// The test registers this object as RECORD_POWER, and the two power functions at the end of the
// file cast the record pointer back to it. The mutex guards `info`, which the test changes while
// the BLE service may be reading it. `pubsub` is set once, before the service starts, and needs no
// lock.
struct FakePower {
    std::mutex mutex;
    PowerInfo info = {};
    RuvoPubSub* pubsub = nullptr;
};
// Allocated and never freed, so no destructor runs at process exit while service threads may still
// use it.
FakePower& power = *new FakePower;

/* The GATT server as the test scripts it. */
struct FakeRadio {
    // Guards all the fields below, which the channel handler and the test body both use.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> frames; /* from the device, in order */
    // What GetStatus reports: Reset at first, Ready once the services are initialised, Advertising
    // after Enable, and Ready again after Disable.
    BleServiceState state = BleServiceStateReset;
    int inits = 0;
    bool hold_enable = false; /* the Enable answer waits for the test */

    // Returns a copy, so a test can compare frames at leisure while the handler goes on appending.
    std::vector<std::vector<uint8_t>> all() {
        std::lock_guard<std::mutex> guard(mutex);
        return frames;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return frames.size();
    }
};
FakeRadio& radio = *new FakeRadio;

// The length field always matches the data and byte 3 stays zero. Tests compare whole frames with
// this result, so a stray byte in any header field fails them.
std::vector<uint8_t> frame(uint8_t type, uint8_t command, uint8_t service, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> f(8 + data.size(), 0);
    f[0] = type;
    f[1] = command;
    f[2] = service;
    const uint32_t n = (uint32_t)data.size();
    memcpy(&f[4], &n, 4);
    std::copy(data.begin(), data.end(), f.begin() + 8);
    return f;
}

// Records each frame first, then works out an answer while holding the lock, and sends it after
// the lock is released. Only requests are answered, so the device's own notifications are just
// recorded.
void radio_on_frame(void*, const uint8_t* data, size_t size) {
    std::vector<uint8_t> answer;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        radio.frames.emplace_back(data, data + size);
        // The size test comes first because an empty or short frame has no type byte to rely on.
        // Such a frame stays in the record, where a test can see it.
        if (size < 8 || data[0] != BleIntercomFrameTypeRequest)
            return;
        const uint8_t command = data[1];
        switch (command) {
        case BleCommandGetStatus:
            answer = frame(BleIntercomFrameTypeResponse, command, 0, {(uint8_t)radio.state});
            break;
        case BleCommandServiceInit:
            // Counts ServiceInit requests, not distinct services. When the count reaches
            // BleServiceIndexCount the radio turns Ready, which is what a later GetStatus then
            // reports.
            if (++radio.inits == BleServiceIndexCount)
                radio.state = BleServiceStateReady;
            answer = frame(BleIntercomFrameTypeResponse, command, data[2]);
            break;
        case BleCommandEnable:
            radio.state = BleServiceStateAdvertising;
            // The state has already moved to Advertising; only the answer is withheld. This leaves
            // the device's Enable in flight until the test sends the response itself.
            if (radio.hold_enable)
                return;
            answer = frame(BleIntercomFrameTypeResponse, command, 0);
            break;
        case BleCommandDisable:
            radio.state = BleServiceStateReady;
            answer = frame(BleIntercomFrameTypeResponse, command, 0);
            break;
        default:
            return;
        }
    }
    // The mutex is not recursive, so it has to be free here: were the send to lead back into the
    // handler, holding it would deadlock.
    coproc_sim_channel_send(IntercomChannelBle, answer.data(), answer.size());
}

// Waits for the frame to go out, so the caller's next step starts after it. A failed ASSERT leaves
// only this helper, not the test that called it.
void radio_send(const std::vector<uint8_t>& f) {
    ASSERT_TRUE(coproc_sim_channel_send(IntercomChannelBle, f.data(), f.size()));
    ASSERT_TRUE(coproc_sim_wait_sent(5000));
}

/* "type command service" of each frame, for order checks. */
std::vector<std::string> kinds(const std::vector<std::vector<uint8_t>>& frames, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < frames.size(); i++) {
        const auto& f = frames[i];
        // A ServiceInit request for service 3 becomes "0 3 3".
        out.push_back(std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]));
    }
    return out;
}

// Written as plain numbers on purpose of the comparison with the wire: renumbering a command in
// the header would make these checks fail.
const std::string kGetStatus = "0 2 0", kEnable = "0 0 0";
std::string init_of(int service) {
    return "0 3 " + std::to_string(service);
}

class BleService : public testing::Test {
  public:
    // The order matters: the power record, the radio's handler and the intercom link are in place
    // before the BLE thread starts, so its first lookups and frames find them. A failed ASSERT
    // here keeps the test body from running.
    void SetUp() override {
        power.pubsub = ruvo_pubsub_alloc();
        // This level must turn up in the Battery service's first ServiceInit.
        power.info.charge = 42;
        ruvo_record_create(RECORD_POWER, &power);

        coproc_sim_set_boot_time(0);
        coproc_sim_set_channel_handler(IntercomChannelBle, radio_on_frame, nullptr);
        ASSERT_NE(start_intercom(), nullptr);

        RuvoThread* srv = ruvo_thread_alloc_service("BleSrv", 2048, ble_srv, nullptr);
        ruvo_thread_set_appid(srv, "ble");
        ruvo_thread_start(srv);
        // The service's record appearing is the sign that it can be called. Time is manual, so the
        // wait itself has to move the clock.
        ASSERT_TRUE(advance_until([] { return ruvo_record_exists(RECORD_BLE); }, 5000)) << log_text();
        ble = (Ble*)ruvo_record_open(RECORD_BLE);
    }

    // Runs ble_start to its end and returns its result. `result` is a local captured by reference,
    // so this depends on run_in_thread returning only after the lambda has finished.
    bool start() {
        bool result = false;
        run_in_thread([&] { result = ble_start(ble); });
        /* The last ServiceInit answers have come in. */
        advance(50);
        return result;
    }

    /* The device sends nothing for `ticks`. */
    void quiet(uint32_t ticks, size_t frames) {
        // `frames` is the total recorded since the test began, not the number of new ones. On
        // failure the message lists only the frames past that total.
        advance(ticks);
        EXPECT_EQ(radio.count(), frames) << testing::PrintToString(kinds(radio.all(), frames));
    }

    // The event carries nothing but its type. Level and charging state reach the service only
    // through power_get_info.
    void publish(PowerEventType type) {
        run_in_thread([&] {
            PowerEvent event = {type};
            ruvo_pubsub_publish(power.pubsub, &event);
        });
    }

    Ble* ble = nullptr;
    // Written by the caller thread and read by the test. `result` is stored before `done`, so once
    // `done` is seen `result` is final.
    std::atomic<bool> done{false}, result{false};
};

struct InfoTexts {
    std::string serial, hardware, software;
};

// The radio begins in Reset, so the first start must send GetStatus, the four ServiceInits in
// index order, then Enable. By the second start it reports Advertising, and only GetStatus and
// Enable may follow.
TEST_F(BleService, TheFirstStartInitialisesTheFourServicesBeforeEnableAndTheSecondDoesNot) {
    ASSERT_TRUE(start()) << log_text();
    const auto first = radio.all();
    EXPECT_EQ(kinds(first), (std::vector<std::string>{kGetStatus, init_of(0), init_of(1), init_of(2), init_of(3), kEnable}));
    /* Requests carry no data; GetStatus and Enable are the bare header. */
    EXPECT_EQ(first.front(), frame(0, BleCommandGetStatus, 0));
    EXPECT_EQ(first.back(), frame(0, BleCommandEnable, 0));

    /* Device Information: three characteristics, each as long as its text. */
    InfoTexts texts;
    // The expected texts come from the same HAL call at run time, so the test holds on any build
    // or device identity.
    run_in_thread([&] {
        ruvo_hal_info_get(
            [](const char* key, const char* value, bool, void* context) {
                InfoTexts* t = static_cast<InfoTexts*>(context);
                if (strcmp(key, "u5_hardware_uid") == 0)
                    t->serial = value;
                else if (strcmp(key, "u5_firmware_target") == 0)
                    t->hardware = value;
                else if (strcmp(key, "u5_firmware_commit") == 0)
                    t->software = value;
            },
            '_', &texts
        );
    });
    // Without this, a key that was never reported would pass as a characteristic of length zero.
    ASSERT_FALSE(texts.serial.empty());
    // The payload starts with the number of characteristics. Each one follows as index, length and
    // bytes, so a serial of "AB" would give 0, 2, 'A', 'B'.
    std::vector<uint8_t> info = {3};
    uint8_t index = 0;
    for (const std::string* text : {&texts.serial, &texts.hardware, &texts.software}) {
        info.push_back(index++);
        info.push_back((uint8_t)text->size());
        info.insert(info.end(), text->begin(), text->end());
    }
    EXPECT_EQ(first[1], frame(0, BleCommandServiceInit, 0, info));
    /* Battery: level 42 and the discharging status; the serial services five zero bytes each. */
    const uint16_t discharging = ble_battery_power_state(false);
    // Two characteristics: index 0 with one byte, the level 42, and index 1 with three bytes, a
    // zero and then the status word low byte first. The discharging word 0x04C1 goes out as C1 04.
    EXPECT_EQ(first[2], frame(0, BleCommandServiceInit, 1, {2, 0, 1, 42, 1, 3, 0, (uint8_t)discharging, (uint8_t)(discharging >> 8)}));
    EXPECT_EQ(first[3], frame(0, BleCommandServiceInit, 2, {2, 0, 5, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(first[4], frame(0, BleCommandServiceInit, 3, {2, 0, 5, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0}));

    ASSERT_TRUE(start());
    EXPECT_EQ(kinds(radio.all(), first.size()), (std::vector<std::string>{kGetStatus, kEnable}));
    quiet(500, first.size() + 2);
}

// Only responses may complete a command. The injected frames include a GetStatus that claims
// Reset, which would matter if it were taken for an answer.
TEST_F(BleService, AnInjectedNotificationChangesNothing) {
    ASSERT_TRUE(start());
    size_t sent = radio.count();
    const std::vector<std::vector<uint8_t>> notifications = {
        frame(BleIntercomFrameTypeNotification, BleCommandServiceNotify, 1, {0, 1, 99}),
        frame(BleIntercomFrameTypeNotification, BleCommandServiceInit, 0, {0}),
        frame(BleIntercomFrameTypeNotification, BleCommandServiceWrite, 2, {0, 1, 'x'}),
        frame(BleIntercomFrameTypeNotification, BleCommandGetStatus, 0, {BleServiceStateReset}),
        frame(BleIntercomFrameTypeNotification, BleCommandEnable, 0),
    };
    for (const auto& n : notifications)
        radio_send(n);
    /* Nothing is answered, re-sent or initialised again. */
    quiet(500, sent);

    /* Nor does a notification of the command in flight answer it. */
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        radio.hold_enable = true;
    }
    // The test needs ble_start to stay blocked while it injects frames, so the call gets a thread
    // of its own instead of going through start(), which waits for the result.
    RuvoThread* caller = ruvo_thread_alloc_ex(
        "Caller", 4096,
        [](void* context) -> int32_t {
            BleService* self = static_cast<BleService*>(context);
            self->result = ble_start(self->ble);
            self->done = true;
            return 0;
        },
        this
    );
    ruvo_thread_start(caller);
    // The second new frame is the Enable, which the radio has recorded but not answered, so the
    // command is now in flight.
    ASSERT_TRUE(advance_until([&] { return radio.count() == sent + 2; }, 5000)) << log_text();
    radio_send(frame(BleIntercomFrameTypeNotification, BleCommandEnable, 0));
    // Gives a wrongly accepted notification time to complete the call. ble_start must also not
    // give up within these 500 ticks, or the check below would fail for that reason.
    advance(500);
    EXPECT_FALSE(done.load()) << "a notification answered the Enable in flight";
    radio_send(frame(BleIntercomFrameTypeResponse, BleCommandEnable, 0));
    ASSERT_TRUE(advance_until([&] { return done.load(); }, 5000));
    EXPECT_TRUE(result.load());
    EXPECT_EQ(kinds(radio.all(), sent), (std::vector<std::string>{kGetStatus, kEnable}));
    // `done` is set before the thread function returns, so it does not prove that the thread has
    // ended. The thread may be freed only once it is stopped.
    ASSERT_TRUE(wait_real([&] { return ruvo_thread_get_state(caller) == RuvoThreadStateStopped; }));
    ruvo_thread_free(caller);
}

TEST_F(BleService, PowerEventsNotifyTheBatteryValuesAndOnlyChargeAmountUpdatesReadThemAgain) {
    ASSERT_TRUE(start());
    const struct {
        bool charging;
        uint8_t level;
        PowerEventType event;
        // What the frames must carry, which is the view at the latest ChargeAmountUpdate and not
        // always this row's. In the second row the charger says 10 and not charging, yet 60 and
        // charging go out again. The rows therefore depend on their order.
        uint8_t level_sent;
        bool charging_sent;
    } cases[] = {
        {true, 60, PowerEventChargeAmountUpdate, 60, true},
        {false, 10, PowerEventChargingStateUpdate, 60, true},
        {false, 10, PowerEventBatteryLowStart, 60, true},
        {false, 55, PowerEventChargeAmountUpdate, 55, false},
        {true, 100, PowerEventUsbConnectionStateUpdate, 55, false},
        {true, 100, PowerEventChargeAmountUpdate, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "charging " << c.charging << " level " << (int)c.level << " event " << (int)c.event);
        {
            std::lock_guard<std::mutex> guard(power.mutex);
            power.info.is_charging = c.charging;
            power.info.charge = c.level;
        }
        const size_t sent = radio.count();
        publish(c.event);
        // Each event gives exactly two notifications, the level first and the status second.
        ASSERT_TRUE(advance_until([&] { return radio.count() == sent + 2; }, 2000));
        const auto frames = radio.all();
        EXPECT_EQ(frames[sent], frame(BleIntercomFrameTypeNotification, BleCommandServiceNotify, 1, {0, 1, c.level_sent}));
        const std::vector<uint8_t>& status = frames[sent + 1];
        // Fatal on a wrong size, because bytes 11 and 12 are read next: 8 header bytes, then
        // index, length, a zero byte and the two status bytes.
        ASSERT_EQ(status.size(), 8u + 5u);
        const uint16_t state = (uint16_t)(status[11] | status[12] << 8);
        // `state` comes from the frame itself, so this checks only the bytes around it. The bit
        // fields are checked below: 0x04A3 splits into 1, 1, 0, 1, 1, 2, 0.
        EXPECT_EQ(status, frame(BleIntercomFrameTypeNotification, BleCommandServiceNotify, 1,
                                {1, 3, 0, (uint8_t)state, (uint8_t)(state >> 8)}));
        /* present, wired source, wireless source, charge state, charge level, charging type, fault */
        EXPECT_EQ(std::vector<int>({state & 1, (state >> 1) & 3, (state >> 3) & 3, (state >> 5) & 3, (state >> 7) & 3,
                                    (state >> 9) & 7, (state >> 12) & 7}),
                  std::vector<int>({1, c.charging_sent ? 1 : 0, 0, c.charging_sent ? 1 : 2, 1, 2, 0}));
    }
}

} // namespace

// Stands in for the power service at link time; `p` is the record pointer, really a FakePower. The
// whole struct is copied under one lock, so level and charging state belong to the same row.
extern "C" void power_get_info(Power* p, PowerInfo* info) {
    FakePower* fake = reinterpret_cast<FakePower*>(p);
    std::lock_guard<std::mutex> guard(fake->mutex);
    *info = fake->info;
}

extern "C" RuvoPubSub* power_get_pubsub(Power* p) {
    return reinterpret_cast<FakePower*>(p)->pubsub;
}

int main(int argc, char** argv) {
    return run_each_test_in_own_process(argc, argv);
}
