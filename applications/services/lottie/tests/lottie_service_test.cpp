/* The Lottie service on its thread over the storage service, on manual time, with a spy
 * callback that reads the frame from the generated square's column (x = frame). */

#include "lottie_service_i.h"

#include "lottie_square.h"
#include "storage_test_service.h"

#include <record.h>
#include <semaphore.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

using lottie_test::Square;

namespace {

// Drives the service through its public calls and looks into the task's own fields where no call
// would tell. One service, started before the tests, is shared through g_service; a Task couples a
// service task with a Spy and lives for one case. Requests go through run, then the test moves
// time with harness::advance and compares what the Spy recorded. The last test calls the frame
// arithmetic directly and needs no service.
LottieService* g_service = nullptr;

/* Runs `body` on a firmware thread without moving the tick unless the body waits on it. */
void run(const std::function<void()>& body) {
    // Lives on this stack and is only pointed to by the thread, so run has to see the thread stop
    // before it returns.
    struct Ctx {
        const std::function<void()>* body;
    } ctx{&body};
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "TestBody",
        16384,
        [](void* c) -> int32_t {
            // Output printed by the body goes to standard error, file descriptor 2.
            ruvo_thread_set_stdout_callback(
                [](const char* data, size_t size, void*) { (void)!write(2, data, size); }, nullptr
            );
            (*((Ctx*)c)->body)();
            return 0;
        },
        &ctx
    );
    ruvo_thread_start(thread);
    // The first three rounds only settle, so a body that finishes in them costs no tick; from the
    // fourth on, each round adds one tick so that timeouts and delays inside the body can end. The
    // bound of 20000 rounds turns a hung body into a failure instead of an endless test.
    for (int i = 0; i < 20000 && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++) {
        harness::settle();
        if (ruvo_thread_get_state(thread) != RuvoThreadStateStopped && i > 2)
            harness::advance(1);
    }
    ASSERT_EQ(ruvo_thread_get_state(thread), RuvoThreadStateStopped);
    ruvo_thread_free(thread);
    harness::settle();
}

// Storage comes first because sources are loaded from files. The record is what shows that the
// service is ready, so it is awaited for up to 1000 ticks before it is opened.
void start_service() {
    storage_test::service();
    RuvoThread* thread = ruvo_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
    ruvo_thread_start(thread);
    for (int i = 0; i < 1000 && !ruvo_record_exists(RECORD_LOTTIE); i++)
        harness::advance(1);
    run([] { g_service = (LottieService*)ruvo_record_open(RECORD_LOTTIE); });
}

// Written on the service's thread and read on the test's, hence the mutex around frames. width has
// to be set before a task plays, because the callback needs it to find the square in the buffer.
struct Spy {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, int>> frames; // tick, square column
    uint32_t width = 0;
    RuvoSemaphore* gate = nullptr;
    std::atomic<bool> block_next{false};

    static void callback(const void* buffer, void* context) {
        Spy* spy = (Spy*)context;
        auto found = lottie_test::find_square((const uint32_t*)buffer, spy->width, spy->width, 8);
        {
            std::lock_guard<std::mutex> guard(spy->mutex);
            spy->frames.push_back({ruvo_get_tick(), found.x});
        }
        // Reached after the mutex is released, so a test can still call get while the service is
        // blocked here. The exchange consumes the flag: one request blocks one callback, and later
        // ones pass.
        if (spy->block_next.exchange(false))
            ruvo_semaphore_acquire(spy->gate, RuvoWaitForever);
    }
    std::vector<std::pair<uint32_t, int>> get() {
        std::lock_guard<std::mutex> guard(mutex);
        return frames;
    }
};

// The service keeps the address of spy as callback context, so a Task must stay where it was
// built.
struct Task {
    LottieServiceTask* task = nullptr;
    Spy spy;
    uint32_t started = 0;
    Task() {
        run([&] {
            spy.gate = ruvo_semaphore_alloc(1, 0);
            task = lottie_service_task_alloc(g_service, Spy::callback, &spy);
        });
    }
    // The task goes first: once its free returns, no callback can touch the gate or the spy any
    // more.
    ~Task() {
        run([&] {
            lottie_service_task_free(task);
            ruvo_semaphore_free(spy.gate);
        });
    }
    // Sets the spy's width before the source, so a callback never searches with the width of an
    // earlier square.
    bool load(const Square& s) {
        spy.width = s.width;
        storage_test::put("/ext/square.json", lottie_test::square(s));
        bool ok = false;
        run([&] { ok = lottie_service_task_set_source(task, "/ext/square.json"); });
        return ok;
    }
    bool start() {
        bool ok = false;
        run([&] {
            ok = lottie_service_task_start(task);
            // Taken in the same body as the start, so the tick belongs to the moment playback
            // began and the first frame can be compared with it.
            started = ruvo_get_tick();
        });
        return ok;
    }
};

Square frames_at(uint32_t frames, double rate) {
    Square s;
    s.frames = frames;
    s.rate = rate;
    // Four columns more than frames, so the square's column can equal the frame number up to the
    // last one: 20 frames give a width of 24.
    s.width = frames + 4;
    return s;
}

TEST(LottieService, AOneFrameFileRendersOnceAndStartsNoTimer) {
    Task t;
    ASSERT_TRUE(t.load(frames_at(1, 10)));
    ASSERT_TRUE(t.start());
    // Long enough for five periods at 10 frames per second, yet the count has to stay at one.
    harness::advance(500);
    auto frames = t.spy.get();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, 0);
    EXPECT_EQ(frames[0].first, t.started);
}

TEST(LottieService, PlaybackFollowsTheWallClockAtThirtyFramesPerSecond) {
    Task t;
    ASSERT_TRUE(t.load(frames_at(60, 30)));
    ASSERT_TRUE(t.start());
    EXPECT_EQ(ruvo_event_loop_timer_get_interval(t.task->timer), 33u); // 1000 / 30, truncated
    // 665 ms hold 20 full periods of 33 ms, the last ending at 660; the 5 ms left over keep the
    // check away from a timer edge.
    harness::advance(33 * 20 + 5);
    auto frames = t.spy.get();
    ASSERT_EQ(frames.size(), 21u); // at once, then every 33 ms
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].first - t.started, 33u * i) << i;
        // The column follows elapsed time and not the number of callbacks: after 33 ms it is 0.99,
        // rounded to 1, and after 660 ms it is 19.8, rounded to 20. Frame 59 is not reached, so no
        // loop enters the formula.
        EXPECT_EQ(frames[i].second, (int)lroundf((float)(frames[i].first - t.started) * 30.0f / 1000.0f)) << i;
    }
}

TEST(LottieService, AStallSkipsFramesInsteadOfSlowingDown) {
    struct Case {
        uint32_t stall;
        int jump; // -1: only inside the range
    } cases[] = {{100, 3}, {5000, -1}};
    // Times count from the start: frames come at 0, 33, 66 and 99 ms, and the one at 132 ms,
    // column 4, blocks. After a stall of 100 ms the clock is at 233 ms, which is frame 6.99, so
    // column 7 and a jump of 3. The stall of 5000 ms runs past the end of the animation, so only
    // the range 0 to 59 is checked.
    for (const Case& c : cases) {
        Task t;
        ASSERT_TRUE(t.load(frames_at(60, 30)));
        ASSERT_TRUE(t.start());
        harness::advance(33 * 3 + 1);
        t.spy.block_next = true;
        harness::advance(33); // this callback blocks the service's thread
        // Includes the frame of the blocked callback, which is recorded before it waits. So index
        // before - 1 is the frame of the stall and index before the first one after it.
        const size_t before = t.spy.get().size();
        harness::advance(c.stall);
        EXPECT_EQ(t.spy.get().size(), before); // nothing while blocked
        run([&] { ruvo_semaphore_release(t.spy.gate); });
        harness::advance(1);
        auto frames = t.spy.get();
        ASSERT_GT(frames.size(), before) << c.stall;
        const int previous = frames[before - 1].second, next = frames[before].second;
        EXPECT_GE(next, 0);
        EXPECT_LE(next, 59);
        if (c.jump > 0) {
            EXPECT_EQ(next - previous, c.jump) << c.stall;
        }
    }
}

TEST(LottieService, RequestsBeforeASourceAndBadFilesAnswerFalse) {
    Task t;
    LottieServiceTaskInfo info = {};
    // Preset to the opposite of what is expected, so a body that never ran fails the test.
    bool info_ok = true, start_ok = true, bad_ok = true, info_after = true;
    run([&] {
        info_ok = lottie_service_task_get_info(t.task, &info);
        start_ok = lottie_service_task_start(t.task);
    });
    EXPECT_FALSE(info_ok);
    EXPECT_FALSE(start_ok);
    storage_test::put("/ext/bad.json", "{\"v\": broken");
    run([&] {
        bad_ok = lottie_service_task_set_source(t.task, "/ext/bad.json");
        info_after = lottie_service_task_get_info(t.task, &info);
        EXPECT_FALSE(lottie_service_task_set_source(t.task, "/ext/none.json"));
    });
    EXPECT_FALSE(bad_ok);
    EXPECT_FALSE(info_after);
    EXPECT_EQ(t.task->canvas_buf, nullptr);
    // A good source after a bad one works, and a bad one after a good one leaves no buffer.
    ASSERT_TRUE(t.load(frames_at(20, 10)));
    EXPECT_NE(t.task->canvas_buf, nullptr);
    run([&] { EXPECT_FALSE(lottie_service_task_set_source(t.task, "/ext/bad.json")); });
    EXPECT_EQ(t.task->canvas_buf, nullptr);
    // The task was never started and lost its source, so passing time must bring no callback.
    harness::advance(200);
    EXPECT_TRUE(t.spy.get().empty());
}

/* Sizes and rates that the file states are checked before they become a buffer or a timer:
 * refused ones answer false and leave no source, the rest play. */
TEST(LottieService, SizesAndRatesFromTheFileAreBounded) {
    struct Case {
        const char* from;
        const char* to;
        bool loads;
    } cases[] = {
        {"\"w\":24", "\"w\":-5", false},
        {"\"w\":24,\"h\":8", "\"w\":20000,\"h\":20000", false},
        {"\"w\":24", "\"w\":0", false},
        {"\"w\":24", "\"w\":161", false},
        {"\"h\":8", "\"h\":81", false},
        {"\"h\":8", "\"h\":-1", false},
        {"\"fr\":10.000000", "\"fr\":2000", false},
        {"\"fr\":10.000000", "\"fr\":1001", false},
        {"\"fr\":10.000000", "\"fr\":0.0001", false},
        {"\"fr\":10.000000", "\"fr\":-10", false},
        {"\"fr\":10.000000", "\"fr\":1000", true},
        {"\"w\":24,\"h\":8", "\"w\":160,\"h\":80", true},
        {"\"ip\":0,\"op\":20", "\"ip\":20,\"op\":0", false},
        {"\"ip\":0,\"op\":20", "\"ip\":0,\"op\":1e12", true},
    };
    // Each case edits one part of a generated file of 24 x 8 at 10 frames per second. The limits
    // are tried from both sides: 160 x 80 loads while 161 or 81 does not, and a rate of 1000 gives
    // a period of 1 ms while 1001 would fall below it. A rate of 0.0001 would need 10,000,000 ms,
    // far beyond the maximum of 60000.
    for (const Case& c : cases) {
        Task t;
        Square square = frames_at(20, 10);
        std::string text = lottie_test::square(square);
        const size_t at = text.find(c.from);
        // The replacement depends on the exact text the generator writes; without this check a
        // change there would leave the file unedited and the case would test nothing.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, strlen(c.from), c.to);
        storage_test::put("/ext/hostile.json", text);
        bool ok = !c.loads, started = !c.loads;
        LottieServiceTaskInfo info = {};
        run([&] {
            ok = lottie_service_task_set_source(t.task, "/ext/hostile.json");
            started = lottie_service_task_start(t.task) && lottie_service_task_get_info(t.task, &info);
        });
        EXPECT_EQ(ok, c.loads) << c.to;
        EXPECT_EQ(started, c.loads) << c.to;
        harness::advance(50);
        if (c.loads) {
            EXPECT_FALSE(t.spy.get().empty()) << c.to;
            EXPECT_LE(info.canvas_width, LOTTIE_SERVICE_WIDTH_MAX);
        } else {
            EXPECT_EQ(t.task->canvas_buf, nullptr) << c.to;
            EXPECT_TRUE(t.spy.get().empty()) << c.to;
        }
    }
}

TEST(LottieService, TheGeneratedWaveLoadsAtItsSizeAndRate) {
    storage_test::put(
        "/ext/wave.json",
        storage_test::host_read(std::string(ZOLT_ASSETS_DIR) + "/ext/apps_assets/lottie_player/wave.json")
    );
    Task t;
    LottieServiceTaskInfo info = {};
    bool ok = false, overridden = false;
    run([&] {
        ok = lottie_service_task_set_source(t.task, "/ext/wave.json") &&
             lottie_service_task_get_info(t.task, &info);
        overridden = lottie_service_task_override_slot(
            t.task, "{\"wave_offset\": {\"p\": {\"a\": 0, \"k\": [0, 3]}}}"
        );
    });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(overridden);
    EXPECT_EQ(info.canvas_width, 72);
    EXPECT_EQ(info.canvas_height, 16);
    // 72 x 16 pixels at 4 bytes each.
    EXPECT_EQ(info.canvas_buf_size, 4608u);
    EXPECT_FLOAT_EQ(t.task->fps, 30.0f);
}

// The loop is as long as the last frame's index, so 60 with a last frame of 59 lands on 1 and not
// on 0. Only a position beyond the last frame wraps; 59 itself is kept.
TEST(LottieServiceFrames, AdvanceLoopsBackAsOftenAsNeeded) {
    struct Case {
        float frame;
        uint32_t elapsed;
        float fps, max, expected;
    } cases[] = {
        {0, 33, 30, 59, 0.99f},
        {58, 100, 30, 59, 2},      // 61 -> once past the end
        {10, 10000, 30, 59, 310 - 59 * 5}, // a long stall: 310 -> 15
        {0, 2000, 30, 59, 1},      // 60 -> 1
        {0, 5000, 10, 0, 0},       // one frame stays at 0
        {59, 0, 30, 59, 59},       // the last frame itself stays
    };
    for (const Case& c : cases) {
        const float got = lottie_service_advance_frame(c.frame, c.elapsed, c.fps, c.max);
        EXPECT_NEAR(got, c.expected, 1e-3) << c.frame << " + " << c.elapsed;
        EXPECT_GE(got, 0);
        EXPECT_LE(got, c.max > 0 ? c.max : 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The service's threads are already running when tests execute, and this style runs a death
    // test in a freshly started process instead of a bare fork of a threaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start_service();
    const int result = RUN_ALL_TESTS();
    harness::reap_finished_threads();
    return result;
}
