/* The checks of channel-7 frames, apart from the service so the fuzz target reaches them. */

#include "matter.h"

#include <cstring>

extern "C" const char* matter_frame_check(const uint8_t* data, size_t size, MatterIntercomFrame* frame) {
    if (size != sizeof(*frame))
        return "size";
    memcpy(frame, data, sizeof(*frame));
    if (frame->type != MatterIntercomFrameTypeUpdate)
        return "type";
    if (frame->state.device >= MatterVirtualDeviceMAX)
        return "device";
    return nullptr;
}
