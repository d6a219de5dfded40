#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "freertos_host.h"
#include "task_runner.h"
#include "timers.h"

namespace {
std::mutex g_log_mx;
std::vector<std::string> g_log;

void log_fire(TimerHandle_t timer) {
    std::lock_guard<std::mutex> lk(g_log_mx);
    g_log.push_back(
        std::string(pcTimerGetName(timer)) + "@" + std::to_string(xTaskGetTickCount()) + " on " +
        pcTaskGetName(nullptr)
    );
}

std::vector<std::string> take_log() {
    std::lock_guard<std::mutex> lk(g_log_mx);
    return std::exchange(g_log, {});
}

struct Timer {
    StaticTimer_t buffer{};
    TimerHandle_t handle;
    Timer(const char* name, TickType_t period, bool periodic)
        : handle(xTimerCreateStatic(
              name, period, periodic ? pdTRUE : pdFALSE, nullptr, log_fire, &buffer
          )) {}
};
} // namespace

TEST(Timers, OneShotAndPeriodicFireOnTheTimerTask) {
    take_log();
    Timer once("once", 5, false), tick("tick", 3, true);
    TickType_t t0 = xTaskGetTickCount();
    xTimerStart(once.handle, 0);
    xTimerStart(tick.handle, 0);
    host_time_advance(10);
    xTimerStop(tick.handle, 0);
    host_time_advance(10);
    auto at = [&](const char* n, TickType_t dt) {
        return std::string(n) + "@" + std::to_string(t0 + dt) + " on TimersSrv";
    };
    EXPECT_EQ(
        take_log(),
        (std::vector<std::string>{at("tick", 3), at("once", 5), at("tick", 6), at("tick", 9)})
    );
    EXPECT_EQ(xTimerIsTimerActive(once.handle), pdFALSE);
    xTimerDelete(once.handle, 0);
    xTimerDelete(tick.handle, 0);
    host_time_settle(1000);
}

TEST(Timers, EqualExpiriesFireInStartOrder) {
    take_log();
    Timer c("c", 4, false), a("a", 4, false), b("b", 4, false);
    TickType_t t0 = xTaskGetTickCount();
    xTimerStart(c.handle, 0);
    xTimerStart(a.handle, 0);
    xTimerStart(b.handle, 0);
    host_time_advance(4);
    std::string when = "@" + std::to_string(t0 + 4) + " on TimersSrv";
    EXPECT_EQ(take_log(), (std::vector<std::string>{"c" + when, "a" + when, "b" + when}));
    for (auto* t : {&a, &b, &c})
        xTimerDelete(t->handle, 0);
    host_time_settle(1000);
}

TEST(Timers, ChangePeriodRestartsFromNow) {
    take_log();
    Timer t("t", 100, false);
    xTimerStart(t.handle, 0);
    host_time_advance(10);
    TickType_t t1 = xTaskGetTickCount();
    xTimerChangePeriod(t.handle, 7, 0);
    host_time_advance(7);
    EXPECT_EQ(
        take_log(), (std::vector<std::string>{"t@" + std::to_string(t1 + 7) + " on TimersSrv"})
    );
    EXPECT_EQ(xTimerGetPeriod(t.handle), 7u);
    xTimerDelete(t.handle, 0);
    host_time_settle(1000);
}

TEST(Timers, PendedCallRunsAfterEverythingQueuedBefore) {
    take_log();
    Timer t("t", 1000, false);
    std::vector<std::string> order;
    xTimerStart(t.handle, 0);
    xTimerDelete(t.handle, 0);
    xTimerPendFunctionCall(
        [](void* p, uint32_t v) {
            auto* o = static_cast<std::vector<std::string>*>(p);
            o->push_back(
                std::string("pended ") + std::to_string(v) + " on " + pcTaskGetName(nullptr)
            );
        },
        &order,
        7,
        portMAX_DELAY
    );
    host_time_settle(1000);
    EXPECT_EQ(order, (std::vector<std::string>{"pended 7 on TimersSrv"}));
    host_time_advance(1000);
    EXPECT_TRUE(take_log().empty()); /* deleted before it could fire */
}
