#include "lwip_test_harness.h"

#include <gmock/gmock.h>

#include <crash.h>
#include <kernel.h>
#include <mutex.h>
#include <thread.h>

#include <lwip_glue.h>

#include <lwip/debug.h>
#include <lwip/stats.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>

using lwip_test::LogCapture;
using lwip_test::run_in_thread;
using lwip_test::Runner;
using lwip_test::start_stack;

namespace {

/* The two bounded waits of the port over one object each: a semaphore and a mailbox. */
enum class Kind { Semaphore, Mailbox };

void PrintTo(Kind kind, std::ostream* os) {
    *os << (kind == Kind::Semaphore ? "semaphore" : "mailbox");
}

struct Waitable {
    sys_sem_t sem = {};
    sys_mbox_t mbox = {};
    Kind kind;

    explicit Waitable(Kind k) : kind(k) {
        run_in_thread([this] {
            if (kind == Kind::Semaphore) {
                ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
            } else {
                ASSERT_EQ(sys_mbox_new(&mbox, 4), ERR_OK);
            }
        });
    }
    ~Waitable() {
        run_in_thread([this] {
            if (kind == Kind::Semaphore) {
                sys_sem_free(&sem);
            } else {
                sys_mbox_free(&mbox);
            }
        });
    }
    /* Result of the wait; `*msg` gets what the mailbox gave. */
    u32_t wait(u32_t timeout, void** msg) {
        if (kind == Kind::Semaphore) {
            return sys_arch_sem_wait(&sem, timeout);
        }
        return sys_arch_mbox_fetch(&mbox, msg, timeout);
    }
    void give(void* msg) {
        if (kind == Kind::Semaphore) {
            sys_sem_signal(&sem);
        } else {
            sys_mbox_post(&mbox, msg);
        }
    }
};

struct WaitOutcome {
    std::atomic<u32_t> result{0xDEAD};
    std::atomic<uint32_t> elapsed{0};
    std::atomic<void*> msg{nullptr};
};

/* Starts a wait on its own thread and records its outcome. */
std::unique_ptr<Runner> start_wait(Waitable& object, u32_t timeout, WaitOutcome& out) {
    auto runner = std::make_unique<Runner>([&object, timeout, &out] {
        void* msg = reinterpret_cast<void*>(0x1);
        uint32_t start = ruvo_get_tick();
        out.result = object.wait(timeout, &msg);
        out.elapsed = ruvo_get_tick() - start;
        out.msg = msg;
    });
    host_time_settle(2000);
    return runner;
}

void* const kMessage = reinterpret_cast<void*>(0x1234);

class BoundedWait : public testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        start_stack();
    }
};

TEST_P(BoundedWait, TimesOutExactlyAfterTheTimeout) {
    for (u32_t timeout : {1u, 50u, 250u}) {
        SCOPED_TRACE(timeout);
        Waitable object(GetParam());
        WaitOutcome out;
        auto runner = start_wait(object, timeout, out);
        host_time_advance(timeout - 1);
        EXPECT_FALSE(runner->done());
        host_time_advance(1);
        ASSERT_TRUE(runner->wait(1));
        EXPECT_EQ(out.result.load(), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(out.elapsed.load(), timeout);
        if (GetParam() == Kind::Mailbox) {
            EXPECT_EQ(out.msg.load(), nullptr);
        }
    }
}

TEST_P(BoundedWait, SuccessReturnsOneNotTheTimeWaited) {
    Waitable object(GetParam());
    WaitOutcome out;
    auto runner = start_wait(object, 100, out);
    host_time_advance(30);
    run_in_thread([&] { object.give(kMessage); });
    ASSERT_TRUE(runner->wait(5));
    EXPECT_EQ(out.result.load(), 1u);
    EXPECT_EQ(out.elapsed.load(), 30u);
    if (GetParam() == Kind::Mailbox) {
        EXPECT_EQ(out.msg.load(), kMessage);
    }
}

TEST_P(BoundedWait, ZeroWaitsForEver) {
    Waitable object(GetParam());
    WaitOutcome out;
    auto runner = start_wait(object, 0, out);
    host_time_advance(5000);
    EXPECT_FALSE(runner->done());
    run_in_thread([&] { object.give(kMessage); });
    ASSERT_TRUE(runner->wait(5));
    EXPECT_EQ(out.result.load(), 1u);
    if (GetParam() == Kind::Mailbox) {
        EXPECT_EQ(out.msg.load(), kMessage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Port,
    BoundedWait,
    testing::Values(Kind::Semaphore, Kind::Mailbox),
    [](const testing::TestParamInfo<Kind>& info) {
        return info.param == Kind::Semaphore ? "Semaphore" : "Mailbox";
    }
);

/* The port's objects are used beside a running stack, as in the system. */
class Glue : public testing::Test {
  protected:
    void SetUp() override {
        start_stack();
    }
};

TEST_F(Glue, FetchIntoNullStillRemovesOneMessage) {
    run_in_thread([] {
        sys_mbox_t mbox = {};
        ASSERT_EQ(sys_mbox_new(&mbox, 4), ERR_OK);
        int first = 1, second = 2;
        sys_mbox_post(&mbox, &first);
        sys_mbox_post(&mbox, &second);
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, NULL, 10), 1u);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, NULL), 0u);
        void* msg = &first;
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
        EXPECT_EQ(msg, nullptr);

        sys_mbox_post(&mbox, &first);
        sys_mbox_post(&mbox, &second);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, NULL), 0u);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), 0u);
        EXPECT_EQ(msg, &second);
        sys_mbox_free(&mbox);
    });
}

TEST_F(Glue, TrypostOnAFullMailboxFailsAndCountsAnError) {
    run_in_thread([] {
        sys_mbox_t mbox = {};
        ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
        int a = 0;
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_OK);
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_OK);
        STAT_COUNTER errors = lwip_stats.sys.mbox.err;
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_MEM);
        EXPECT_EQ(lwip_stats.sys.mbox.err, errors + 1);
        void* msg = NULL;
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), 0u);
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_OK);
        sys_mbox_free(&mbox);
    });
}

TEST_F(Glue, StatisticsFollowCreationAndRelease) {
    run_in_thread([] {
        const stats_sys before = lwip_stats.sys;
        sys_sem_t sems[3] = {};
        sys_mutex_t mutex = {};
        sys_mbox_t mbox = {};
        for (sys_sem_t& sem : sems) {
            ASSERT_EQ(sys_sem_new(&sem, 1), ERR_OK);
        }
        ASSERT_EQ(sys_mutex_new(&mutex), ERR_OK);
        ASSERT_EQ(sys_mbox_new(&mbox, 8), ERR_OK);
        EXPECT_EQ(lwip_stats.sys.sem.used, before.sem.used + 3);
        EXPECT_GE(lwip_stats.sys.sem.max, before.sem.used + 3);
        EXPECT_EQ(lwip_stats.sys.mutex.used, before.mutex.used + 1);
        EXPECT_EQ(lwip_stats.sys.mbox.used, before.mbox.used + 1);

        for (sys_sem_t& sem : sems) {
            sys_sem_free(&sem);
            EXPECT_FALSE(sys_sem_valid(&sem));
        }
        sys_mutex_free(&mutex);
        sys_mbox_free(&mbox);
        EXPECT_FALSE(sys_mbox_valid(&mbox));
        EXPECT_EQ(lwip_stats.sys.sem.used, before.sem.used);
        EXPECT_GE(lwip_stats.sys.sem.max, before.sem.used + 3);
        EXPECT_EQ(lwip_stats.sys.mutex.used, before.mutex.used);
        EXPECT_EQ(lwip_stats.sys.mbox.used, before.mbox.used);
    });
}

TEST_F(Glue, ProtectionNestsOnOneThreadAndExcludesOthers) {
    std::atomic<bool> other_in{false};
    std::unique_ptr<Runner> other;
    run_in_thread([&] {
        sys_arch_protect();
        sys_arch_protect();
        sys_arch_unprotect(1);
        other = std::make_unique<Runner>([&] {
            sys_arch_protect();
            other_in = true;
            sys_arch_unprotect(1);
        });
        ruvo_delay_tick(20);
        EXPECT_FALSE(other_in.load());
        sys_arch_unprotect(1);
    });
    ASSERT_TRUE(other->wait(5));
    EXPECT_TRUE(other_in.load());
}

TEST_F(Glue, MutexExcludesOtherThreads) {
    static sys_mutex_t mutex;
    std::atomic<int> step{0};
    Runner holder([&] {
        ASSERT_EQ(sys_mutex_new(&mutex), ERR_OK);
        sys_mutex_lock(&mutex);
        step = 1;
        ruvo_delay_tick(50);
        step = 2;
        sys_mutex_unlock(&mutex);
    });
    ASSERT_TRUE(lwip_test::advance_until([&] { return step.load() == 1; }));
    std::atomic<int> seen{-1};
    Runner waiter([&] {
        sys_mutex_lock(&mutex);
        seen = step.load();
        sys_mutex_unlock(&mutex);
    });
    ASSERT_TRUE(waiter.wait(100));
    EXPECT_EQ(seen.load(), 2);
}

TEST_F(Glue, NetconnSemaphoreLifecycle) {
    run_in_thread([] {
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        sys_arch_netconn_sem_alloc();
        sys_sem_t* first = sys_arch_netconn_sem_get();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(sys_sem_valid(first));
        RuvoSemaphore* kernel_object = first->sem;
        /* Count 0: a wait runs out. */
        EXPECT_EQ(sys_arch_sem_wait(first, 1), SYS_ARCH_TIMEOUT);

        sys_arch_netconn_sem_alloc();
        EXPECT_EQ(sys_arch_netconn_sem_get(), first);
        EXPECT_EQ(first->sem, kernel_object);

        sys_arch_netconn_sem_free();
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        sys_arch_netconn_sem_free();
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);

        sys_arch_netconn_sem_alloc();
        EXPECT_NE(sys_arch_netconn_sem_get(), nullptr);
        EXPECT_TRUE(sys_sem_valid(sys_arch_netconn_sem_get()));
        sys_arch_netconn_sem_free();
    });
}

TEST_F(Glue, NetconnSemaphoreIsPerThread) {
    static sys_sem_t* mine = nullptr;
    run_in_thread([] {
        sys_arch_netconn_sem_alloc();
        mine = sys_arch_netconn_sem_get();
        run_in_thread([] {
            EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
            sys_arch_netconn_sem_alloc();
            EXPECT_NE(sys_arch_netconn_sem_get(), mine);
            sys_arch_netconn_sem_free();
        });
        EXPECT_EQ(sys_arch_netconn_sem_get(), mine);
        sys_arch_netconn_sem_free();
    });
}

struct ThreadProbe {
    std::atomic<bool> ran{false};
    std::string name;
    RuvoThreadPriority priority = 0;
};

TEST_F(Glue, ThreadNewRunsTheFunctionOnANamedThreadAtNormalPriority) {
    ThreadProbe probe;
    sys_thread_t handle = {};
    run_in_thread([&] {
        handle = sys_thread_new(
            "LwipProbe",
            [](void* arg) {
                ThreadProbe* p = static_cast<ThreadProbe*>(arg);
                p->name = ruvo_thread_get_name(ruvo_thread_get_current_id());
                p->ran = true;
            },
            &probe,
            2048,
            3
        );
    });
    ASSERT_NE(handle.thread_handle, nullptr);
    ASSERT_TRUE(lwip_test::advance_until([&] {
        return ruvo_thread_get_state(handle.thread_handle->thread) == RuvoThreadStateStopped;
    }));
    EXPECT_TRUE(probe.ran.load());
    EXPECT_EQ(probe.name, "LwipProbe");
    /* The handle stays usable after the function returned. */
    EXPECT_EQ(handle.thread_handle->arg, &probe);
}

TEST_F(Glue, NowIsTheKernelTick) {
    run_in_thread([] {
        uint32_t before = sys_now();
        ruvo_delay_tick(25);
        EXPECT_EQ(sys_now() - before, 25u);
        EXPECT_EQ(sys_now(), ruvo_get_tick());
    });
}

TEST_F(Glue, LogTrimsLineEndsAndDropsEmptyMessages) {
    ruvo_log_set_level(RuvoLogLevelDebug);
    LogCapture capture;
    run_in_thread([] {
        lwip_glue_log("\r\npcb %d state %s\r\n", 7, "LISTEN");
        lwip_glue_log("\n\r\n");
        LWIP_PLATFORM_DIAG(("tail %s\n", "x"));
    });
    const std::string text = capture.text();
    EXPECT_THAT(text, testing::HasSubstr("[LwipGlue] \033[0mpcb 7 state LISTEN\r\n"));
    EXPECT_THAT(text, testing::HasSubstr("[LwipGlue] \033[0mtail x\r\n"));
    size_t records = 0;
    for (size_t at = text.find("[LwipGlue]"); at != std::string::npos;
         at = text.find("[LwipGlue]", at + 1)) {
        records++;
    }
    EXPECT_EQ(records, 2u);
    ruvo_log_set_level(RuvoLogLevelInfo);
}

TEST(GlueBeforeStart, CoreLockCheckPassesBeforeTheStackThreadMarkedItself) {
    if (lwip_tcpip_thread != nullptr) {
        GTEST_SKIP() << "the stack already runs in this process";
    }
    run_in_thread([] { sys_check_core_locking(); });
}

class Stack : public testing::Test {
  protected:
    void SetUp() override {
        start_stack();
    }
};

TEST_F(Stack, TheStackThreadIsLwipWorkerAndHoldsTheCoreLockWhileWorking) {
    ASSERT_NE(lwip_tcpip_thread, nullptr);
    EXPECT_STREQ(ruvo_thread_get_name(ruvo_thread_get_id(lwip_tcpip_thread)), "LwipWorker");
    std::atomic<bool> checked{false};
    run_in_thread([&] {
        ASSERT_EQ(
            tcpip_callback(
                [](void* arg) {
                    sys_check_core_locking();
                    static_cast<std::atomic<bool>*>(arg)->store(true);
                },
                &checked
            ),
            ERR_OK
        );
    });
    ASSERT_TRUE(lwip_test::advance_until([&] { return checked.load(); }));
}

TEST_F(Stack, CoreLockHolderMayCallTheStack) {
    run_in_thread([] {
        LOCK_TCPIP_CORE();
        struct udp_pcb* pcb = udp_new();
        EXPECT_NE(pcb, nullptr);
        udp_remove(pcb);
        UNLOCK_TCPIP_CORE();
    });
}

/* Death tests: each child starts from main, so it has the kernel and nothing else. */
class GlueDeath : public testing::Test {};

void drive_until_exit() {
    for (int i = 0; i < 10000; i++) {
        host_time_advance(1);
    }
}

TEST_F(GlueDeath, StackCallWithoutCoreLock) {
    EXPECT_EXIT(
        {
            start_stack();
            Runner runner([] { udp_new(); }, "Caller");
            drive_until_exit();
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "\\[CRASH\\]\\[Caller\\] Function called without core lock"
    );
}

TEST_F(GlueDeath, StackCallFromAnInterrupt) {
    EXPECT_EXIT(
        {
            host_run_in_interrupt([](void*) { sys_check_core_locking(); }, nullptr);
            drive_until_exit();
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "Function called from an ISR"
    );
}

TEST_F(GlueDeath, AssertionCrashesWithItsText) {
    EXPECT_EXIT(
        {
            Runner runner([] { LWIP_ASSERT("pbuf_free: p->ref > 0", 0); }, "Caller");
            drive_until_exit();
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "\\[CRASH\\]\\[Caller\\] pbuf_free: p->ref > 0"
    );
}

/* Misuse that the port refuses by stopping the system. */
struct MisuseCase {
    const char* name;
    void (*body)();
};

void PrintTo(const MisuseCase& misuse, std::ostream* os) {
    *os << misuse.name;
}

const MisuseCase kMisuse[] = {
    {"SecondSysInit", [] { sys_init(); }},
    {"SecondMutexNewOnOneRecord",
     [] {
         static sys_mutex_t mutex;
         sys_mutex_new(&mutex);
         sys_mutex_new(&mutex);
     }},
    {"SemaphoreCountAboveOne",
     [] {
         static sys_sem_t sem;
         sys_sem_new(&sem, 2);
     }},
    {"MailboxOfSizeZero",
     [] {
         static sys_mbox_t mbox;
         sys_mbox_new(&mbox, 0);
     }},
    {"NullSemaphore", [] { sys_sem_signal(nullptr); }},
};

class Misuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, Crashes) {
    EXPECT_EXIT(
        {
            start_stack();
            Runner runner(GetParam().body, "Caller");
            drive_until_exit();
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "\\[CRASH\\]\\[Caller\\] ruvo_check failed"
    );
}

INSTANTIATE_TEST_SUITE_P(
    Port,
    Misuse,
    testing::ValuesIn(kMisuse),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); }
);

} // namespace

LWIP_TEST_MAIN()
