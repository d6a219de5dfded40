/* The co-processor's buttons, encoder and switch, and the owner's hand that works them on the
 * kernel's time. The hand is a kernel task so that its waits fire exactly on manual time. */

#include "coproc_input.h"
#include "sim_console.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include "coproc_sim.h"
#include "sim_chip.h"
#include "input.h"
#include "ruvo/core/record.h"

namespace {

constexpr uint8_t kChannelInput = 0;
/* A frame needs about a millisecond on the wire; the hand waits for it so manual time does not
 * run ahead of a record still on its way. */
constexpr uint32_t kWireWaitRealMs = 100;

enum class Kind { Button, Switch, Encoder, InjectPress, InjectRelease };

struct Action {
    Kind kind;
    uint8_t value; /* button, switch position or key */
    bool pressed;
    int16_t delta;
};

struct State {
    std::mutex mutex;
    bool started = false;
    std::string state_path;
    uint8_t buttons = 0;
    CoprocInputSwitch position = CoprocInputSwitchZolt;
    /* Keyed by due tick, then order of scheduling. */
    std::map<std::pair<uint64_t, uint64_t>, Action> actions;
    uint64_t order = 0;
    uint64_t tail = 0; /* the hand works one action after the other */
    /* Orders of the last action the hand took from the list and of the last it carried out. */
    uint64_t taken = 0;
    uint64_t applied = 0;
    std::condition_variable applied_changed;
    uint32_t records_sent = 0;
    uint32_t seen_resets = 0;
    /* Power-on tells the device what differs from the rest state its input service starts
     * from (the switch at Zolt, no button held); a later restart of the co-processor, which
     * cannot know what the device heard meanwhile, and a request from the device tell it all. */
    bool power_on_report_wanted = false;
    bool report_wanted = false;
    TaskHandle_t task = nullptr;
};

State& st() {
    static State& s = *new State;
    return s;
}

const char* const kKeyNames[CoprocInputKeyCount] = {
    "up", "down", "right", "left", "ok", "back", "start"};
const char* const kActionNames[] = {"press", "release", "short", "long"};
const char* const kSwitchNames[CoprocInputSwitchCount] = {
    "zolt", "status", "off", "apps", "settings"};

void save_position_locked() {
    State& s = st();
    if (s.state_path.empty())
        return;
    FILE* f = fopen(s.state_path.c_str(), "w");
    if (!f) {
        sim_console_printf("coproc_input: cannot write %s\n", s.state_path.c_str());
        return;
    }
    fprintf(f, "%s\n", kSwitchNames[s.position]);
    fclose(f);
}

void load_position_locked() {
    State& s = st();
    if (s.state_path.empty())
        return;
    FILE* f = fopen(s.state_path.c_str(), "r");
    if (!f)
        return;
    char line[32] = {};
    if (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\r\n")] = 0;
        CoprocInputSwitch position;
        if (coproc_input_switch_from_name(line, &position))
            s.position = position;
    }
    fclose(f);
}

bool send_record(const uint8_t record[4]) {
    if (!coproc_sim_channel_send(kChannelInput, record, COPROC_INPUT_RECORD_SIZE))
        return false;
    {
        std::lock_guard<std::mutex> guard(st().mutex);
        st().records_sent++;
    }
    /* Until the device's receive interrupt has run, this task stays runnable, and the receiving
     * threads are woken before the manual tick may move on. */
    if (coproc_sim_status().state == CoprocSimLinkFrames && coproc_sim_wait_sent(kWireWaitRealMs)) {
        sim_gpdma_wait_idle(kWireWaitRealMs);
        sim_nvic_wait_idle(kWireWaitRealMs);
    }
    return true;
}

/* The switch position first, then every held button. The power-on report leaves out a switch
 * at Zolt, where the device assumes it: the device restarts the application in front for every
 * switch record, so that record would restart the first application of its boot. */
void send_report(bool power_on) {
    std::vector<std::array<uint8_t, 4>> records;
    {
        std::lock_guard<std::mutex> guard(st().mutex);
        std::array<uint8_t, 4> r;
        if (!power_on || st().position != CoprocInputSwitchZolt) {
            coproc_input_record_switch(r.data(), st().position);
            records.push_back(r);
        }
        for (uint8_t b = 0; b < CoprocInputButtonCount; b++) {
            if (st().buttons & (1U << b)) {
                coproc_input_record_button(r.data(), (CoprocInputButton)b, true);
                records.push_back(r);
            }
        }
    }
    for (const auto& r : records)
        send_record(r.data());
}

void inject(uint8_t key, bool press) {
    if (!ruvo_record_exists(RECORD_INPUT)) {
        sim_console_printf("coproc_input: no input service for an injected key\n");
        return;
    }
    Input* input = (Input*)ruvo_record_open(RECORD_INPUT);
    if (press)
        input_key_press(input, (InputKey)key);
    else
        input_key_release(input, (InputKey)key);
    ruvo_record_close(RECORD_INPUT);
}

void run(const Action& a) {
    uint8_t record[4];
    switch (a.kind) {
    case Kind::Button: {
        {
            std::lock_guard<std::mutex> guard(st().mutex);
            if (a.pressed)
                st().buttons |= (uint8_t)(1U << a.value);
            else
                st().buttons &= (uint8_t) ~(1U << a.value);
        }
        coproc_input_record_button(record, (CoprocInputButton)a.value, a.pressed);
        send_record(record);
        break;
    }
    case Kind::Switch: {
        {
            std::lock_guard<std::mutex> guard(st().mutex);
            /* A switch cannot be moved to where it stands: the co-processor sees no change and
             * sends nothing (the device would restart the application in front for it). */
            if (st().position == (CoprocInputSwitch)a.value)
                break;
            st().position = (CoprocInputSwitch)a.value;
            save_position_locked();
        }
        coproc_input_record_switch(record, (CoprocInputSwitch)a.value);
        send_record(record);
        break;
    }
    case Kind::Encoder:
        coproc_input_record_encoder(record, a.delta);
        send_record(record);
        break;
    case Kind::InjectPress:
    case Kind::InjectRelease:
        inject(a.value, a.kind == Kind::InjectPress);
        break;
    }
}

void hand_task(void*) {
    for (;;) {
        const uint64_t now = host_time_tick64();
        std::vector<Action> due;
        bool report = false;
        bool power_on_report = false;
        bool started;
        uint64_t next = UINT64_MAX;
        {
            std::lock_guard<std::mutex> guard(st().mutex);
            State& s = st();
            started = s.started;
            while (!s.actions.empty() && s.actions.begin()->first.first <= now) {
                due.push_back(s.actions.begin()->second);
                s.taken = s.actions.begin()->first.second + 1;
                s.actions.erase(s.actions.begin());
            }
            if (!s.actions.empty())
                next = s.actions.begin()->first.first;
            report = s.report_wanted;
            s.report_wanted = false;
            power_on_report = s.power_on_report_wanted;
            s.power_on_report_wanted = false;
        }
        if (started) {
            /* A new start of the co-processor tells the device where everything stands. */
            const uint32_t resets = coproc_sim_status().resets;
            {
                std::lock_guard<std::mutex> guard(st().mutex);
                if (resets != st().seen_resets) {
                    st().seen_resets = resets;
                    report = true;
                }
            }
            if (report || power_on_report)
                send_report(!report);
            for (const Action& a : due)
                run(a);
        }
        {
            std::lock_guard<std::mutex> guard(st().mutex);
            st().applied = st().taken;
        }
        st().applied_changed.notify_all();
        /* A new start of the co-processor wakes the hand (its reset listener), as does every
         * action scheduled. */
        TickType_t wait = portMAX_DELAY;
        if (started && next != UINT64_MAX) {
            const uint64_t after = host_time_tick64();
            wait = next > after ? (TickType_t)(next - after) : 0;
        }
        ulTaskNotifyTake(pdTRUE, wait);
    }
}

void wake_hand() {
    TaskHandle_t task = st().task;
    if (!task)
        return;
    host_run_in_interrupt(
        [](void* t) {
            BaseType_t woken = pdFALSE;
            vTaskNotifyGiveFromISR((TaskHandle_t)t, &woken);
            portYIELD_FROM_ISR(woken);
        },
        task
    );
}

/* Device payloads on channel 0 ask for the whole state. */
void channel_handler(void*, const uint8_t*, size_t) {
    {
        std::lock_guard<std::mutex> guard(st().mutex);
        st().report_wanted = true;
    }
    wake_hand();
}

/* Appends actions at the hand's tail: each list entry is (delay after the previous, action). */
bool schedule(const std::vector<std::pair<uint32_t, Action>>& steps) {
    {
        std::lock_guard<std::mutex> guard(st().mutex);
        State& s = st();
        if (!s.started)
            return false;
        const uint64_t now = host_time_tick64();
        if (s.tail < now)
            s.tail = now;
        for (const auto& step : steps) {
            s.tail += step.first;
            s.actions.emplace(std::make_pair(s.tail, s.order++), step.second);
        }
    }
    wake_hand();
    return true;
}

Action button_action(uint8_t button, bool pressed) {
    return {Kind::Button, button, pressed, 0};
}

Action inject_action(uint8_t key, bool press) {
    return {press ? Kind::InjectPress : Kind::InjectRelease, key, press, 0};
}

} // namespace

void coproc_input_record_button(uint8_t out[4], CoprocInputButton button, bool pressed) {
    out[0] = COPROC_INPUT_DEVICE_BUTTON;
    out[1] = 0;
    out[2] = (uint8_t)button;
    out[3] = pressed ? COPROC_INPUT_ACTION_PRESS : COPROC_INPUT_ACTION_RELEASE;
}

void coproc_input_record_switch(uint8_t out[4], CoprocInputSwitch position) {
    out[0] = COPROC_INPUT_DEVICE_SWITCH;
    out[1] = 0;
    out[2] = (uint8_t)position;
    out[3] = 0;
}

void coproc_input_record_encoder(uint8_t out[4], int16_t delta) {
    const uint16_t raw = (uint16_t)delta;
    out[0] = COPROC_INPUT_DEVICE_ENCODER;
    out[1] = 0;
    out[2] = (uint8_t)(raw & 0xFF);
    out[3] = (uint8_t)(raw >> 8);
}

bool coproc_input_start(const char* state_path, char* error, size_t error_size) {
    bool restarted = false;
    {
        std::lock_guard<std::mutex> guard(st().mutex);
        State& s = st();
        if (s.started) {
            snprintf(error, error_size, "co-processor input already runs");
            return false;
        }
        s.state_path = state_path ? state_path : "";
        s.buttons = 0;
        s.position = CoprocInputSwitchZolt;
        load_position_locked();
        s.actions.clear();
        s.tail = 0;
        s.records_sent = 0;
        s.seen_resets = coproc_sim_status().resets;
        /* Queued until the link is up: the first thing the device hears. */
        s.power_on_report_wanted = true;
        s.started = true;
        restarted = s.task != nullptr;
        if (!s.task) {
            if (xTaskCreate(hand_task, "CoprocInput", 1024, nullptr, 16, &s.task) != pdPASS) {
                s.started = false;
                snprintf(error, error_size, "cannot start the co-processor's input task");
                return false;
            }
        }
    }
    coproc_sim_set_channel_handler(kChannelInput, channel_handler, nullptr);
    coproc_sim_set_reset_listener([](void*) { wake_hand(); }, nullptr);
    /* A new task looks at everything once the scheduler runs it. */
    if (restarted)
        wake_hand();
    return true;
}

void coproc_input_stop(void) {
    coproc_sim_set_channel_handler(kChannelInput, nullptr, nullptr);
    coproc_sim_set_reset_listener(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(st().mutex);
    st().started = false;
    st().actions.clear();
    st().report_wanted = false;
}

bool coproc_input_key(CoprocInputKey key, CoprocInputAction action) {
    if (key >= CoprocInputKeyCount || action > CoprocInputActionLong)
        return false;
    const uint32_t hold =
        action == CoprocInputActionLong ? COPROC_INPUT_LONG_MS : COPROC_INPUT_SHORT_MS;
    if (key >= CoprocInputKeyOk) {
        const uint8_t button = (uint8_t)(key - CoprocInputKeyOk);
        switch (action) {
        case CoprocInputActionPress:
            return schedule({{0, button_action(button, true)}});
        case CoprocInputActionRelease:
            return schedule({{0, button_action(button, false)}});
        default:
            return schedule({{0, button_action(button, true)}, {hold, button_action(button, false)}}
            );
        }
    }
    /* A short Up or Down is one detent of the encoder; the rest has no control of its own. */
    if (action == CoprocInputActionShort && (key == CoprocInputKeyUp || key == CoprocInputKeyDown))
        return coproc_input_encoder(key == CoprocInputKeyUp ? 1 : -1);
    switch (action) {
    case CoprocInputActionPress:
        return schedule({{0, inject_action(key, true)}});
    case CoprocInputActionRelease:
        return schedule({{0, inject_action(key, false)}});
    default:
        return schedule({{0, inject_action(key, true)}, {hold, inject_action(key, false)}});
    }
}

bool coproc_input_encoder(int32_t steps) {
    if (steps == 0 || steps > 1000 || steps < -1000)
        return false;
    std::vector<std::pair<uint32_t, Action>> list;
    const int16_t delta = steps > 0 ? 1 : -1;
    const int32_t count = steps > 0 ? steps : -steps;
    for (int32_t i = 0; i < count; i++)
        list.push_back(
            {i ? (uint32_t)COPROC_INPUT_ENCODER_STEP_MS : 0U, {Kind::Encoder, 0, false, delta}}
        );
    return schedule(list);
}

bool coproc_input_switch(CoprocInputSwitch position) {
    if (position >= CoprocInputSwitchCount)
        return false;
    return schedule({{0, {Kind::Switch, (uint8_t)position, false, 0}}});
}

bool coproc_input_wait_due(int timeout_ms) {
    std::unique_lock<std::mutex> lock(st().mutex);
    State& s = st();
    const uint64_t now = host_time_tick64();
    uint64_t target = s.taken;
    for (const auto& entry : s.actions) {
        if (entry.first.first > now)
            break;
        target = entry.first.second + 1;
    }
    return s.applied_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return !s.started || s.applied >= target;
    });
}

uint8_t coproc_input_buttons_held(void) {
    std::lock_guard<std::mutex> guard(st().mutex);
    return st().buttons;
}

CoprocInputSwitch coproc_input_switch_position(void) {
    std::lock_guard<std::mutex> guard(st().mutex);
    return st().position;
}

uint32_t coproc_input_records_sent(void) {
    std::lock_guard<std::mutex> guard(st().mutex);
    return st().records_sent;
}

bool coproc_input_idle(void) {
    std::lock_guard<std::mutex> guard(st().mutex);
    return st().actions.empty() && !st().report_wanted && !st().power_on_report_wanted;
}

bool coproc_input_key_from_name(const char* name, CoprocInputKey* key) {
    for (uint8_t k = 0; k < CoprocInputKeyCount; k++) {
        if (strcmp(name, kKeyNames[k]) == 0) {
            *key = (CoprocInputKey)k;
            return true;
        }
    }
    return false;
}

bool coproc_input_action_from_name(const char* name, CoprocInputAction* action) {
    for (uint8_t a = 0; a <= CoprocInputActionLong; a++) {
        if (strcmp(name, kActionNames[a]) == 0) {
            *action = (CoprocInputAction)a;
            return true;
        }
    }
    return false;
}

bool coproc_input_switch_from_name(const char* name, CoprocInputSwitch* position) {
    for (uint8_t p = 0; p < CoprocInputSwitchCount; p++) {
        if (strcmp(name, kSwitchNames[p]) == 0) {
            *position = (CoprocInputSwitch)p;
            return true;
        }
    }
    return false;
}

const char* coproc_input_switch_name(CoprocInputSwitch position) {
    return position < CoprocInputSwitchCount ? kSwitchNames[position] : "?";
}
