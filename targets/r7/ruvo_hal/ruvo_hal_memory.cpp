#include "ruvo_hal_memory.h"

#include <check.h>
#include <memmgr.h>

#include <stdlib.h>

/* The one row describes the heap: on the chip from __heap_start__ to __heap_end__ (4 KiB below
 * _estack); on the host the region the heap mapped below 4 GiB. */
static RuvoHalMemoryRegion memory_regions[1];

const RuvoHalMemoryRegion* ruvo_hal_memory_get_region(uint32_t index) {
    ruvo_check(index == 0);
    if (!memory_regions[0].start) {
        /* The heap maps its region at the first allocation. */
        free(malloc(1));
        memmgr_host_get_region(&memory_regions[0].start, &memory_regions[0].size_bytes);
    }
    return &memory_regions[0];
}

void* ruvo_hal_memory_alloc(size_t size) {
    (void)size;
    return NULL;
}

size_t ruvo_hal_memory_get_free(void) {
    return 0;
}

size_t ruvo_hal_memory_max_pool_block(void) {
    return 0;
}

RuvoHalMemoryHeapTrackMode ruvo_hal_memory_get_heap_track_mode(void) {
    return RuvoHalMemoryHeapTrackModeNone;
}
