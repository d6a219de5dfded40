#pragma once

/* The co-processor's side of the owner's controls: the three buttons, the encoder and the
 * five-position switch it reads, reported to the device as 4-byte records on intercom channel 0
 * (one record per change), and the owner's hand that presses, holds and turns them on simulated
 * time. Keys without a control of their own (Right, Left, a held Up or Down) reach the input
 * service through its injection functions, as the HTTP input resource does.
 *
 * The co-processor reports its whole state (the switch position and every held button) after each
 * of its starts and whenever the device sends anything on channel 0. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Values as the record carries them. */
typedef enum : uint8_t {
    CoprocInputButtonOk = 0,
    CoprocInputButtonBack = 1,
    CoprocInputButtonStart = 2,
    CoprocInputButtonCount = 3,
} CoprocInputButton;

typedef enum : uint8_t {
    CoprocInputSwitchZolt = 0,
    CoprocInputSwitchStatus = 1,
    CoprocInputSwitchOff = 2,
    CoprocInputSwitchApps = 3,
    CoprocInputSwitchSettings = 4,
    CoprocInputSwitchCount = 5,
} CoprocInputSwitch;

/* The keys the owner's controls name, in the device's key order. */
typedef enum : uint8_t {
    CoprocInputKeyUp = 0,
    CoprocInputKeyDown = 1,
    CoprocInputKeyRight = 2,
    CoprocInputKeyLeft = 3,
    CoprocInputKeyOk = 4,
    CoprocInputKeyBack = 5,
    CoprocInputKeyStart = 6,
    CoprocInputKeyCount = 7,
} CoprocInputKey;

typedef enum : uint8_t {
    CoprocInputActionPress = 0,
    CoprocInputActionRelease = 1,
    CoprocInputActionShort = 2, /* press, release COPROC_INPUT_SHORT_MS later */
    CoprocInputActionLong = 3,  /* press, release COPROC_INPUT_LONG_MS later */
} CoprocInputAction;

#define COPROC_INPUT_SHORT_MS 50
/* Past the device's long-press time (300 ms) and before its first repeat (450 ms). */
#define COPROC_INPUT_LONG_MS 350
/* Detents of one encoder turn follow each other this far apart. */
#define COPROC_INPUT_ENCODER_STEP_MS 20

/* The 4-byte record: device, reserved, then two bytes by device. */
#define COPROC_INPUT_RECORD_SIZE    4
#define COPROC_INPUT_DEVICE_BUTTON  0
#define COPROC_INPUT_DEVICE_SWITCH  1
#define COPROC_INPUT_DEVICE_ENCODER 2
#define COPROC_INPUT_ACTION_PRESS   0
#define COPROC_INPUT_ACTION_RELEASE 1

void coproc_input_record_button(uint8_t out[4], CoprocInputButton button, bool pressed);
void coproc_input_record_switch(uint8_t out[4], CoprocInputSwitch position);
void coproc_input_record_encoder(uint8_t out[4], int16_t delta);

/* Plugs the channel-0 handler into the co-processor simulator and starts the owner's hand.
 * `state_path` (may be null) keeps the switch position across runs, as the switch itself would.
 * False with a message when it already runs. */
bool coproc_input_start(const char* state_path, char* error, size_t error_size);
/* Unplugs the handler; scheduled actions are dropped. */
void coproc_input_stop(void);

/* ---- The owner's controls (any host thread); false when not started or out of range ---- */

bool coproc_input_key(CoprocInputKey key, CoprocInputAction action);
/* Turns the encoder by `steps` detents (positive: forward, reported as Up). */
bool coproc_input_encoder(int32_t steps);
bool coproc_input_switch(CoprocInputSwitch position);
/* Waits, at most `timeout_ms` of real time, until every action due now has been carried out (a
 * following query sees it); false when the wait ran out. Not from a task: the hand is one. */
bool coproc_input_wait_due(int timeout_ms);

/* ---- What the co-processor reads now ---- */

/* Bit b set while button b is held. */
uint8_t coproc_input_buttons_held(void);
CoprocInputSwitch coproc_input_switch_position(void);
/* Records put on channel 0 since start. */
uint32_t coproc_input_records_sent(void);
/* No action of the hand waits (tests). */
bool coproc_input_idle(void);

/* Names as the control interface takes them ("ok", "apps", "short"); false when unknown. */
bool coproc_input_key_from_name(const char* name, CoprocInputKey* key);
bool coproc_input_action_from_name(const char* name, CoprocInputAction* action);
bool coproc_input_switch_from_name(const char* name, CoprocInputSwitch* position);
const char* coproc_input_switch_name(CoprocInputSwitch position);

#ifdef __cplusplus
}
#endif
