/*
 * Checks animations and timers on a hand-driven clock: a test moves tick, runs the timer handler
 * and compares what the callbacks recorded. The callbacks are plain functions or lambdas without
 * captures, so they report through file-level or static variables, which the fixtures or tests
 * reset before use. Animation paths are compared with a separate floating-point curve solver. The
 * remaining tests count callback runs around delays, repeats, pauses and deletion.
 */
#include "lv_test_env.h"

#include <cmath>
#include <vector>

namespace {

std::vector<int32_t> values;
int completed;
int started;

void record(void*, int32_t v) {
    values.push_back(v);
}

/* Cubic Bézier y for x on the 1024 scale, solved independently with Newton's method. */
double bezier_ref(double x, double x1, double y1, double x2, double y2) {
    auto B = [](double t, double p1, double p2) {
        double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    // Derivative of B with respect to t, the slope that each Newton step divides by.
    auto dB = [](double t, double p1, double p2) {
        double u = 1 - t;
        return 3 * u * u * p1 + 6 * u * t * (p2 - p1) + 3 * t * t * (1 - p2);
    };
    double t = x;
    for (int i = 0; i < 50; i++) {
        double d = dB(t, x1, x2);
        // A nearly flat curve would make the division below throw t far off, so the search stops
        // with the t it has.
        if (std::fabs(d) < 1e-9)
            break;
        t -= (B(t, x1, x2) - x) / d;
        t = std::min(1.0, std::max(0.0, t));
    }
    return B(t, y1, y2);
}

class AnimTest : public LvTest {
  protected:
    // The base SetUp starts LVGL and resets the clock; the records are cleared as well because
    // they outlive a single test.
    void SetUp() override {
        LvTest::SetUp();
        values.clear();
        completed = 0;
        started = 0;
    }
    /* starts a 0..1000 animation over 1000 ms and samples it every 100 ms */
    std::vector<int32_t> sample(lv_anim_path_cb_t path, lv_anim_t* base = nullptr) {
        lv_anim_t a;
        // A base carries over settings such as Bézier parameters; the callback, values, duration
        // and path are then set over it.
        if (base)
            a = *base;
        else
            lv_anim_init(&a);
        lv_anim_set_exec_cb(&a, record);
        lv_anim_set_values(&a, 0, 1000);
        lv_anim_set_duration(&a, 1000);
        lv_anim_set_path_cb(&a, path);
        lv_anim_start(&a);
        std::vector<int32_t> out;
        for (int i = 1; i <= 10; i++) {
            // One jump of 100 ms and one handler pass per sample, so the newest recorded value
            // belongs to exactly that time.
            tick += 100;
            lv_timer_handler();
            out.push_back(values.back());
        }
        return out;
    }
};

struct PathCase {
    const char* name;
    lv_anim_path_cb_t path;
    double x1, y1, x2, y2; /* the curve on a 0..1 scale */
};

// A tolerance of 4 in 1000 leaves room for integer arithmetic along the curve, but the last sample
// must be exactly 1000.
TEST_F(AnimTest, PathsMatchTheirCurvesAtSampleTimes) {
    const PathCase cases[] = {
        {"linear", lv_anim_path_linear, 1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3},
        {"ease_in", lv_anim_path_ease_in, 341 / 1024.0, 50 / 1024.0, 683 / 1024.0, 100 / 1024.0},
        {"ease_out", lv_anim_path_ease_out, 341 / 1024.0, 900 / 1024.0, 683 / 1024.0, 950 / 1024.0},
        {"ease_in_out",
         lv_anim_path_ease_in_out,
         341 / 1024.0,
         50 / 1024.0,
         683 / 1024.0,
         952 / 1024.0},
    };
    for (const PathCase& c : cases) {
        values.clear();
        std::vector<int32_t> got = sample(c.path);
        for (int i = 0; i < 10; i++) {
            double expect = 1000.0 * bezier_ref((i + 1) / 10.0, c.x1, c.y1, c.x2, c.y2);
            EXPECT_NEAR(got[i], expect, 4.0) << c.name << " at " << (i + 1) * 100 << " ms";
        }
        EXPECT_EQ(got.back(), 1000) << c.name;
    }
}

TEST_F(AnimTest, CustomBezierOnThe1024Scale) {
    lv_anim_t a;
    lv_anim_init(&a);
    // Divided by 1024 these are about 0.6, 0, 0.3 and 3, the values given to bezier_ref below.
    // With the second y at 3 the curve rises past its end value and comes back, so the peak
    // exceeds 1000 while the last sample equals it.
    lv_anim_set_bezier3_param(&a, 614, 0, 307, 3072); /* overshooting */
    std::vector<int32_t> got = sample(lv_anim_path_custom_bezier3, &a);
    int32_t peak = 0;
    for (int i = 0; i < 10; i++) {
        double expect = 1000.0 * bezier_ref((i + 1) / 10.0, 0.6, 0.0, 0.3, 3.0);
        EXPECT_NEAR(got[i], expect, 3.0) << "at " << (i + 1) * 100 << " ms";
        peak = std::max(peak, got[i]);
    }
    EXPECT_GT(peak, 1000);
    EXPECT_EQ(got.back(), 1000);
}

TEST_F(AnimTest, DelayReverseRepeatAndCallbacks) {
    /* the animation timer runs every 16 ms: align it, then step in whole periods */
    lv_timer_handler();
    auto periods = [this](int n) {
        for (int i = 0; i < n; i++) {
            tick += LV_DEF_REFR_PERIOD;
            lv_timer_handler();
        }
    };
    // Its address merely identifies the animation; record ignores it and the value is never read.
    int var;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &var);
    lv_anim_set_exec_cb(&a, record);
    lv_anim_set_values(&a, 0, 160);
    lv_anim_set_duration(&a, 160);
    // In periods of 16 ms the delay takes 3, the forward run 10 and the reverse run 20. The delay
    // applies once: 3 + 2 * (10 + 20) = 63 periods, the sum of the steps below.
    lv_anim_set_delay(&a, 48);
    lv_anim_set_reverse_duration(&a, 320);
    lv_anim_set_repeat_count(&a, 2);
    lv_anim_set_start_cb(&a, [](lv_anim_t*) { started++; });
    lv_anim_set_completed_cb(&a, [](lv_anim_t*) { completed++; });
    lv_anim_start(&a);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values.front(), 0); /* applied at once */
    // 32 ms have passed, still inside the 48 ms delay, so the start callback must not have run.
    periods(2);
    EXPECT_EQ(started, 0);
    periods(1 + 5); /* 80 ms into the forward run */
    EXPECT_EQ(started, 1);
    EXPECT_EQ(values.back(), 80);
    periods(5); /* forward run over */
    EXPECT_EQ(values.back(), 160);
    periods(10); /* half of the 320 ms reverse run */
    EXPECT_EQ(values.back(), 80);
    periods(10);
    EXPECT_EQ(values.back(), 0);
    EXPECT_EQ(completed, 0);
    periods(30); /* the second round, forward and back */
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(values.back(), 0);
    EXPECT_EQ(lv_anim_count_running(), 0);
}

TEST_F(AnimTest, InfiniteRepeatAndDelete) {
    static int deleted;
    deleted = 0;
    int var;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &var);
    lv_anim_set_exec_cb(&a, record);
    lv_anim_set_duration(&a, 50);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_set_deleted_cb(&a, [](lv_anim_t*) { deleted++; });
    lv_anim_start(&a);
    // Twenty times the 50 ms duration, and the animation still has to be running.
    advance(1000, 10);
    EXPECT_EQ(lv_anim_count_running(), 1);
    EXPECT_NE(lv_anim_get(&var, record), nullptr);
    // The variable and callback together select the animation. After the delete, the number of
    // recorded values must stay put while time goes on.
    EXPECT_TRUE(lv_anim_delete(&var, record));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(lv_anim_count_running(), 0);
    size_t n = values.size();
    advance(100, 10);
    EXPECT_EQ(values.size(), n);
}

TEST_F(AnimTest, CustomExecCallbackGetsTheAnimation) {
    static void* seen;
    static int32_t last;
    int token;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_user_data(&a, &token);
    lv_anim_set_custom_exec_cb(&a, [](lv_anim_t* an, int32_t v) {
        seen = lv_anim_get_user_data(an);
        last = v;
    });
    lv_anim_set_values(&a, 10, 20);
    lv_anim_set_duration(&a, 100);
    lv_anim_start(&a);
    // Runs to twice the duration, so the last value seen must be the end value 20.
    advance(200, 10);
    EXPECT_EQ(seen, (void*)&token);
    EXPECT_EQ(last, 20);
}

int timer_runs;
void count_timer(lv_timer_t*) {
    timer_runs++;
}

class TimerTest : public LvTest {
  protected:
    void SetUp() override {
        LvTest::SetUp();
        timer_runs = 0;
    }
};

// A timer runs once its full period has passed: not at 99 ms, but at 100. Time spent paused still
// counts as elapsed, so the timer is due right after resuming, and the next period starts from
// that run.
TEST_F(TimerTest, PeriodPauseResume) {
    lv_timer_t* t = lv_timer_create(count_timer, 100, nullptr);
    advance(99);
    EXPECT_EQ(timer_runs, 0);
    advance(1);
    EXPECT_EQ(timer_runs, 1);
    lv_timer_pause(t);
    advance(500, 10);
    EXPECT_EQ(timer_runs, 1);
    EXPECT_TRUE(lv_timer_get_paused(t));
    lv_timer_resume(t);
    lv_timer_handler(); /* overdue: runs at once */
    EXPECT_EQ(timer_runs, 2);
    advance(100, 10);
    EXPECT_EQ(timer_runs, 3);
    lv_timer_delete(t);
    advance(300, 10);
    EXPECT_EQ(timer_runs, 3);
}

// The clock stands still here. Each handler pass must run the timer once and return, not loop on a
// timer that is always due.
TEST_F(TimerTest, PeriodZeroRunsAtEveryPassOnce) {
    lv_timer_create(count_timer, 0, nullptr);
    lv_timer_handler();
    EXPECT_EQ(timer_runs, 1);
    lv_timer_handler();
    lv_timer_handler();
    EXPECT_EQ(timer_runs, 3);
}

TEST_F(TimerTest, RepeatCountThenAutoDeleteOrPause) {
    lv_timer_t* t = lv_timer_create(count_timer, 10, nullptr);
    lv_timer_set_repeat_count(t, 2);
    // Time for ten runs, but the count of 2 ends it. The timer is deleted by default at that
    // point, so t must not be used afterwards.
    advance(100, 10);
    EXPECT_EQ(timer_runs, 2);
    lv_timer_t* kept = lv_timer_create(count_timer, 10, nullptr);
    lv_timer_set_repeat_count(kept, 1);
    // Without auto delete a used-up timer is paused instead, so kept stays valid and can be given
    // a new count. -1 lifts the limit, and the two steps of 10 ms add two runs.
    lv_timer_set_auto_delete(kept, false);
    advance(50, 10);
    EXPECT_EQ(timer_runs, 3);
    EXPECT_TRUE(lv_timer_get_paused(kept));
    lv_timer_set_repeat_count(kept, -1);
    lv_timer_resume(kept);
    advance(20, 10);
    EXPECT_EQ(timer_runs, 5);
}

// The first timer removes itself while the handler is working through the timers. The second must
// still get its three runs in 30 ms.
TEST_F(TimerTest, CallbackMayDeleteItsTimer) {
    lv_timer_create(
        [](lv_timer_t* t) {
            timer_runs++;
            lv_timer_delete(t);
        },
        10,
        nullptr
    );
    lv_timer_create(count_timer, 10, nullptr);
    advance(30, 10);
    EXPECT_EQ(timer_runs, 1 + 3);
}

} // namespace
