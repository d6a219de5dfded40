#pragma once

/* What the two radio PER test applications share: the settings list and the status label on the
 * back display, the laboratory image in front, the keys and the test's states. */

#include <debug_app.h>
#include <modules/image.h>
#include <modules/label.h>
#include <modules/var_item_list.h>

#include <event_loop_timer.h>

#include <atomic>

#include <stdint.h>

typedef enum : uint8_t {
    PerTestStateStop = 0,
    PerTestStateLoading = 1,
    PerTestStateRunning = 2,
    PerTestStateStoping = 3,
} PerTestState;

enum {
    PerTestCustomEventExit = 1,
    PerTestCustomEventStartTest = 2,
    PerTestCustomEventStopTest = 4,
};

/* The co-processor reports every second while a test runs; a test without a report this long
 * has lost it (the start waits as long for the test application). */
#define PER_TEST_REPORT_MS 5000

typedef struct PerTestApp PerTestApp;

typedef struct {
    const char* tag;
    const char* title;
    const char* start_failed; /* the error line of a failed start */
    /* Application thread, without the GUI lock. */
    bool (*start)(PerTestApp* app);
    void (*start_failed_cleanup)(PerTestApp* app);
    void (*stop)(PerTestApp* app);
    void (*exit)(PerTestApp* app);
    /* Under the GUI lock: the items of the list. */
    void (*add_items)(PerTestApp* app);
    /* Application thread, while a test runs: false once the co-processor stopped reporting. */
    bool (*reporting)(PerTestApp* app);
    /* Ends a test whose co-processor stopped reporting, so the next start begins afresh. */
    void (*lost)(PerTestApp* app);
} PerTestVariant;

struct PerTestApp {
    DebugApp base; /* event loop and gui */
    VarItemList* var_list;
    Label* label_status;
    std::atomic<bool> exit_on_back;
    Label* label; /* title */
    Widget* title_box;
    void* settings;
    std::atomic<uint8_t> test_state;
    Image* image_front;
    const PerTestVariant* variant;
    RuvoEventLoopTimer* watch; /* looks at the reports while a test runs */
};

/* Builds, runs the loop, tears down; the variant's exit runs before the widgets go. */
void per_test_app_run(PerTestApp* app, const PerTestVariant* variant, void* settings);

/* Rewrites the status label under the GUI lock (any thread but one holding it). */
void per_test_app_set_status(PerTestApp* app, const char* text);
