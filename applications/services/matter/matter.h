#pragma once

/* The Matter service: mirrors the co-processor's virtual on/off switch (intercom channel 7,
 * 3-byte frames), relays changes made on the device and publishes those made on the Matter
 * side. The command "matter" opens a sub-shell that shows and sets the switch. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <containers/pipe.h>
#include <pubsub.h>

#include "core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MATTER "matter"

typedef enum : uint8_t {
    MatterVirtualDeviceSwitch1 = 0,
    MatterVirtualDeviceMAX = 1,
} MatterVirtualDevice;

typedef struct __attribute__((packed)) {
    MatterVirtualDevice device;
    uint8_t value; /* the switch: true = on */
} MatterVirtualDeviceState;

typedef enum : uint8_t {
    MatterIntercomFrameTypeUpdate = 0,  /* co-processor to device */
    MatterIntercomFrameTypeRequest = 1, /* device to co-processor */
    MatterIntercomFrameTypeReset = 2,   /* device to co-processor */
} MatterIntercomFrameType;

typedef struct __attribute__((packed)) {
    MatterIntercomFrameType type;
    MatterVirtualDeviceState state;
} MatterIntercomFrame;

static_assert(sizeof(MatterIntercomFrame) == 3, "matter frame");

typedef enum : uint8_t {
    MatterEventTypeStateUpdate = 0,
} MatterEventType;

typedef struct {
    MatterEventType type;
    struct {
        MatterVirtualDeviceState new_state;
    } update;
} MatterEvent;

typedef struct MatterSrv Matter;

/* Null for an Update frame of a known device (copied to `frame`), else why it is refused. */
const char* matter_frame_check(const uint8_t* data, size_t size, MatterIntercomFrame* frame);

int32_t matter_srv(void* context);

MatterVirtualDeviceState matter_get_state(Matter* matter, MatterVirtualDevice device);
/* Stores the state and sends it to the co-processor. */
void matter_set_state(Matter* matter, MatterVirtualDeviceState state);
/* Asks the co-processor to forget its Matter data. */
void matter_factory_reset(Matter* matter);
/* Hub of MatterEvent. */
RuvoPubSub* matter_get_pubsub(Matter* matter);

/* The "matter" command. */
void matter_cli_command(PipeSide* pipe, RuvoString* args, void* context);

/* "Switch 1: " and the value in colour. */
void matter_format_state(const MatterVirtualDeviceState* state, RuvoString* out);

#ifdef __cplusplus
}
#endif
