#pragma once

/* The heap's memory region; this board has no separate memory pool. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size_bytes;
} RuvoHalMemoryRegion;

typedef enum : uint8_t {
    RuvoHalMemoryHeapTrackModeNone = 0,
    RuvoHalMemoryHeapTrackModeMain = 1,
    RuvoHalMemoryHeapTrackModeTree = 2,
    RuvoHalMemoryHeapTrackModeAll = 3,
} RuvoHalMemoryHeapTrackMode;

/* Only index 0 (the heap) exists. */
const RuvoHalMemoryRegion* ruvo_hal_memory_get_region(uint32_t index);
void* ruvo_hal_memory_alloc(size_t size);
size_t ruvo_hal_memory_get_free(void);
size_t ruvo_hal_memory_max_pool_block(void);
RuvoHalMemoryHeapTrackMode ruvo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
