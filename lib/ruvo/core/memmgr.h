#pragma once

/* The firmware heap: first fit over an address-ordered free list with coalescing. Allocation
 * never fails to the caller (it crashes), every allocated block is zero-filled and every freed
 * block is zero-filled before it rejoins the free list. The C allocation calls of statically
 * linked code reach it through the linker's --wrap (target `ruvo_heap_wrap`). */

#include <stddef.h>
#include <stdint.h>

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answer of memmgr_heap_get_thread_memory for a thread without an account. */
#define MEMMGR_HEAP_NO_ACCOUNT SIZE_MAX

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);

/* Largest free block including its header. */
size_t memmgr_heap_get_max_free_block(void);
/* Prints "A %p S %lu\r\n" (header address, block size) per free block to standard output. */
void memmgr_heap_printf_free_blocks(void);

/* Memory that is never freed (service threads, kernel task memory). */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

void memmgr_heap_enable_thread_trace(RuvoThreadId thread_id);
void memmgr_heap_disable_thread_trace(RuvoThreadId thread_id);
/* Bytes (block sizes) the thread still holds, or MEMMGR_HEAP_NO_ACCOUNT. */
size_t memmgr_heap_get_thread_memory(RuvoThreadId thread_id);

/* Host: size of the region mapped below 4 GiB at the first allocation (default 32 MiB, or
 * ZOLT_HEAP_SIZE_MB from the environment). Has no effect once the heap exists. */
void memmgr_host_set_region_size(size_t size_bytes);
/* Host: the region once it exists (start null before the first allocation). */
void memmgr_host_get_region(void** start, size_t* size_bytes);

void* __wrap_malloc(size_t size);
void __wrap_free(void* pointer);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* pointer, size_t size);
char* __wrap_strdup(const char* text);
char* __wrap_strndup(const char* text, size_t length);
struct _reent;
void* __wrap__malloc_r(struct _reent* reent, size_t size);
void __wrap__free_r(struct _reent* reent, void* pointer);
void* __wrap__calloc_r(struct _reent* reent, size_t count, size_t size);
void* __wrap__realloc_r(struct _reent* reent, void* pointer, size_t size);

/* Kernel heap port over the same heap. */
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

#ifdef __cplusplus
}
#endif
