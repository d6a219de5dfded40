#pragma once

/* Input service: turns the co-processor's button, switch and encoder records into key presses
 * and releases, times held keys and publishes InputEvents on the hub "input_events". It also
 * keeps the current state of the buttons and the switch. */

#include <stdint.h>

#include <ruvo/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT        "input"
#define RECORD_INPUT_EVENTS "input_events"

typedef enum : uint8_t {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    /* Mode switch positions. */
    InputKeyZolt = 7,
    InputKeyStatus = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

/* The Press, Long, Repeat, Short and Release of one press share a sequence number. */
typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

/* The channel-0 record from the co-processor (4 bytes). */
typedef enum : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef enum : uint8_t {
    InputSwitchPositionZolt = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
} InputSwitchPosition;

typedef struct __attribute__((packed)) {
    InputDevice device;
    uint8_t reserved;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            InputButton button;
            InputAction action;
        };
        InputSwitchPosition switch_position;
        int16_t encoder_delta; /* little-endian on the wire, as on the chip */
    };
} InputCommonEvent;

typedef enum : uint8_t {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
} InputButtonMask;

/* Held buttons and the switch position; no button and Zolt until the first record. */
typedef struct {
    uint8_t buttons; /* InputButtonMask bits */
    InputSwitchPosition switch_position;
} InputAbsoluteState;

typedef struct Input Input;

/* Service entry (row "InputSrv"); never returns. */
int32_t input_srv(void* p);

/* Any thread or interrupt: a press, a release, or both at once (a complete press). */
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
void input_key_toggle(Input* input, InputKey key);

/* Asks the service thread for its state and waits for the answer. */
InputAbsoluteState input_get_absolute_state(Input* input);

/* "InputKeyUp" ... "InputKeySettings"; any other key stops the system. */
const char* input_get_key_name(InputKey key);
/* "InputTypePress" ... "InputTypeRepeat"; any other type stops the system. */
const char* input_get_type_name(InputType type);

#ifdef __cplusplus
}
#endif
