#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "freertos_host.h"

namespace {
using Clock = std::chrono::steady_clock;

/* A model that never rests while `on`: an interrupt source that fires for good. */
std::atomic<bool> g_endless_on{false};
bool endless_busy(void*) {
    return g_endless_on.load();
}

/* A transfer with a start and an end in real time: a frame on a wire. */
std::atomic<int64_t> g_transfer_from{0}, g_transfer_until{0};
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}
bool transfer_busy(void*) {
    const int64_t t = now_us();
    return t >= g_transfer_from.load() && t < g_transfer_until.load();
}
} // namespace

/* A model that keeps a settle waiting its whole bound is left behind from then on; a transfer
 * that merely began shortly before is not, and the next settle waits for its end. */
TEST(Settle, AModelBusyForGoodIsLeftButATransferJustBegunIsWaitedFor) {
    host_time_add_busy(endless_busy, nullptr);
    host_time_add_busy(transfer_busy, nullptr);
    g_endless_on = true;
    const int64_t bound_us = (int64_t)host_time_models_busy_bound_ms() * 1000;
    const int64_t start = now_us();
    g_transfer_from = start + bound_us * 6 / 10;
    g_transfer_until = start + bound_us * 16 / 10;
    const uint32_t wait_ms = 20 * host_time_models_busy_bound_ms();

    EXPECT_TRUE(host_time_settle(wait_ms));
    const int64_t first = now_us();
    ASSERT_LT(first, g_transfer_until.load()) << "the first settle outlasted the transfer";
    /* The endless model is not waited for again: the second settle ends with the transfer. */
    EXPECT_TRUE(host_time_settle(wait_ms));
    EXPECT_GE(now_us(), g_transfer_until.load());
    EXPECT_LT(now_us() - start, bound_us * 8);

    /* Once found idle, the endless model is waited for again. */
    g_endless_on = false;
    EXPECT_TRUE(host_time_settle(wait_ms));
    g_endless_on = true;
    const int64_t again = now_us();
    EXPECT_TRUE(host_time_settle(wait_ms));
    EXPECT_GE(now_us() - again, bound_us * 8 / 10);
    g_endless_on = false;
}
