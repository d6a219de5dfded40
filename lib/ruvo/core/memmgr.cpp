/*
 * Serves the C allocation calls, their `_r` variants and the kernel's heap port from one mapped
 * region. The public calls check the context, suspend the scheduler and hand over to
 * heap_alloc_locked or heap_free_locked, which work on a free list running from xStart to pxEnd.
 * The first allocation builds the region; until then pxEnd is null, and that null is the test for
 * "no heap yet". Optional per-thread accounts record blocks in maps that live on this same heap,
 * so a depth counter switches accounting off while the maps themselves change. Pointers outside
 * the region go back to the host C library.
 */
#include "memmgr.h"

#include "check.h"
#include "thread.h"

#include <FreeRTOS.h>
#include <task.h>

#include <print.h>

#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unordered_map>

/* Clang's AddressSanitizer builds (the fuzz targets) announce themselves by feature only. */
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_LEAK_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_LEAK_ROOTS 1
#endif
#endif
#if defined(HEAP_LEAK_ROOTS)
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Init poisons the whole region, and an allocation then opens just the bytes asked for. Headers,
// free blocks and the padding behind a payload therefore stay closed to stray accesses.
#define HEAP_POISON(address, size)   ASAN_POISON_MEMORY_REGION((address), (size))
#define HEAP_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#else
#define HEAP_POISON(address, size)   ((void)(address), (void)(size))
#define HEAP_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

extern "C" {
// With --wrap, the linker binds the __real_ names to the wrapped C library functions. They are
// needed for pointers that did not come from this region.
void* __real_malloc(size_t size);
void __real_free(void* pointer);
void* __real_realloc(void* pointer, size_t size);
}

namespace {

/* In front of every block. The host header is two host words, and blocks keep the host's
 * malloc alignment of 16 bytes. */
struct BlockLink_t {
    // Null in an allocated block, which heap_free_locked asserts. In a free block it is the next
    // higher free block or pxEnd.
    BlockLink_t* pxNextFreeBlock;
    // Size of the whole block, header included. The top bit is a flag and has to be masked off
    // before any arithmetic.
    size_t xBlockSize;
};

constexpr size_t kAlignment = 16;
constexpr size_t kHeaderSize = sizeof(BlockLink_t);
static_assert(kHeaderSize % kAlignment == 0);
// The top bit of size_t. Requests with this bit set are refused, so a real size cannot collide
// with the flag.
constexpr size_t xBlockAllocatedBit = (size_t)1 << (sizeof(size_t) * 8 - 1);
/* A remainder is split off only when it is larger than a header plus one alignment unit. */
constexpr size_t kMinimumBlockSize = kHeaderSize + kAlignment;
constexpr size_t kDefaultRegionSize = 32u * 1024u * 1024u;

/* Header accesses go through these so that headers stay poisoned under AddressSanitizer. */
BlockLink_t header_read(const BlockLink_t* block) {
    HEAP_UNPOISON(block, kHeaderSize);
    // The result is a snapshot: later writes to the block do not show in it, so code that changes
    // a header must read it again or carry the new values itself.
    BlockLink_t copy = *block;
    HEAP_POISON(block, kHeaderSize);
    return copy;
}

void header_write(BlockLink_t* block, BlockLink_t* next, size_t size) {
    HEAP_UNPOISON(block, kHeaderSize);
    block->pxNextFreeBlock = next;
    block->xBlockSize = size;
    HEAP_POISON(block, kHeaderSize);
}

// Keeps the size word as it is, allocated bit included.
void header_set_next(BlockLink_t* block, BlockLink_t* next) {
    header_write(block, next, header_read(block).xBlockSize);
}

void header_set_size(BlockLink_t* block, size_t size) {
    header_write(block, header_read(block).pxNextFreeBlock, size);
}

// Declared ahead because the account allocator below calls them, while they in turn reach the
// accounts.
void* heap_alloc_locked(size_t wanted_size);
void heap_free_locked(BlockLink_t* block);

/* The accounting dictionaries live on the firmware heap too; their own allocations are never
 * accounted (memmgr_heap_thread_trace_depth). */
template <typename T> struct AccountAllocator {
    using value_type = T;
    AccountAllocator() = default;
    template <typename U> AccountAllocator(const AccountAllocator<U>&) {}
    // Goes to the locked function directly, since the maps change while the scheduler is already
    // suspended. A null would be used by the container as memory, hence the crash.
    T* allocate(size_t count) {
        void* memory = heap_alloc_locked(count * sizeof(T));
        if (!memory)
            ruvo_crash("out of memory");
        return (T*)memory;
    }
    void deallocate(T* pointer, size_t count) {
        (void)count;
        heap_free_locked((BlockLink_t*)((uint8_t*)pointer - kHeaderSize));
    }
    // The allocator has no state, so memory taken through one copy may be returned through any
    // other.
    template <typename U> bool operator==(const AccountAllocator<U>&) const {
        return true;
    }
};

template <typename K, typename V>
using AccountMap = std::
    unordered_map<K, V, std::hash<K>, std::equal_to<K>, AccountAllocator<std::pair<const K, V>>>;
using ThreadAllocations = AccountMap<void*, size_t>;
using ThreadDict = AccountMap<RuvoThreadId, ThreadAllocations>;

// List head outside the region, with size 0. It gives the first free block a predecessor, so
// unlinking needs no special case.
BlockLink_t xStart;
// End marker in the last header of the region. It has size 0 and is not a usable block.
BlockLink_t* pxEnd = nullptr;
/* Changed under the allocator's guard, read from any thread (and by the crash report, which must
 * not wait for the guard): every access is an atomic word access, as on the chip. */
size_t xFreeBytesRemaining = 0;
size_t xMinimumEverFreeBytesRemaining = 0;

size_t free_bytes() {
    return __atomic_load_n(&xFreeBytesRemaining, __ATOMIC_RELAXED);
}

// Load, compare and store of the minimum are separate steps, so writers must hold the guard. The
// minimum can just go down here, which is why init has to preset it.
void free_bytes_set(size_t value) {
    __atomic_store_n(&xFreeBytesRemaining, value, __ATOMIC_RELAXED);
    if (value < __atomic_load_n(&xMinimumEverFreeBytesRemaining, __ATOMIC_RELAXED))
        __atomic_store_n(&xMinimumEverFreeBytesRemaining, value, __ATOMIC_RELAXED);
}
uint8_t* heap_region = nullptr;
size_t heap_region_size = 0;
// Zero means that no size was requested.
size_t heap_region_wanted = 0;
ThreadDict* memmgr_heap_thread_dict = nullptr;
// A counter, not a flag, so that nested sections restore the outer state. While it is non-zero,
// caller_account answers null.
uint32_t memmgr_heap_thread_trace_depth = 0;
// Static storage for placement new: the dictionary is built together with the heap, not during
// static initialisation, and no destructor runs at exit.
alignas(ThreadDict) uint8_t thread_dict_storage[sizeof(ThreadDict)];

// Guard for the list, the counters and the accounts. It keeps other tasks out but not interrupts,
// and it nests because the kernel counts suspensions.
struct SchedulerSuspended {
    SchedulerSuspended() {
        vTaskSuspendAll();
    }
    ~SchedulerSuspended() {
        (void)xTaskResumeAll();
    }
};

// Suspending the scheduler does not hold off interrupts, so a heap call from one could meet a
// half-linked list.
void check_not_in_isr() {
    if (xPortIsInsideInterrupt())
        ruvo_crash("memmgt in ISR");
}

// An explicit request wins over the environment, which wins over the default. The variable counts
// from 1 to 4095: "64" gives 67108864 bytes, while "0", "abc" or "4096" give the default.
size_t region_size_setting() {
    if (heap_region_wanted)
        return heap_region_wanted;
    const char* env = getenv("ZOLT_HEAP_SIZE_MB");
    if (env && *env) {
        const unsigned long mb = strtoul(env, nullptr, 10);
        if (mb > 0 && mb < 4096)
            return (size_t)mb * 1024u * 1024u;
    }
    return kDefaultRegionSize;
}

/* Maps the region below 4 GiB, so that 32-bit DMA address registers can hold heap pointers. */
void region_map(uint8_t** start, size_t* size) {
    const size_t wanted = region_size_setting();
    // MAP_32BIT asks for the low address range. MAP_NORESERVE avoids reserving swap for a region
    // that may stay mostly untouched. Anonymous pages start as zeros, which the zero-filled free
    // memory relies on.
    void* memory = mmap(
        nullptr,
        wanted,
        PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
        -1,
        0
    );
    ruvo_check(memory != MAP_FAILED);
    *start = (uint8_t*)memory;
    *size = wanted;
#if defined(HEAP_LEAK_ROOTS)
    /* Host objects referenced only from firmware memory are not leaks. */
    __lsan_register_root_region(memory, wanted);
#endif
}

void heap_init_locked() {
    uint8_t* start = nullptr;
    size_t size = 0;
    region_map(&start, &size);
    ruvo_check(start && size > 4 * kMinimumBlockSize);

    // Payloads are aligned only if the first header is. Bytes skipped at the front must also leave
    // the size, or the end marker would land outside the mapping.
    uintptr_t address = (uintptr_t)start;
    if (address & (kAlignment - 1)) {
        const uintptr_t aligned = (address + kAlignment - 1) & ~(uintptr_t)(kAlignment - 1);
        size -= aligned - address;
        address = aligned;
    }
    heap_region = (uint8_t*)address;
    heap_region_size = size;

    HEAP_POISON(heap_region, heap_region_size);
    header_write(&xStart, (BlockLink_t*)heap_region, 0);

    // Room for the end marker comes off the top. An aligned region of 33554432 bytes with a
    // 16-byte header leaves one free block of 33554416 bytes.
    uintptr_t end = (address + size - kHeaderSize) & ~(uintptr_t)(kAlignment - 1);
    pxEnd = (BlockLink_t*)end;
    header_write(pxEnd, nullptr, 0);

    BlockLink_t* first = (BlockLink_t*)heap_region;
    header_write(first, pxEnd, end - address);
    // Set before free_bytes_set, which lowers the minimum but does not raise it; from its initial
    // 0 it would stay 0.
    __atomic_store_n(&xMinimumEverFreeBytesRemaining, end - address, __ATOMIC_RELAXED);
    free_bytes_set(end - address);

    memmgr_heap_thread_trace_depth++;
    // Comes last: an allocation made by the constructor re-enters heap_alloc_locked, which would
    // start a second init if pxEnd were still null.
    memmgr_heap_thread_dict = new (thread_dict_storage) ThreadDict();
    memmgr_heap_thread_trace_depth--;
}

// Decides who owns a pointer. Before the region exists the answer is false, so early host pointers
// go to the C library.
bool heap_contains(const void* pointer) {
    return heap_region && (const uint8_t*)pointer >= heap_region &&
           (const uint8_t*)pointer < heap_region + heap_region_size;
}

/* Links a free block into the address-ordered list, merging it with its neighbours. */
void insert_free_block(BlockLink_t* block) {
    // Finds the last free block below the new one. pxEnd has the highest address in the list, so
    // the walk stops there at the latest. The cost grows with the number of free blocks.
    BlockLink_t* iterator = &xStart;
    while (true) {
        BlockLink_t* next = header_read(iterator).pxNextFreeBlock;
        if (next >= block || !next)
            break;
        iterator = next;
    }

    size_t block_size = header_read(block).xBlockSize;
    if (iterator != &xStart) {
        const size_t iterator_size = header_read(iterator).xBlockSize;
        // Merge downwards: a free block at 0x1000 of size 64 ends at 0x1040, so a block of 48
        // freed there turns it into one of 112.
        if ((uint8_t*)iterator + iterator_size == (uint8_t*)block) {
            /* The absorbed header becomes free payload and is zero-filled like it. */
            HEAP_UNPOISON(block, kHeaderSize);
            memset((void*)block, 0, kHeaderSize);
            HEAP_POISON(block, kHeaderSize);
            block_size += iterator_size;
            header_set_size(iterator, block_size);
            // From here on `block` is the merged block. It equals `iterator`, so the final link
            // step is skipped and the block does not point at itself.
            block = iterator;
        }
    }

    BlockLink_t* after = header_read(iterator).pxNextFreeBlock;
    if (iterator == block)
        after = header_read(block).pxNextFreeBlock;
    // Merge upwards under the same adjacency test. pxEnd is excluded because absorbing it would
    // destroy the end of the list.
    if (after && (uint8_t*)block + block_size == (uint8_t*)after && after != pxEnd) {
        // Copied before the header is cleared, as its link and size are still needed below.
        const BlockLink_t absorbed = header_read(after);
        HEAP_UNPOISON(after, kHeaderSize);
        memset((void*)after, 0, kHeaderSize);
        HEAP_POISON(after, kHeaderSize);
        header_write(block, absorbed.pxNextFreeBlock, block_size + absorbed.xBlockSize);
    } else {
        header_set_next(block, after);
    }

    if (iterator != block)
        header_set_next(iterator, block);
}

/* The calling thread's account, or null. With no account at all (the usual case) it costs no
 * lookup. */
ThreadAllocations* caller_account() {
    // The depth test comes first: it keeps the maps' own allocations from looking into a map that
    // is being changed.
    if (memmgr_heap_thread_trace_depth || !memmgr_heap_thread_dict ||
        memmgr_heap_thread_dict->empty())
        return nullptr;
    // Null as long as no task exists; such allocations go unrecorded.
    RuvoThreadId id = xTaskGetCurrentTaskHandle();
    if (!id)
        return nullptr;
    auto account = memmgr_heap_thread_dict->find(id);
    return account != memmgr_heap_thread_dict->end() ? &account->second : nullptr;
}

void account_allocation(void* payload, size_t block_size) {
    ThreadAllocations* account = caller_account();
    if (!account)
        return;
    // Inserting may allocate a node or a larger table, which comes back through heap_alloc_locked
    // to this function. Without the raised depth it would recurse.
    memmgr_heap_thread_trace_depth++;
    (*account)[payload] = block_size;
    memmgr_heap_thread_trace_depth--;
}

// Looks in the account of the freeing thread. A block freed by another thread keeps its entry in
// the account of the thread that allocated it.
void account_release(void* payload) {
    ThreadAllocations* account = caller_account();
    if (!account)
        return;
    memmgr_heap_thread_trace_depth++;
    account->erase(payload);
    memmgr_heap_thread_trace_depth--;
}

/* Takes a block for `wanted_size` payload bytes; null when none fits. Scheduler suspended. */
void* heap_alloc_locked(size_t wanted_size) {
    if (!pxEnd)
        heap_init_locked();
    if (wanted_size == 0 || (wanted_size & xBlockAllocatedBit))
        return nullptr;

    // 20 bytes become 32, and with a 16-byte header a block of 48.
    size_t block_size = (wanted_size + kAlignment - 1) & ~(kAlignment - 1);
    if (block_size < wanted_size)
        return nullptr;
    block_size += kHeaderSize;
    // A quick refusal. Passing it does not promise a fit, because the free bytes may be spread
    // over several blocks.
    if (block_size < kHeaderSize || block_size > free_bytes())
        return nullptr;

    BlockLink_t* previous = &xStart;
    BlockLink_t* block = header_read(previous).pxNextFreeBlock;
    // `previous` trails one step behind, as a singly linked list can be unlinked only through the
    // predecessor.
    while (block != pxEnd && header_read(block).xBlockSize < block_size) {
        previous = block;
        block = header_read(block).pxNextFreeBlock;
    }
    if (block == pxEnd || !block)
        return nullptr;

    const BlockLink_t found = header_read(block);
    size_t taken = found.xBlockSize;
    // With 16-byte headers the limit is 32. A request for a block of 48 splits a free 128 and
    // leaves 80, but takes a free 80 whole, because the remaining 32 is not larger than the limit.
    if (found.xBlockSize - block_size > kMinimumBlockSize) {
        /* The remainder takes the block's place in the list: no other free block lies between
         * them, and it cannot touch the next one (free blocks are never adjacent). */
        BlockLink_t* remainder = (BlockLink_t*)((uint8_t*)block + block_size);
        configASSERT(((uintptr_t)remainder & (kAlignment - 1)) == 0);
        header_write(remainder, found.pxNextFreeBlock, found.xBlockSize - block_size);
        header_set_next(previous, remainder);
        taken = block_size;
    } else {
        header_set_next(previous, found.pxNextFreeBlock);
    }

    // Counts `taken`, not the request, so that the free of this block adds back exactly the same
    // amount.
    free_bytes_set(free_bytes() - taken);
    header_write(block, nullptr, taken | xBlockAllocatedBit);

    void* payload = (uint8_t*)block + kHeaderSize;
    // Opens the requested bytes, not the rounded size, so that an overrun into the padding is
    // reported too.
    HEAP_UNPOISON(payload, wanted_size);
    // Follows the list and counter updates because recording may allocate again, and that nested
    // call must find a consistent heap.
    account_allocation(payload, block_size);
    return payload;
}

void heap_free_locked(BlockLink_t* block) {
    const BlockLink_t header = header_read(block);
    // A block on the free list has the bit clear and an absorbed header is all zeros, so freeing
    // such a block again fails here.
    configASSERT((header.xBlockSize & xBlockAllocatedBit) && header.pxNextFreeBlock == nullptr);
    const size_t block_size = header.xBlockSize & ~xBlockAllocatedBit;
    configASSERT(block_size > kHeaderSize - 1);
    configASSERT(block_size - kHeaderSize < heap_region_size);
    // The flag has to go before linking: insert_free_block adds and compares the stored size as it
    // stands.
    header_set_size(block, block_size);

    free_bytes_set(free_bytes() + block_size);
    void* payload = (uint8_t*)block + kHeaderSize;
    // May free a map node through this same function. This block is not linked yet, so the nested
    // call cannot merge with it.
    account_release(payload);
    // Opens the padding as well, since the whole payload is cleared, not just the part once
    // requested.
    HEAP_UNPOISON(payload, block_size - kHeaderSize);
    memset(payload, 0, block_size - kHeaderSize);
    HEAP_POISON(payload, block_size - kHeaderSize);
    insert_free_block(block);
}

// Capacity of the payload, which can exceed the requested size through rounding or an unsplit
// remainder.
size_t block_usable_size(const void* payload) {
    const BlockLink_t header =
        header_read((const BlockLink_t*)((const uint8_t*)payload - kHeaderSize));
    return (header.xBlockSize & ~xBlockAllocatedBit) - kHeaderSize;
}

} // namespace

extern "C" void* __wrap_malloc(size_t size) {
    check_not_in_isr();
    void* payload;
    {
        // The guard ends before the crash paths and the zero fill. The block already belongs to
        // the caller, so clearing a large one does not hold up other tasks.
        SchedulerSuspended suspended;
        payload = heap_alloc_locked(size);
    }
    if (!payload) {
        // Sorts out the message for a failed request. Besides 0, a size whose block size wraps to
        // 0 counts as malloc(0): SIZE_MAX - 15 stays as it is in rounding, and 16 more gives 0.
        const size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
        if (size == 0 || rounded + kHeaderSize == 0)
            ruvo_crash("malloc(0)");
        ruvo_crash("out of memory");
    }
    memset(payload, 0, size);
    return payload;
}

extern "C" void __wrap_free(void* pointer) {
    // Checked before the null test, so even a free of null crashes inside an interrupt.
    check_not_in_isr();
    if (!pointer)
        return;
    if (!heap_contains(pointer)) {
        /* Host: memory the host C library handed out itself (realpath, getline, ...). */
        __real_free(pointer);
        return;
    }
    SchedulerSuspended suspended;
    heap_free_locked((BlockLink_t*)((uint8_t*)pointer - kHeaderSize));
}

// The zero fill comes from __wrap_malloc. A count or size of 0 gives a total of 0 and crashes
// there.
extern "C" void* __wrap_calloc(size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total))
        ruvo_crash("out of memory");
    return __wrap_malloc(total);
}

extern "C" void* __wrap_realloc(void* pointer, size_t size) {
    // Host memory stays host memory: its size is unknown here, and there is no header in front of
    // it to read.
    if (pointer && !heap_contains(pointer))
        return __real_realloc(pointer, size);
    if (size == 0) {
        __wrap_free(pointer);
        return nullptr;
    }
    // Moves the data even when shrinking, so the old and the new block exist side by side and the
    // heap needs room for both.
    void* fresh = __wrap_malloc(size);
    if (pointer) {
        size_t usable = block_usable_size(pointer);
        // The copy works with the capacity, not the size once requested, so it may read padding
        // that is still poisoned. Growing a block with 32 usable bytes to 100 copies 32; shrinking
        // it to 8 copies 8.
        HEAP_UNPOISON(pointer, usable);
        memcpy(fresh, pointer, usable < size ? usable : size);
        __wrap_free(pointer);
    }
    return fresh;
}

extern "C" char* __wrap_strdup(const char* text) {
    ruvo_check(text);
    const size_t length = strlen(text);
    char* copy = (char*)__wrap_malloc(length + 1);
    // The terminator is not copied; the zero-filled extra byte supplies it.
    memcpy(copy, text, length);
    return copy;
}

extern "C" char* __wrap_strndup(const char* text, size_t length) {
    ruvo_check(text);
    // Bounded by the given length, so the text needs no terminator within it. A shorter text gets
    // a correspondingly smaller block.
    length = strnlen(text, length);
    char* copy = (char*)__wrap_malloc(length + 1);
    memcpy(copy, text, length);
    return copy;
}

// The reentrancy structure plays no part, because all threads share this one heap.
extern "C" void* __wrap__malloc_r(struct _reent* reent, size_t size) {
    (void)reent;
    return __wrap_malloc(size);
}

extern "C" void __wrap__free_r(struct _reent* reent, void* pointer) {
    (void)reent;
    __wrap_free(pointer);
}

extern "C" void* __wrap__calloc_r(struct _reent* reent, size_t count, size_t size) {
    (void)reent;
    return __wrap_calloc(count, size);
}

extern "C" void* __wrap__realloc_r(struct _reent* reent, void* pointer, size_t size) {
    (void)reent;
    return __wrap_realloc(pointer, size);
}

// A kernel caller does not see null on exhaustion; the crash in __wrap_malloc comes first.
extern "C" void* pvPortMalloc(size_t size) {
    return __wrap_malloc(size);
}

extern "C" void vPortFree(void* pointer) {
    __wrap_free(pointer);
}

// A single atomic load without the guard, so it neither waits nor touches the scheduler.
extern "C" size_t memmgr_get_free_heap(void) {
    return free_bytes();
}

// Zero before the first allocation. Later it includes the headers and the end marker, so it stays
// above the free count even on an empty heap.
extern "C" size_t memmgr_get_total_heap(void) {
    return heap_region_size;
}

extern "C" size_t memmgr_get_minimum_free_heap(void) {
    return __atomic_load_n(&xMinimumEverFreeBytesRemaining, __ATOMIC_RELAXED);
}

extern "C" size_t xPortGetTotalHeapSize(void) {
    return memmgr_get_total_heap();
}

extern "C" size_t xPortGetFreeHeapSize(void) {
    return memmgr_get_free_heap();
}

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) {
    return memmgr_get_minimum_free_heap();
}

// Walks the whole list under the guard. With 16-byte headers, an answer of 128 means that a
// request of up to 112 bytes fits.
extern "C" size_t memmgr_heap_get_max_free_block(void) {
    SchedulerSuspended suspended;
    if (!pxEnd)
        return 0;
    size_t largest = 0;
    for (BlockLink_t* block = header_read(&xStart).pxNextFreeBlock; block && block != pxEnd;) {
        const BlockLink_t header = header_read(block);
        if (header.xBlockSize > largest)
            largest = header.xBlockSize;
        block = header.pxNextFreeBlock;
    }
    return largest;
}

namespace {

struct FreeBlockEntry {
    void* address;
    size_t size;
};

// Answers the full number of free blocks even when fewer entries fit, so a null array serves for
// counting and the caller must limit the result before reading entries.
size_t copy_free_blocks(FreeBlockEntry* entries, size_t capacity) {
    size_t count = 0;
    if (!pxEnd)
        return 0;
    for (BlockLink_t* block = header_read(&xStart).pxNextFreeBlock; block && block != pxEnd;) {
        const BlockLink_t header = header_read(block);
        if (entries && count < capacity)
            entries[count] = {block, header.xBlockSize};
        count++;
        block = header.pxNextFreeBlock;
    }
    return count;
}

void out_stdout(char c, void* context) {
    (void)context;
    ruvo_thread_stdout_write(&c, 1);
}

} // namespace

extern "C" void memmgr_heap_printf_free_blocks(void) {
    /* Printing allocates, so the list is copied first and the copy is printed. */
    size_t count;
    {
        SchedulerSuspended suspended;
        count = copy_free_blocks(nullptr, 0);
    }
    /* Our own allocation may split one more block off. */
    const size_t capacity = count + 2;
    FreeBlockEntry* entries = (FreeBlockEntry*)__wrap_malloc(capacity * sizeof(FreeBlockEntry));
    {
        SchedulerSuspended suspended;
        count = copy_free_blocks(entries, capacity);
    }
    // The guard was released between counting and copying, so other threads may have added free
    // blocks. Those beyond the capacity are left out.
    if (count > capacity)
        count = capacity;
    for (size_t i = 0; i < count; i++) {
        fctprintf_(
            out_stdout,
            nullptr,
            "A %p S %lu\r\n",
            entries[i].address,
            (unsigned long)entries[i].size
        );
    }
    __wrap_free(entries);
}

extern "C" void* memmgr_alloc_from_pool(size_t size) {
    /* This board has no secondary pool. */
    return __wrap_malloc(size);
}

// Pool requests are served by the ordinary heap, so there is no separate pool space to report.
extern "C" size_t memmgr_pool_get_free(void) {
    return 0;
}

extern "C" size_t memmgr_pool_get_max_block(void) {
    return 0;
}

extern "C" void memmgr_heap_enable_thread_trace(RuvoThreadId thread_id) {
    SchedulerSuspended suspended;
    // Tracing may be requested before the first allocation, and the dictionary exists only once
    // the heap does.
    if (!pxEnd)
        heap_init_locked();
    memmgr_heap_thread_trace_depth++;
    // Starts with an empty account, so blocks the thread already holds are not counted. A thread
    // that already has an account fails the check below.
    const bool added = memmgr_heap_thread_dict->try_emplace(thread_id).second;
    memmgr_heap_thread_trace_depth--;
    ruvo_check(added);
}

extern "C" void memmgr_heap_disable_thread_trace(RuvoThreadId thread_id) {
    SchedulerSuspended suspended;
    ruvo_check(memmgr_heap_thread_dict);
    memmgr_heap_thread_trace_depth++;
    // Erasing frees the account's nodes through heap_free_locked. The raised depth keeps those
    // frees from searching the dictionary while it changes. The thread's own blocks stay
    // allocated.
    const size_t removed = memmgr_heap_thread_dict->erase(thread_id);
    memmgr_heap_thread_trace_depth--;
    ruvo_check(removed == 1);
}

extern "C" size_t memmgr_heap_get_thread_memory(RuvoThreadId thread_id) {
    SchedulerSuspended suspended;
    if (!memmgr_heap_thread_dict)
        return MEMMGR_HEAP_NO_ACCOUNT;
    auto account = memmgr_heap_thread_dict->find(thread_id);
    if (account == memmgr_heap_thread_dict->end())
        return MEMMGR_HEAP_NO_ACCOUNT;
    size_t total = 0;
    for (const auto& [payload, size] : account->second) {
        if (!payload)
            continue;
        const BlockLink_t header = header_read((BlockLink_t*)((uint8_t*)payload - kHeaderSize));
        // Entries can outlive their blocks when another thread does the freeing. A header without
        // the allocated bit shows such a block, and it is not added.
        if ((header.xBlockSize & xBlockAllocatedBit) && header.pxNextFreeBlock == nullptr) {
            total += size;
        }
    }
    return total;
}

extern "C" void memmgr_host_set_region_size(size_t size_bytes) {
    SchedulerSuspended suspended;
    // Zero withdraws an earlier request and leaves the choice to the environment or the default.
    if (!pxEnd)
        heap_region_wanted = size_bytes;
}

extern "C" void memmgr_host_get_region(void** start, size_t* size_bytes) {
    // Either output may be null when the caller wants just the other.
    if (start)
        *start = heap_region;
    if (size_bytes)
        *size_bytes = heap_region_size;
}
