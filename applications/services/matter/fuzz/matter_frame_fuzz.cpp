/* Frames from the co-processor on channel 7: only 3-byte Updates of a known device pass. */

#include "matter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MatterIntercomFrame frame;
    if (matter_frame_check(data, size, &frame) == nullptr &&
        (size != 3 || frame.type != MatterIntercomFrameTypeUpdate || frame.state.device >= MatterVirtualDeviceMAX))
        __builtin_trap();
    return 0;
}
