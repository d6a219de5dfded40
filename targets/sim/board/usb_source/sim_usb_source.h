// The power source at the far end of the simulated USB-C cable, as the charger and the
// microcontroller's UCPD1 see it: VBUS, the Type-C current advertisement and, for PD sources,
// the source side of the Power Delivery protocol.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// VBUS as the charger sees it.
bool sim_usb_source_vbus_present(void);
uint32_t sim_usb_source_vbus_mv(void);
// Current the sink may draw: the contract's current, or the Type-C advertisement without one;
// 0 when nothing is attached.
uint32_t sim_usb_source_current_limit_ma(void);

// Called (on the thread that made the change) after every change of VBUS presence, voltage or
// limit.
typedef void (*SimUsbSourceListener)(void* ctx);
void sim_usb_source_add_listener(SimUsbSourceListener l, void* ctx);

// ---- Driving the cable (simulator control and tests) ----

typedef enum {
    SimUsbSourceProfile5v = 0,   // "5v": PD, 5 V 3 A
    SimUsbSourceProfile5v9v,     // "5v9v": PD, 5 V 3 A and 9 V 2 A (the default)
    SimUsbSourceProfilePps,      // "pps": PD, 5 V 3 A and a 3.3-11 V 3 A programmable range
    SimUsbSourceProfileTypeC1A5, // "typec1.5": Type-C 1.5 A advertisement, no PD
    SimUsbSourceProfileTypeC3A,  // "typec3": Type-C 3.0 A advertisement, no PD
    SimUsbSourceProfileCount,
} SimUsbSourceProfile;

const char* sim_usb_source_profile_name(SimUsbSourceProfile profile);
bool sim_usb_source_profile_from_name(const char* name, SimUsbSourceProfile* profile);

// Plugs the cable in with a source of that profile (replacing one already plugged).
void sim_usb_source_plug(SimUsbSourceProfile profile);
// Pulls the cable: CC lines open, VBUS gone.
void sim_usb_source_unplug(void);

// How the source answers a valid Request.
typedef enum {
    SimUsbSourceAnswerAccept = 0,
    SimUsbSourceAnswerReject,
    SimUsbSourceAnswerWait,
} SimUsbSourceAnswer;
void sim_usb_source_set_answer(SimUsbSourceAnswer answer);
// PD revision the source speaks: 2 (2.0) or 3 (3.0, the default). A 2.0 source offers
// no programmable range. Takes effect at the next plug or hard reset.
void sim_usb_source_set_revision(uint8_t major);
// The CC line the cable's signal wire meets (1 or 2, default 1); with `both`, the source's pull-up
// shows on both lines (as a debug accessory would). Takes effect at the next plug.
void sim_usb_source_set_orientation(uint8_t line, bool both);
// The source sends a Hard Reset and starts over, as after the sink's.
void sim_usb_source_hard_reset(void);
// The source sends a control message (for example Get_Sink_Cap, 8); false when not in PD.
bool sim_usb_source_send_control(uint8_t type);

// The next `count` messages the source sends reach the sink with a flipped bit (a bad CRC); the
// source sends them again as it would without GoodCRC.
void sim_usb_source_corrupt_next(uint32_t count);

typedef struct {
    bool plugged;
    SimUsbSourceProfile profile;
    uint8_t revision_major;    // 2 or 3
    uint8_t rp_level;          // 0 none, 1 default USB, 2 1.5 A, 3 3.0 A
    bool pd_contract;          // an explicit contract is in place
    uint8_t contract_position; // 1-based position of the object in use, 0 none
    uint32_t contract_rdo;     // the accepted request object
    uint32_t vbus_mv;
    uint32_t current_limit_ma;
    uint32_t pdo_count;
    uint32_t pdos[7];
    uint32_t requests;         // Request messages received
    uint32_t sink_hard_resets; // hard resets received from the sink
    uint32_t caps_sent;        // Source_Capabilities transmissions
    uint32_t sink_cap_count;   // objects of the last Sink_Capabilities received
    uint32_t sink_caps[7];
} SimUsbSourceStatus;
void sim_usb_source_get_status(SimUsbSourceStatus* status);

// Messages on the wire, oldest first (at most the last 128).
typedef struct {
    uint64_t tick;
    bool from_sink;
    bool hard_reset;
    uint16_t header;
    uint8_t object_count;
    uint32_t objects[7];
} SimUsbSourceLogEntry;
size_t sim_usb_source_log(SimUsbSourceLogEntry* entries, size_t max);
void sim_usb_source_log_clear(void);

// Keeps the cable's state in "<data_dir>/usb_source.txt" from now on, so it outlives a restart of
// the firmware (the outside world does not reset with the device), and plugs the cable in again
// when the file says so. False with `error` when the file cannot be read.
bool sim_usb_source_start(const char* data_dir, char* error, size_t error_size);

// Waits (bounded, real time) until the source has nothing to do before the current tick.
bool sim_usb_source_wait_idle(uint32_t max_real_ms);

#ifdef __cplusplus
}
#endif
