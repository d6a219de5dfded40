/*
 * Runs small applications and start hooks that write what happens to them into one shared trace
 * for the tests to read. All but the gated application go through run_app, which shows a label if
 * there is a GUI, runs an event loop until Back or a signal stops it, and then takes everything
 * down. The gated application and the hooks block on semaphores instead, so gates_init must come
 * before they run.
 */
#include "test_apps.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include <desktop.h>
#include <gui.h>
#include <widget.h>
#include <lvgl.h>

#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/thread.h"

namespace test_apps {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_trace;
RuvoSemaphore* g_hooks_gate = nullptr;
RuvoSemaphore* g_app_gate = nullptr;
std::atomic<uint32_t> g_hooks_running{0};
std::atomic<uint32_t> g_hooks_most{0};
// Appids that started without a desktop. One that has not started is absent too, so
// desktop_existed_at_start gives true for it.
std::vector<std::string> g_started_before_desktop; /* under g_mutex */

} // namespace

std::vector<std::string> trace_take() {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::vector<std::string> out;
    // The swap empties the trace, so the next take holds only later entries.
    out.swap(g_trace);
    return out;
}

std::vector<std::string> trace_get() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_trace;
}

void trace_add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_trace.push_back(entry);
}

void gates_init() {
    if (!g_hooks_gate) {
        // The hooks' gate can hold three tokens, one for each hook. Both gates start empty, so
        // whoever waits is held until a test releases it.
        g_hooks_gate = ruvo_semaphore_alloc(3, 0);
        g_app_gate = ruvo_semaphore_alloc(1, 0);
    }
}

RuvoSemaphore* hooks_gate() {
    return g_hooks_gate;
}

RuvoSemaphore* app_gate() {
    return g_app_gate;
}

uint32_t hooks_most_at_once() {
    return g_hooks_most.load();
}

bool desktop_existed_at_start(const std::string& appid) {
    std::lock_guard<std::mutex> guard(g_mutex);
    for (const std::string& id : g_started_before_desktop)
        if (id == appid)
            return false;
    return true;
}

std::string label_text(const char* appid, const char* args) {
    // "custom" with "a b" gives "custom a b"; with null args it gives just "custom".
    return std::string(appid) + (args ? std::string(" ") + args : "");
}

namespace {

const char* current_appid() {
    return ruvo_thread_get_appid(ruvo_thread_get_current_id());
}

struct App {
    RuvoEventLoop* loop = nullptr;
    RuvoMessageQueue* input = nullptr; /* Short Back from the GUI */
    Gui* gui = nullptr;
    lv_obj_t* label = nullptr;
    const char* args = nullptr;
    bool ends_on_back = false;
};

bool app_input_callback(const InputEvent* event, void* context) {
    App* app = (App*)context;
    // Only a short Back is taken, and only where the application ends on it; anything else returns
    // false. The put does not wait, so a full queue cannot hold up the caller.
    if (app->ends_on_back && event->key == InputKeyBack && event->type == InputTypeShort) {
        ruvo_message_queue_put(app->input, event, 0);
        return true;
    }
    return false;
}

void app_input_ready(void* object, void* context) {
    App* app = (App*)context;
    InputEvent event;
    ruvo_message_queue_get((RuvoMessageQueue*)object, &event, 0);
    // This runs inside the application's own loop, so current_appid() names the application.
    trace_add(std::string("back ") + current_appid());
    ruvo_event_loop_stop(app->loop);
}

void app_show(App* app, const char* appid) {
    if (!ruvo_record_exists(RECORD_GUI))
        return;
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    // LVGL is not thread-safe, so the label is made, and later deleted, under the GUI lock.
    gui_lock(app->gui);
    app->label = lv_label_create(&gui_layer_get_root_widget(layer, GuiDisplayIdFront)->base);
    lv_label_set_text(app->label, label_text(appid, app->args).c_str());
    lv_obj_set_style_text_font(app->label, lv_theme_get_font_normal(app->label), LV_PART_MAIN);
    lv_obj_set_style_text_color(app->label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    lv_obj_center(app->label);
    gui_unlock(app->gui);
    gui_layer_add_input_callback(layer, app_input_callback, app);
}

void app_hide(App* app) {
    if (!app->gui)
        return;
    // The callback goes first, as its context is the App on the stack of run_app.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), app_input_callback);
    gui_lock(app->gui);
    lv_obj_delete(app->label);
    gui_unlock(app->gui);
    ruvo_record_close(RECORD_GUI);
}

/* Label, loop until Exit (or Short Back where asked), label gone. */
int32_t run_app(void* context, bool ends_on_back, RuvoThreadSignalCallback signal_callback) {
    const char* appid = current_appid();
    App app;
    app.args = (const char*)context;
    app.ends_on_back = ends_on_back;
    trace_add(
        std::string("start ") + appid +
        " thread=" + ruvo_thread_get_name(ruvo_thread_get_current_id()) + " id=" + appid +
        " args=" + (app.args ? app.args : "none")
    );
    if (!ruvo_record_exists(RECORD_DESKTOP)) {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_started_before_desktop.push_back(appid);
    }
    app.loop = ruvo_event_loop_alloc();
    app.input = ruvo_message_queue_alloc(2, sizeof(InputEvent));
    ruvo_event_loop_subscribe_message_queue(
        app.loop, app.input, RuvoEventLoopEventIn, app_input_ready, &app
    );
    // The loop is the callback's context, so it must exist by now. Without a callback, a
    // loader_stop is retried for 5000 ms and then fails if the application still runs.
    if (signal_callback)
        ruvo_thread_set_signal_callback(ruvo_thread_get_current(), signal_callback, app.loop);
    app_show(&app, appid);
    ruvo_event_loop_run(app.loop);
    app_hide(&app);
    // Taken away before the loop is freed, or a late signal would reach a loop that is gone.
    if (signal_callback)
        ruvo_thread_set_signal_callback(ruvo_thread_get_current(), NULL, NULL);
    ruvo_event_loop_unsubscribe(app.loop, app.input);
    ruvo_message_queue_free(app.input);
    ruvo_event_loop_free(app.loop);
    trace_add(std::string("end ") + appid);
    return 0;
}

/* Notes every signal; Exit stops the loop, AboutToExit is accepted. */
bool recording_signal_callback(uint32_t signal, void* arg, void* context) {
    // Other signals are noted but change nothing: 100 with an argument is traced as "signal 100
    // arg on", the thread's name and "false".
    bool answer = signal == RuvoSignalExit || signal == RuvoSignalAboutToExit;
    trace_add(
        "signal " + std::to_string(signal) + (arg ? " arg" : "") + " on " +
        ruvo_thread_get_name(ruvo_thread_get_current_id()) + (answer ? " true" : " false")
    );
    if (signal == RuvoSignalExit)
        ruvo_event_loop_stop((RuvoEventLoop*)context);
    return answer;
}

/* Declines Exit; the custom signal 100 ends it. */
bool stubborn_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    trace_add("signal " + std::to_string(signal) + " to the stubborn one");
    if (signal == RuvoSignalCustom) {
        ruvo_event_loop_stop((RuvoEventLoop*)context);
        return true;
    }
    // The callback stays in place while it declines, so loader_stop fails at once instead of
    // retrying.
    return false;
}

} // namespace

} // namespace test_apps

using namespace test_apps;

extern "C" {

int32_t test_plain_app(void* context) {
    return run_app(context, false, NULL);
}

int32_t test_message_app(void* context) {
    return run_app(context, true, NULL);
}

int32_t test_recording_app(void* context) {
    return run_app(context, false, recording_signal_callback);
}

int32_t test_stubborn_app(void* context) {
    return run_app(context, false, stubborn_signal_callback);
}

/* Pins itself while it runs. */
int32_t test_pinning_app(void* context) {
    Desktop* desktop = NULL;
    if (ruvo_record_exists(RECORD_DESKTOP)) {
        desktop = (Desktop*)ruvo_record_open(RECORD_DESKTOP);
        // Pinned before the label appears and unpinned only after run_app has returned on a short
        // Back.
        desktop_pin_current_app(desktop, true);
    }
    int32_t result = run_app(context, true, NULL);
    if (desktop) {
        desktop_pin_current_app(desktop, false);
        ruvo_record_close(RECORD_DESKTOP);
    }
    return result;
}

/* Waits for the test's gate, then returns its argument as a number. */
int32_t test_gated_app(void* context) {
    const char* args = (const char*)context;
    trace_add(std::string("start gated args=") + (args ? args : "none"));
    ruvo_semaphore_acquire(app_gate(), RuvoWaitForever);
    trace_add("end gated");
    // "42" returns 42 and null returns 0; the loader logs the number as the return code.
    return args ? (int32_t)strtol(args, NULL, 10) : 0;
}

static void test_hook(int number) {
    uint32_t running = ++g_hooks_running;
    uint32_t most = g_hooks_most.load();
    // Raises the maximum without a lock. A failed exchange reloads most: with running 2 and most
    // 1, if another hook has stored 3 meanwhile, most becomes 3 and the loop ends.
    while (running > most && !g_hooks_most.compare_exchange_weak(most, running)) {
    }
    trace_add(
        "hook " + std::to_string(number) + " on " + ruvo_thread_get_name(ruvo_thread_get_current_id())
    );
    // A hook counts as running while it waits here, so hooks started together show up in the
    // maximum, while hooks run one after another leave it at 1.
    ruvo_semaphore_acquire(hooks_gate(), RuvoWaitForever);
    g_hooks_running--;
}

void test_hook_1(void) {
    test_hook(1);
}
void test_hook_2(void) {
    test_hook(2);
}
void test_hook_3(void) {
    test_hook(3);
}

} // extern "C"
