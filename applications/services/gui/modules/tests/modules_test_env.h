#pragma once

/* The widget modules under the real GUI service and the real storage service (over an
 * in-memory medium), with display services that keep the frames they are handed, on manual
 * time. Test bodies run on firmware threads; the test's host thread drives the tick. */

#include "storage_test_service.h"

#include <gui_i.h>
#include <widget.h>

#include <back_display.h>
#include <front_display.h>
#include <input.h>

#include <check.h>
#include <log.h>
#include <pubsub.h>
#include <record.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace modules_test {

inline std::mutex g_frames_mutex;
inline std::vector<uint8_t> g_front_frame, g_back_frame;
inline std::atomic<int> g_front_frames{0};
inline int g_front_service, g_back_service, g_power; // the records' data
inline RuvoPubSub* g_input_hub = nullptr;
inline Gui* g_gui = nullptr;

/* Runs `body` on a firmware thread; moves the tick only when the body waits on it. */
inline void run(const std::function<void()>& body, uint32_t stack = 16384) {
    struct Ctx {
        const std::function<void()>* body;
    } ctx{&body};
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "TestBody",
        stack,
        [](void* c) -> int32_t {
            /* GoogleTest's reports of failures in the body. */
            ruvo_thread_set_stdout_callback(
                [](const char* data, size_t size, void*) { (void)!write(2, data, size); }, nullptr
            );
            (*((Ctx*)c)->body)();
            return 0;
        },
        &ctx
    );
    ruvo_thread_set_appid(thread, "tests");
    ruvo_thread_start(thread);
    harness::settle();
    for (int i = 0; i < 20000 && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++) {
        harness::settle();
        if (ruvo_thread_get_state(thread) != RuvoThreadStateStopped && i > 2)
            harness::advance(1);
    }
    ASSERT_EQ(ruvo_thread_get_state(thread), RuvoThreadStateStopped) << "test body did not end";
    ruvo_thread_free(thread);
    harness::settle();
}

/* Runs `body` on a firmware thread holding the GUI lock. */
inline void locked(const std::function<void()>& body) {
    run([&] {
        gui_lock(g_gui);
        body();
        gui_unlock(g_gui);
    });
}

/* Once per process: storage, the records the GUI opens, then the GUI's thread. */
inline void start() {
    storage_test::service();
    run([] {
        ruvo_record_create(GUI_RECORD_POWER, &g_power);
        ruvo_record_create(RECORD_FRONT_DISPLAY, &g_front_service);
        ruvo_record_create(RECORD_BACK_DISPLAY, &g_back_service);
        g_input_hub = ruvo_pubsub_alloc();
        ruvo_record_create(RECORD_INPUT_EVENTS, g_input_hub);
    });
    RuvoThread* thread = ruvo_thread_alloc_service("Gui", 8192, gui_srv, nullptr);
    ruvo_thread_start(thread);
    for (int i = 0; i < 1000 && !ruvo_record_exists(RECORD_GUI); i++)
        harness::advance(1);
    run([] { g_gui = (Gui*)ruvo_record_open(RECORD_GUI); });
}

inline Widget* root(GuiDisplayId display, GuiLayerId layer = GuiLayerIdMain) {
    return gui_layer_get_root_widget(gui_get_layer(g_gui, layer), display);
}

/* Lets LVGL lay out and refresh: a few refresh periods. */
inline void refresh() {
    harness::advance(40);
}

/* The display's frame buffer as LVGL last rendered it. */
inline std::vector<uint8_t> frame(GuiDisplayId display) {
    std::vector<uint8_t> out;
    locked([&] {
        const uint8_t* fb = gui_display_get_frame_buffer(g_gui, display);
        out.assign(fb, fb + (display == GuiDisplayIdFront ? 72 * 16 * 3 : 160 * 80));
    });
    return out;
}

#ifdef ZOLT_ASSETS_DIR
/* A generated asset file onto the test medium, under its device path, folders included. */
inline void put_asset(const std::string& path) {
    storage_test::service();
    run([&] {
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
            const std::string dir = path.substr(0, at);
            if (dir != "/ext")
                storage_simply_mkdir(dir.c_str());
        }
    });
    storage_test::put(path.c_str(), storage_test::host_read(std::string(ZOLT_ASSETS_DIR) + path));
}
#endif

inline void publish(InputKey key, InputType type) {
    run([&] {
        InputEvent event = {};
        event.key = key;
        event.type = type;
        ruvo_pubsub_publish(g_input_hub, &event);
    });
}

/* The log's text while a capture lives; lines of one tag as "<level letter> <text>". */
class LogCapture {
  public:
    LogCapture() {
        run([this] { ruvo_log_add_handler(handler()); });
    }
    ~LogCapture() {
        run([this] { ruvo_log_remove_handler(handler()); });
    }
    std::vector<std::string> lines(const std::string& tag) {
        std::string text;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            text = text_;
        }
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos)
                break;
            std::string line = strip_colours(text.substr(pos, end - pos));
            pos = end + 2;
            const std::string mark = "][" + tag + "] ";
            size_t at = line.find(mark);
            if (at == std::string::npos || at < 2)
                continue;
            out.push_back(std::string(1, line[at - 1]) + " " + line.substr(at + mark.size()));
        }
        return out;
    }

  private:
    static std::string strip_colours(const std::string& line) {
        std::string out;
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] == '\x1b') {
                while (i < line.size() && line[i] != 'm')
                    i++;
                continue;
            }
            out += line[i];
        }
        return out;
    }
    RuvoLogHandler handler() {
        return RuvoLogHandler{
            [](const uint8_t* data, size_t size, void* context) {
                LogCapture* self = (LogCapture*)context;
                std::lock_guard<std::mutex> guard(self->mutex_);
                self->text_.append((const char*)data, size);
            },
            this};
    }
    std::mutex mutex_;
    std::string text_;
};

} // namespace modules_test

/* Display services as the GUI sees them: they take whole frames. */
#define MODULES_TEST_DISPLAY_STUBS()                                                \
    extern "C" {                                                                    \
    void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame) {       \
        (void)display;                                                              \
        std::lock_guard<std::mutex> guard(modules_test::g_frames_mutex);            \
        modules_test::g_front_frame.assign(frame, frame + 72 * 16 * 3);             \
        modules_test::g_front_frames++;                                             \
    }                                                                               \
    void back_display_draw(BackDisplaySrv* display, const uint8_t* frame) {         \
        (void)display;                                                              \
        std::lock_guard<std::mutex> guard(modules_test::g_frames_mutex);            \
        modules_test::g_back_frame.assign(frame, frame + 160 * 80);                 \
    }                                                                               \
    size_t back_display_get_width(void) {                                           \
        return 160;                                                                 \
    }                                                                               \
    size_t back_display_get_height(void) {                                          \
        return 80;                                                                  \
    }                                                                               \
    }

#define MODULES_TEST_MAIN()                                 \
    int main(int argc, char** argv) {                       \
        ::testing::InitGoogleTest(&argc, argv);             \
        GTEST_FLAG_SET(death_test_style, "threadsafe");     \
        modules_test::start();                              \
        const int result = RUN_ALL_TESTS();                 \
        harness::reap_finished_threads();                   \
        return result;                                      \
    }
