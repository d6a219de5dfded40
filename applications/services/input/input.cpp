/* Input service: channel-0 records become key bits on the service's event loop; the loop's
 * thread times every held key and publishes the events. */

#include "input_i.h"

#include <stdlib.h>
#include <string.h>

#include <ruvo/core/check.h>
#include <ruvo/core/log.h>
#include <ruvo/core/record.h>

#include <intercom.h>

// Record name under which the intercom is opened when the service registers its channel-0
// receiver.
#define INPUT_RECORD_INTERCOM "intercom"

#define TAG "InputSrv"

// Three one-byte fields, one byte of padding and the 32-bit number at offset 4.
static_assert(sizeof(InputEvent) == 8, "InputEvent is 8 bytes");
// The receiver compares the payload length with this size, so a record that grew would make it
// drop the co-processor's 4-byte payloads.
static_assert(sizeof(InputCommonEvent) == 4, "the channel-0 record is 4 bytes");
// With 12 keys the press bits are 0 to 11 and the release bits 12 to 23, so one word carries both.
// 16 keys would give 32 and fail the build here.
static_assert(2 * InputKeyMAX < 31, "press and release bits fit the custom-event word");

// Indexed by key value, so the order must follow InputKey. The CLI matches typed names against
// these strings, so a changed name changes what "send" accepts.
static const char* const input_key_names[InputKeyMAX] = {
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

static const char* const input_type_names[InputTypeMAX] = {
    "InputTypePress",
    "InputTypeRelease",
    "InputTypeShort",
    "InputTypeLong",
    "InputTypeRepeat",
};

const char* input_get_key_name(InputKey key) {
    if (key >= InputKeyMAX)
        ruvo_crash("Unknown input key");
    return input_key_names[key];
}

const char* input_get_type_name(InputType type) {
    if (type >= InputTypeMAX)
        ruvo_crash("Unknown input type");
    return input_type_names[type];
}

/* ---- injection (any thread) ---- */

/* A key past the table would set a bit outside the key words. */
static void input_check_key(Input* input, InputKey key) {
    ruvo_check(input);
    if (key >= InputKeyMAX)
        ruvo_crash("Input key out of range");
}

// Only sets a bit; the loop's thread does the rest in input_custom_event_callback. Two presses
// before the loop runs share one bit and give one Press.
void input_key_press(Input* input, InputKey key) {
    input_check_key(input, key);
    ruvo_event_loop_set_custom_event(input->event_loop, INPUT_PRESS_BIT(key));
}

void input_key_release(Input* input, InputKey key) {
    input_check_key(input, key);
    ruvo_event_loop_set_custom_event(input->event_loop, INPUT_RELEASE_BIT(key));
}

// Both bits go in with one call, so the loop handles them in one pass and no timer tick falls
// between press and release.
void input_key_toggle(Input* input, InputKey key) {
    input_check_key(input, key);
    ruvo_event_loop_set_custom_event(
        input->event_loop, INPUT_PRESS_BIT(key) | INPUT_RELEASE_BIT(key)
    );
}

/* ---- channel 0 (intercom receive thread) ---- */

void input_intercom_rx_callback(const uint8_t* data, size_t data_size, void* context) {
    Input* input = (Input*)context;
    ruvo_check(input);
    /* The co-processor sends nothing else; a stray payload is dropped, not trusted. */
    if (data_size != sizeof(InputCommonEvent)) {
        RUVO_LOG_E(TAG, "Input record of %zu bytes dropped", data_size);
        return;
    }
    // The device byte decides how the last two bytes are read: as button and action, as a switch
    // position or as the encoder delta.
    InputCommonEvent record;
    memcpy(&record, data, sizeof(record));

    switch (record.device) {
    case InputDeviceButton:
        // Button 3 would map to 3 + 4 = 7, which is the switch key Zolt.
        if (record.button > InputButtonStart)
            break;
        if (record.action == InputActionPress)
            input_key_press(input, (InputKey)(record.button + (uint8_t)InputKeyOk));
        else if (record.action == InputActionRelease)
            input_key_release(input, (InputKey)(record.button + (uint8_t)InputKeyOk));
        break;
    case InputDeviceSwitch:
        // Position 5 would map to 5 + 7 = 12, past the last key, and input_check_key would stop
        // the system.
        if (record.switch_position > InputSwitchPositionSettings)
            break;
        // The switch reports where it stands, not a press and a release, so a new position counts
        // as one complete press.
        input_key_toggle(input, (InputKey)(record.switch_position + (uint8_t)InputKeyZolt));
        break;
    // Only a positive delta steps up; zero steps down like a negative one.
    case InputDeviceEncoder:
        /* One step per record, whatever the delta says. */
        input_key_toggle(input, record.encoder_delta > 0 ? InputKeyUp : InputKeyDown);
        break;
    default:
        break;
    }
}

/* ---- service thread ---- */

static void input_update_absolute_state(Input* input, InputKey key, InputType type) {
    if (type != InputTypePress && type != InputTypeRelease)
        ruvo_crash("Absolute state follows only press and release");
    // Keys 4 to 6 become bits 0 to 2, matching InputButtonMask: Back is 5 - 4 = 1, so mask 2. The
    // four direction keys leave the state unchanged.
    if (key >= InputKeyOk && key <= InputKeyStart) {
        uint8_t bit = (uint8_t)(1U << (key - InputKeyOk));
        if (type == InputTypePress)
            input->absolute_state.buttons |= bit;
        else
            input->absolute_state.buttons &= (uint8_t)~bit;
    } else if (key >= InputKeyZolt && key <= InputKeySettings) {
        // The release half of a toggle changes nothing, as the switch stays where it was put.
        if (type == InputTypePress)
            input->absolute_state.switch_position = (InputSwitchPosition)(key - InputKeyZolt);
    }
}

// The event lives on this stack frame only, so a subscriber that needs it later must copy it, as
// the CLI's dump does through its queue.
static void input_publish(Input* input, InputKey key, InputType type, uint32_t sequence) {
    InputEvent event = {};
    event.key = key;
    event.type = type;
    event.sequence_source = 0;
    event.sequence_number = sequence;
    RUVO_LOG_D(
        TAG, "%s %s %lu", input_key_names[key], input_type_names[type], (unsigned long)sequence
    );
    ruvo_pubsub_publish(input->event_pubsub, &event);
}

// Runs every 150 ms while the key is held. Tick 1 publishes nothing, tick 2 at 300 ms gives Long,
// and tick 3 raises the counter to 3, sets it back to 2 and gives Repeat. Setting it back keeps
// the 8-bit counter from wrapping during a long hold.
static void input_press_timer_callback(void* context) {
    InputPinState* pin = (InputPinState*)context;
    pin->press_counter++;
    if (pin->press_counter == INPUT_LONG_PRESS_COUNT) {
        input_publish(pin->input, pin->key, InputTypeLong, pin->sequence);
    } else if (pin->press_counter > INPUT_LONG_PRESS_COUNT) {
        pin->press_counter = INPUT_LONG_PRESS_COUNT;
        input_publish(pin->input, pin->key, InputTypeRepeat, pin->sequence);
    }
}

// Walks the keys in ascending order and takes a key's press before its release, so a toggle comes
// out as a complete press.
static void input_custom_event_callback(uint32_t events, void* context) {
    Input* input = (Input*)context;
    for (uint8_t k = 0; k < InputKeyMAX; k++) {
        InputKey key = (InputKey)k;
        InputPinState* pin = &input->pin_states[k];
        if (events & INPUT_PRESS_BIT(key)) {
            // The number is stored in the pin because the later Long, Repeat, Short and Release
            // read it from there.
            input->sequence++;
            pin->sequence = input->sequence;
            ruvo_event_loop_timer_start(pin->press_timer, INPUT_PRESS_TICK_MS);
            input_update_absolute_state(input, key, InputTypePress);
            input_publish(input, key, InputTypePress, pin->sequence);
        }
        if (events & INPUT_RELEASE_BIT(key)) {
            ruvo_event_loop_timer_stop(pin->press_timer);
            // The counter still tells how far the press got: below 2 Long has not fired, so the
            // press was short. After a Long only Release follows.
            if (pin->press_counter < INPUT_LONG_PRESS_COUNT)
                input_publish(input, key, InputTypeShort, pin->sequence);
            pin->press_counter = 0;
            input_update_absolute_state(input, key, InputTypeRelease);
            input_publish(input, key, InputTypeRelease, pin->sequence);
        }
    }
}

// The queue carries a pointer into the waiting caller's stack. The answer must be written before
// the unlock, since the caller may return right after it and the request is then gone.
static void input_request_callback(void* object, void* context) {
    Input* input = (Input*)context;
    InputRequest* request = NULL;
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &request, 0) == RuvoStatusOk);
    ruvo_check(request);
    switch (request->type) {
    case InputRequestTypeGetAbsState:
        request->abs_state = input->absolute_state;
        break;
    default:
        ruvo_crash("Unknown input request");
    }
    ruvo_api_lock_unlock(request->lock);
}

// The loop's thread copies the state, so it needs no lock of its own. Never call this on that
// thread, for example from a subscriber while the service publishes: it would wait for an answer
// only it can give.
InputAbsoluteState input_get_absolute_state(Input* input) {
    ruvo_check(input);
    InputRequest request = {};
    request.type = InputRequestTypeGetAbsState;
    request.lock = ruvo_api_lock_alloc();
    InputRequest* pointer = &request;
    ruvo_check(
        ruvo_message_queue_put(input->request_queue, &pointer, RuvoWaitForever) == RuvoStatusOk
    );
    ruvo_api_lock_wait_and_free(request.lock);
    return request.abs_state;
}

// Zeroed memory is the starting state: no button held, the switch at Zolt, and sequence 0, so the
// first press gets number 1.
Input* input_alloc(bool register_intercom) {
    Input* input = (Input*)calloc(1, sizeof(Input));
    input->event_pubsub = ruvo_pubsub_alloc();
    input->event_loop = ruvo_event_loop_alloc();
    input->request_queue =
        ruvo_message_queue_alloc(INPUT_REQUEST_QUEUE_SIZE, sizeof(InputRequest*));
    ruvo_event_loop_subscribe_message_queue(
        input->event_loop, input->request_queue, RuvoEventLoopEventIn, input_request_callback, input
    );
    ruvo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);

    input->pin_states = (InputPinState*)calloc(InputKeyMAX, sizeof(InputPinState));
    for (uint8_t k = 0; k < InputKeyMAX; k++) {
        InputPinState* pin = &input->pin_states[k];
        pin->key = (InputKey)k;
        pin->press_counter = 0;
        pin->input = input;
        pin->press_timer = ruvo_event_loop_timer_alloc(
            input->event_loop, input_press_timer_callback, RuvoEventLoopTimerTypePeriodic, pin
        );
    }
    // Set after the pins are filled, because the callback indexes them and starts their timers.
    ruvo_event_loop_set_custom_event_callback(
        input->event_loop, input_custom_event_callback, input
    );

    // The receive thread may deliver records once registered, so the loop and the pins must be
    // ready by now.
    if (register_intercom) {
        Intercom* intercom = (Intercom*)ruvo_record_open(INPUT_RECORD_INTERCOM);
        intercom_set_rx_callback(intercom, IntercomChannelInput, input_intercom_rx_callback, input);
    }

    // Created last, so whoever opens the record gets a fully built service.
    ruvo_record_create(RECORD_INPUT, input);
    return input;
}

int32_t input_srv(void* p) {
    (void)p;
    Input* input = input_alloc(true);
    ruvo_event_loop_run(input->event_loop);
    /* The loop runs for ever. */
    ruvo_crash_fatal();
}
