/*
 * Exercises the heap through the ordinary C allocation calls and reads the effect back through the
 * memmgr figures. The exact numbers follow from one rule: a block is the request plus a 16-byte
 * header, rounded up to 16. Since the tests share one heap, they compare figures before and after
 * or use holes too large to be left over from elsewhere, and free what they measured. Thread
 * accounts and the block listing need a RuvoThread and so start the kernel first; the death tests
 * expect exit status 70 and a message naming the cause.
 */
#include "memmgr.h"

#include "ruvo.h"
#include "kernel_test_start.h"
#include "thread.h"

#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include <functional>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <string>

// The linker's --wrap option gives this name to the C library's own malloc, while plain malloc in
// these tests reaches the heap under test.
extern "C" void* __real_malloc(size_t size);

/* Some tests hand the heap what the compiler knows to be wrong. */
#pragma GCC diagnostic ignored "-Wunused-result"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="

namespace {

/* Keeps the compiler from folding away an allocation whose block the test never touches. */
void* kept(void* pointer) {
    // The empty asm takes the pointer as input and claims to touch memory, so the compiler must
    // assume the block is used and cannot drop the malloc and free pair.
    asm volatile("" : : "g"(pointer) : "memory");
    return pointer;
}

void start_kernel() {
    kernel_test::start_kernel_once();
}

void run_in_thread(std::function<void()> body) {
    // Starting here lets each test run alone or in any order; after the first call in a process it
    // does nothing.
    start_kernel();
    kernel_test::run_in_thread(std::move(body), "HeapTest");
}

/* Block size taken by one allocation, seen in the free count. */
size_t block_size_of(size_t request) {
    // The difference in the free count covers the header and the rounding, not only the request;
    // after the free the count must be back exactly.
    const size_t before = memmgr_get_free_heap();
    void* p = kept(malloc(request));
    const size_t taken = before - memmgr_get_free_heap();
    free(p);
    EXPECT_EQ(memmgr_get_free_heap(), before);
    return taken;
}

} // namespace

/* Host header is two words (16 bytes) and blocks keep 16-byte alignment. */
TEST(Memmgr, BlockSizes) {
    // Whatever set-up a first allocation may trigger is over before any figure is compared.
    free(kept(malloc(1)));
    const struct {
        size_t request;
        size_t block;
    } rows[] = {{1, 32}, {8, 32}, {16, 32}, {17, 48}, {100, 128}, {4096, 4112}};
    // For example 17 + 16 = 33 rounds up to 48, 100 + 16 = 116 rounds up to 128, and 4096 + 16 =
    // 4112 is already a multiple of 16.
    for (const auto& row : rows)
        EXPECT_EQ(block_size_of(row.request), row.block) << row.request;
}

TEST(Memmgr, AlignmentAndRegionBelow4GiB) {
    void* start = nullptr;
    size_t size = 0;
    free(kept(malloc(1)));
    memmgr_host_get_region(&start, &size);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(memmgr_get_total_heap(), size);
    // The region may fall up to 64 bytes short of 32 MiB.
    EXPECT_GE(size, 32u * 1024 * 1024 - 64);
    // With the end below 4 GiB, every heap address fits in 32 bits.
    EXPECT_LT((uintptr_t)start + size, (uintptr_t)1 << 32);
    for (size_t request : {1, 3, 15, 33, 250, 1000}) {
        void* p = kept(malloc(request));
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        EXPECT_GE((uint8_t*)p, (uint8_t*)start);
        EXPECT_LT((uint8_t*)p, (uint8_t*)start + size);
        free(p);
    }
}

TEST(Memmgr, ZeroFillAfterReuse) {
    uint8_t* first = (uint8_t*)malloc(200);
    // Dirty bytes make the zero check below meaningful: the zeros must come from the allocator.
    // The address comparison then shows that the dirtied block is the one handed out again.
    memset(first, 0xAA, 200);
    free(first);
    uint8_t* again = (uint8_t*)malloc(200);
    EXPECT_EQ(again, first) << "first fit takes the same block again";
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(again[i], 0) << i;
    free(again);

    uint8_t* zeroed = (uint8_t*)calloc(10, 20);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(zeroed[i], 0) << i;
    free(zeroed);
}

/* Holes far larger than any the other tests leave: 200, 400 and 300 KiB between live blocks. */
TEST(Memmgr, FirstFitTakesTheLowestHoleThatFitsAndKeepsTheRemainderInPlace) {
    constexpr size_t kKiB = 1024;
    free(kept(malloc(1)));
    const size_t free_before = memmgr_get_free_heap();
    uint8_t* a = (uint8_t*)kept(malloc(200 * kKiB));
    // The small fences stay allocated, so the three large blocks cannot merge into one hole when
    // they are freed.
    void* fence_a = kept(malloc(16));
    uint8_t* b = (uint8_t*)kept(malloc(400 * kKiB));
    void* fence_b = kept(malloc(16));
    uint8_t* c = (uint8_t*)kept(malloc(300 * kKiB));
    void* fence_c = kept(malloc(16));
    // The first 200 KiB of each block are dirtied; x, y and w later land on such bytes, which
    // gives the zero check at the end its force.
    for (uint8_t* block : {a, b, c})
        memset(block, 0xAA, 200 * kKiB);
    free(a);
    free(b);
    free(c);

    /* not the best fit (the 300 KiB hole): the first one large enough */
    uint8_t* x = (uint8_t*)kept(malloc(250 * kKiB));
    // 250 KiB does not fit the 200 KiB hole at a, so the 400 KiB hole at b is the first that does,
    // although c's 300 KiB would leave less over.
    EXPECT_EQ(x, b);
    uint8_t* y = (uint8_t*)kept(malloc(100 * kKiB));
    EXPECT_EQ(y, a);
    /* a's rest (100 KiB) is too small; b's rest (150 KiB) lies right behind x */
    uint8_t* z = (uint8_t*)kept(malloc(120 * kKiB));
    // 250 KiB is a multiple of 16, so there is no padding: z's 16-byte header directly follows x's
    // data, and z's own data comes after it.
    EXPECT_EQ(z, x + 250 * kKiB + 16);
    /* a's rest is still the lowest hole */
    uint8_t* w = (uint8_t*)kept(malloc(90 * kKiB));
    EXPECT_EQ(w, y + 100 * kKiB + 16);
    for (const auto& [block, size] : {std::pair{x, 250 * kKiB}, {y, 100 * kKiB}, {z, 120 * kKiB},
                                      {w, 90 * kKiB}}) {
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(block[i], 0) << i;
    }

    for (void* p : {(void*)x, (void*)y, (void*)z, (void*)w, fence_a, fence_b, fence_c})
        free(p);
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

TEST(Memmgr, FreeingMergesNeighbours) {
    free(kept(malloc(1)));
    const size_t free_before = memmgr_get_free_heap();
    const size_t largest_before = memmgr_heap_get_max_free_block();
    void* a = kept(malloc(1000));
    void* b = kept(malloc(1000));
    void* c = kept(malloc(1000));
    // With the three side by side, this order tries each case: b has live neighbours, a merges
    // with the free block behind it, and c with the free block in front.
    free(b);
    free(a);
    free(c);
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    // The free count alone would also match with the memory left in pieces; only the largest block
    // shows that the pieces were joined.
    EXPECT_EQ(memmgr_heap_get_max_free_block(), largest_before);
    // Three requests of 1000 with their headers take at least 3 * 1016 bytes, so the low-water
    // mark must lie that far down or further.
    EXPECT_LE(memmgr_get_minimum_free_heap(), free_before - 3 * 1016);
}

TEST(Memmgr, Realloc) {
    /* 10 bytes live in a block with 16 usable bytes */
    uint8_t* small = (uint8_t*)malloc(10);
    for (int i = 0; i < 10; i++)
        small[i] = (uint8_t)(i + 1);
    uint8_t* grown = (uint8_t*)realloc(small, 100);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(grown[i], i + 1);
    // The check starts at 16 because bytes 10 to 15 belong to the old block's usable space; zeros
    // are demanded only beyond it.
    for (int i = 16; i < 100; i++)
        EXPECT_EQ(grown[i], 0) << i;

    for (int i = 0; i < 100; i++)
        grown[i] = (uint8_t)i;
    uint8_t* shrunk = (uint8_t*)realloc(grown, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(shrunk[i], i);

    // Size 0 answers null here, whereas malloc(0) ends the process (see CrashMessages).
    EXPECT_EQ(realloc(shrunk, 0), nullptr);

    uint8_t* fresh = (uint8_t*)realloc(nullptr, 24);
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(fresh[i], 0);
    free(fresh);
}

TEST(Memmgr, StrdupCopiesWithTerminator) {
    char* copy = strdup("zolt");
    EXPECT_STREQ(copy, "zolt");
    // The source goes on after the fourth byte, so the terminator has to be added and cannot come
    // from the source.
    char* part = strndup("zoltbar", 4);
    EXPECT_STREQ(part, "zolt");
    free(copy);
    free(part);
}

TEST(Memmgr, HostLibraryMemoryIsPassedOn) {
    /* memory the host C library handed out itself goes back to it */
    void* host = kept(__real_malloc(32));
    // This free is the tested heap's, which has to recognise that the pointer is not one of its
    // own blocks.
    free(host);
}

TEST(Memmgr, ThreadAccounts) {
    run_in_thread([] {
        RuvoThreadId self = ruvo_thread_get_current_id();
        // No account and an account holding 0 bytes are different answers; the second appears only
        // once tracing is enabled.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_HEAP_NO_ACCOUNT);
        memmgr_heap_enable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        void* p = kept(malloc(100));
        // Accounts count whole blocks: 100 bytes take 128, and the 1-byte request below adds 32 to
        // make 160.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 128u);
        void* q = kept(malloc(1));
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 160u);
        free(p);
        free(q);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        memmgr_heap_disable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_HEAP_NO_ACCOUNT);
    });
}

TEST(Memmgr, ThreadAccountCountsOnlyLiveBlocksFreedElsewhere) {
    void* kept_block = nullptr;
    RuvoThreadId id = nullptr;
    run_in_thread([&] {
        id = ruvo_thread_get_current_id();
        memmgr_heap_enable_thread_trace(id);
        kept_block = kept(malloc(40));
        EXPECT_EQ(memmgr_heap_get_thread_memory(id), 64u);
    });
    /* freed by another thread: the entry stays, but the block no longer counts */
    free(kept_block);
    // The account outlasts its thread, which run_in_thread has already freed: the id still finds
    // it and answers 0, not MEMMGR_HEAP_NO_ACCOUNT, until tracing is disabled.
    EXPECT_EQ(memmgr_heap_get_thread_memory(id), 0u);
    memmgr_heap_disable_thread_trace(id);
}

namespace {

void collect(const char* data, size_t size, void* context) {
    ((std::string*)context)->append(data, size);
}

} // namespace

TEST(Memmgr, FreeBlockListing) {
    std::string out;
    size_t free_at_listing = 0;
    void* a = kept(malloc(64));
    void* hole = kept(malloc(64));
    void* b = kept(malloc(64));
    // Freeing the middle block leaves a hole between two live ones.
    free(hole);
    run_in_thread([&] {
        ruvo_thread_set_stdout_callback(collect, &out);
        memmgr_heap_printf_free_blocks();
        // Read right after the listing on the same thread. The two are still separate moments, so
        // the sums are compared below with 4096 bytes of tolerance.
        free_at_listing = memmgr_get_free_heap();
    });
    free(a);
    free(b);
    void* start = nullptr;
    size_t size = 0;
    memmgr_host_get_region(&start, &size);

    const std::regex line("A ([0-9A-F]{16}) S ([0-9]+)\r\n");
    size_t lines = 0;
    size_t total = 0;
    uintptr_t previous_end = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        const uintptr_t address = std::stoull((*it)[1], nullptr, 16);
        const size_t block = std::stoul((*it)[2]);
        lines++;
        total += block;
        /* address order, never two adjacent free blocks, all inside the region */
        EXPECT_GT(address, previous_end) << out;
        EXPECT_GE(address, (uintptr_t)start);
        EXPECT_LE(address + block, (uintptr_t)start + size);
        EXPECT_EQ(address % 16, 0u);
        // A free block starting exactly at this end would be an unmerged neighbour, which is why
        // the address check above is strictly greater.
        previous_end = address + block;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_NEAR((double)total, (double)free_at_listing, 4096.0) << out;
    // Once the well-formed lines are taken out nothing may remain, so any stray text in the
    // listing fails the test.
    EXPECT_EQ(std::regex_replace(out, line, ""), "");
}

TEST(Memmgr, KernelFiguresMatch) {
    EXPECT_EQ(xPortGetFreeHeapSize(), memmgr_get_free_heap());
    EXPECT_EQ(xPortGetTotalHeapSize(), memmgr_get_total_heap());
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), memmgr_get_minimum_free_heap());
    EXPECT_EQ(memmgr_pool_get_free(), 0u);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
    // The pool reports no space of its own, yet an allocation from it must still succeed.
    void* pool = kept(memmgr_alloc_from_pool(10));
    EXPECT_NE(pool, nullptr);
}

class MemmgrDeath : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(MemmgrDeath, CrashMessages) {
    const auto crashes = testing::ExitedWithCode(70);
    // Volatile sizes keep the compiler from evaluating these calls at build time.
    volatile size_t zero = 0;
    EXPECT_EXIT(kept(malloc(zero)), crashes, "malloc\\(0\\)");
    EXPECT_EXIT(kept(malloc((size_t)64 * 1024 * 1024)), crashes, "out of memory");
    volatile size_t all = SIZE_MAX;
    EXPECT_EXIT(kept(malloc(all)), crashes, "out of memory");
    // Adding the 16-byte header to SIZE_MAX - 8 wraps round to 7, so this size could pass for a
    // tiny one; either message is accepted, but no block may come back.
    EXPECT_EXIT(kept(malloc(all - 8)), crashes, "malloc\\(0\\)|out of memory");
    /* count times size beyond the word must not reach the allocator wrapped */
    volatile size_t half = SIZE_MAX / 2 + 2;
    // SIZE_MAX / 2 + 2 doubled wraps round to 2, which would look like a small valid request.
    EXPECT_EXIT(kept(calloc(half, 2)), crashes, "out of memory");
}

TEST_F(MemmgrDeath, DoubleFree) {
    EXPECT_EXIT(
        {
            void* p = kept(malloc(32));
            free(p);
            free(kept(p));
        },
        testing::ExitedWithCode(70),
        "FreeRTOS Assert"
    );
}

TEST_F(MemmgrDeath, PointerIntoTheMiddleOfABlock) {
    // p + 32 is still 16-byte aligned and inside the region, so checking alignment and range alone
    // would not reject it.
    EXPECT_EXIT(
        {
            uint8_t* p = (uint8_t*)kept(malloc(64));
            free(kept(p + 32));
        },
        testing::ExitedWithCode(70),
        "FreeRTOS Assert"
    );
}

TEST_F(MemmgrDeath, AllocationFromInterrupt) {
    // The child process has to bring up its own kernel before it can enter an interrupt.
    EXPECT_EXIT(
        {
            start_kernel();
            host_run_in_interrupt([](void*) { free(kept(malloc(8))); }, nullptr);
        },
        testing::ExitedWithCode(70),
        "memmgt in ISR"
    );
}

TEST_F(MemmgrDeath, SecondAccountForAThread) {
    // No thread stands behind these ids; the account is keyed by the value alone. A second enable
    // for one id crashes, and so does disabling an id that was never enabled.
    EXPECT_EXIT(
        {
            RuvoThreadId id = (RuvoThreadId)0x1234;
            memmgr_heap_enable_thread_trace(id);
            memmgr_heap_enable_thread_trace(id);
        },
        testing::ExitedWithCode(70),
        "ruvo_check failed"
    );
    EXPECT_EXIT(
        memmgr_heap_disable_thread_trace((RuvoThreadId)0x5678),
        testing::ExitedWithCode(70),
        "ruvo_check failed"
    );
}
