/* The simulator window over SDL2. One thread owns SDL: it opens the window, waits for events,
 * and at most 60 times a second looks at the models' frame and state counters; only when one of
 * them moved does it take the pictures, and only when they differ from the ones on screen does it
 * draw. An idle simulator costs the window nothing but those looks. */

#include "sim_window.h"

#include <SDL.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "back_display_panel.h"
#include "coproc_input.h"
#include "coproc_sim.h"
#include "sim_battery.h"
#include "sim_chip.h"
#include "sim_console.h"
#include "sim_led_matrix.h"
#include "sim_png.h"
#include "sim_usb_source.h"
#include "window_view.h"

namespace {

const uint32_t kFramePeriodMs = 1000 / 60 + 1;
/* The cell drains slowly: its level is read once a second (and at once after a change). */
const uint32_t kBatteryPeriodMs = 1000;
const uint32_t kStartWaitMs = 10000;

struct Window {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;  /* the thread ran its start */
    bool open = false;
    std::string reason;    /* why there is no window */
    SimWindowLayout layout;
    std::vector<uint32_t> shown; /* what is on screen */
    uint64_t redraws = 0;
    bool done = false;     /* the thread has closed the window */
    std::atomic<bool> stop{false};
    std::atomic<bool> battery_changed{true};
    uint32_t wake_event = (uint32_t)-1;
};

Window& win() {
    static Window& w = *new Window;
    return w;
}

/* What the counters said when the pictures were last taken. */
struct Counters {
    uint64_t front_frames = 0;
    uint32_t front_lit = 0;
    bool front_powered = false, front_operating = false;
    uint64_t back_commands = 0, back_data = 0;
    bool back_lit = false;
    SimWindowStrip strip;

    bool operator==(const Counters& o) const {
        return front_frames == o.front_frames && front_lit == o.front_lit &&
               front_powered == o.front_powered && front_operating == o.front_operating &&
               back_commands == o.back_commands && back_data == o.back_data &&
               back_lit == o.back_lit && strip == o.strip;
    }
};

void read_strip(SimWindowStrip* s, bool read_battery) {
    s->position = coproc_input_switch_position();
    CoprocSimLightsCommand lights;
    s->lights_known = coproc_sim_lights_last(&lights);
    if (s->lights_known) {
        s->lights_preset = lights.preset;
        s->lights_r = lights.r;
        s->lights_g = lights.g;
        s->lights_b = lights.b;
    }
    s->usb_power = sim_usb_source_vbus_present();
    s->vbus_mv = s->usb_power ? sim_usb_source_vbus_mv() : 0;
    if (read_battery) {
        SimBatteryReadings r;
        sim_battery_read(&r);
        s->battery_present = r.battery_present;
        s->battery_percent = r.level_percent <= 0 ? 0 : (uint32_t)(r.level_percent + 0.5);
    }
}

void read_counters(Counters* c, bool read_battery) {
    SimLedMatrixState front;
    sim_led_matrix_state(&front);
    c->front_frames = front.frames;
    c->front_lit = front.lit_lines;
    c->front_powered = front.powered;
    c->front_operating = front.operating;
    BackPanelState back;
    back_display_panel_state(&back);
    c->back_commands = back.commands;
    c->back_data = back.data_bytes;
    c->back_lit = back.lit;
    read_strip(&c->strip, read_battery);
}

/* The device's key for a key of the keyboard; false for keys without one. */
bool device_key(SDL_Keycode sym, CoprocInputKey* key) {
    switch (sym) {
    case SDLK_UP:
        *key = CoprocInputKeyUp;
        return true;
    case SDLK_DOWN:
        *key = CoprocInputKeyDown;
        return true;
    case SDLK_LEFT:
        *key = CoprocInputKeyLeft;
        return true;
    case SDLK_RIGHT:
        *key = CoprocInputKeyRight;
        return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        *key = CoprocInputKeyOk;
        return true;
    case SDLK_SPACE:
        *key = CoprocInputKeyStart;
        return true;
    case SDLK_BACKSPACE:
    case SDLK_ESCAPE:
        *key = CoprocInputKeyBack;
        return true;
    default:
        return false;
    }
}

/* Two keyboard keys may stand for one device key: it goes down with the first and up with the
 * last. A key already down stays down whatever the keyboard repeats. */
class HeldKeys {
  public:
    void press(SDL_Keycode sym, CoprocInputKey key) {
        if (down_.count(sym))
            return;
        const bool first = !holds(key);
        down_[sym] = key;
        if (first)
            coproc_input_key(key, CoprocInputActionPress);
    }
    void release(SDL_Keycode sym) {
        auto it = down_.find(sym);
        if (it == down_.end())
            return;
        const CoprocInputKey key = it->second;
        down_.erase(it);
        if (!holds(key))
            coproc_input_key(key, CoprocInputActionRelease);
    }
    /* The window lost the keyboard: what it held goes up, or it would stay held on the device. */
    void release_all() {
        while (!down_.empty())
            release(down_.begin()->first);
    }

  private:
    bool holds(CoprocInputKey key) const {
        for (const auto& entry : down_)
            if (entry.second == key)
                return true;
        return false;
    }
    std::map<SDL_Keycode, CoprocInputKey> down_;
};

/* F12: both captures into the current folder, through the capture rows and their file rule; the
 * back's is its glass, as the window shows it. */
void write_captures() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) {
        sim_console_printf("zolt-sim: [W] window: no current folder for the captures\n");
        return;
    }
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    const std::string folder = strcmp(cwd, "/") == 0 ? "" : cwd;
    for (const char* display : {"front", "back"}) {
        const std::string path = folder + "/zolt-" + display + "-" + stamp + ".png";
        const std::string view = strcmp(display, "back") == 0 ? "back --glass " : "front ";
        const std::string answer = control_execute("capture " + view + path);
        sim_console_printf("zolt-sim: window: capture %s: %s\n", display, answer.c_str());
    }
}

class Session {
  public:
    bool open(uint32_t front_scale, std::string* reason) {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
        /* The picture is drawn here: the window system's own image path is enough, without
         * a GPU renderer (a software one costs a second of start and memory for nothing). */
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            *reason = std::string("cannot open the display: ") + SDL_GetError();
            return false;
        }
        layout_ = sim_window_layout(front_scale);
        window_ = SDL_CreateWindow(
            "ZOLT Bar", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, (int)layout_.width,
            (int)layout_.height, SDL_WINDOW_SHOWN
        );
        if (!window_) {
            *reason = std::string("cannot create the window: ") + SDL_GetError();
            SDL_Quit();
            return false;
        }
        win().wake_event = SDL_RegisterEvents(1);
        return true;
    }

    void run() {
        uint64_t next_look = 0, next_battery = 0;
        bool force = true;
        for (;;) {
            const uint64_t now = SDL_GetTicks64();
            const int wait = next_look > now ? (int)(next_look - now) : 0;
            SDL_Event ev;
            /* A zero wait only looks: the wait proper is for the time up to the next look. */
            if (wait > 0 ? SDL_WaitEventTimeout(&ev, wait) : SDL_PollEvent(&ev)) {
                do {
                    if (!handle(ev, &force))
                        return;
                } while (SDL_PollEvent(&ev));
            }
            if (win().stop)
                return;
            const uint64_t t = SDL_GetTicks64();
            if (t < next_look)
                continue;
            next_look = t + kFramePeriodMs;
            const bool battery = win().battery_changed.exchange(false) || t >= next_battery;
            if (battery)
                next_battery = t + kBatteryPeriodMs;
            look(battery, force);
            force = false;
        }
    }

    void close() {
        held_.release_all();
        if (window_)
            SDL_DestroyWindow(window_);
        window_ = nullptr;
        SDL_Quit();
    }

    const SimWindowLayout& layout() const { return layout_; }

  private:
    /* False once the window is to close. */
    bool handle(const SDL_Event& ev, bool* force) {
        CoprocInputKey key;
        switch (ev.type) {
        case SDL_QUIT:
            control_request_quit();
            return false;
        case SDL_WINDOWEVENT:
            if (ev.window.event == SDL_WINDOWEVENT_CLOSE) {
                control_request_quit();
                return false;
            }
            if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                held_.release_all();
            if (ev.window.event == SDL_WINDOWEVENT_EXPOSED ||
                ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                ev.window.event == SDL_WINDOWEVENT_SHOWN)
                *force = true;
            return true;
        case SDL_KEYDOWN:
            if (device_key(ev.key.keysym.sym, &key)) {
                /* The device times a held key itself: the keyboard's own repeats are dropped. */
                held_.press(ev.key.keysym.sym, key);
            } else if (ev.key.keysym.sym == SDLK_LEFTBRACKET) {
                coproc_input_encoder(-1);
            } else if (ev.key.keysym.sym == SDLK_RIGHTBRACKET) {
                coproc_input_encoder(1);
            } else if (ev.key.keysym.sym >= SDLK_1 && ev.key.keysym.sym <= SDLK_5) {
                if (!ev.key.repeat)
                    coproc_input_switch((CoprocInputSwitch)(ev.key.keysym.sym - SDLK_1));
            } else if (ev.key.keysym.sym == SDLK_F12 && !ev.key.repeat) {
                write_captures();
            }
            return true;
        case SDL_KEYUP:
            held_.release(ev.key.keysym.sym);
            return true;
        case SDL_MOUSEWHEEL: {
            int steps = ev.wheel.y;
            if (ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
                steps = -steps;
            if (steps)
                coproc_input_encoder(steps);
            return true;
        }
        default:
            return !win().stop;
        }
    }

    /* Takes the pictures when a counter moved; draws when they differ from what is shown, and
     * then only the part that changed: a display whose picture moved is drawn again and sent to
     * the window system alone, the whole window only when the strip changed or it was exposed. */
    void look(bool read_battery, bool force) {
        Counters c = counters_;
        read_counters(&c, read_battery);
        if (!force && c == counters_)
            return;
        counters_ = c;
        std::vector<uint8_t> front(SIM_LED_MATRIX_RGB_SIZE);
        std::vector<uint8_t> back((size_t)BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
        sim_led_matrix_capture_rgb(front.data());
        back_display_panel_glass(back.data());
        const bool whole = force || c.strip != strip_ || front_.empty();
        const bool front_moved = front != front_, back_moved = back != back_;
        if (!whole && !front_moved && !back_moved)
            return;
        front_.swap(front);
        back_.swap(back);
        strip_ = c.strip;
        std::vector<SimWindowRect> rects;
        {
            std::lock_guard<std::mutex> guard(win().mutex);
            std::vector<uint32_t>& pixels = win().shown;
            if (whole) {
                sim_window_draw(layout_, front_.data(), back_.data(), strip_, &pixels);
                rects.push_back(SimWindowRect{0, 0, layout_.width, layout_.height});
            } else {
                if (front_moved) {
                    sim_window_draw_front(layout_, front_.data(), &pixels);
                    rects.push_back(layout_.front);
                }
                if (back_moved) {
                    sim_window_draw_back(layout_, back_.data(), &pixels);
                    rects.push_back(layout_.back);
                }
            }
            present(pixels, rects);
            win().redraws++;
        }
        win().changed.notify_all();
    }

    /* Copies the rectangles of `pixels` onto the window's surface and shows them. */
    void present(const std::vector<uint32_t>& pixels, const std::vector<SimWindowRect>& rects) {
        SDL_Surface* surface = SDL_GetWindowSurface(window_);
        if (!surface)
            return;
        const uint32_t sw = surface->w > 0 ? (uint32_t)surface->w : 0;
        const uint32_t sh = surface->h > 0 ? (uint32_t)surface->h : 0;
        const int bpp = surface->format->BytesPerPixel;
        std::vector<SDL_Rect> shown;
        if (SDL_MUSTLOCK(surface))
            SDL_LockSurface(surface);
        for (const SimWindowRect& r : rects) {
            if (r.x >= sw || r.y >= sh)
                continue;
            const uint32_t w = r.x + r.w <= sw ? r.w : sw - r.x;
            const uint32_t h = r.y + r.h <= sh ? r.h : sh - r.y;
            SDL_ConvertPixels(
                (int)w, (int)h, SDL_PIXELFORMAT_XRGB8888,
                pixels.data() + (size_t)r.y * layout_.width + r.x, (int)layout_.width * 4,
                surface->format->format,
                (uint8_t*)surface->pixels + (size_t)r.y * surface->pitch + (size_t)r.x * bpp,
                surface->pitch
            );
            shown.push_back(SDL_Rect{(int)r.x, (int)r.y, (int)w, (int)h});
        }
        if (SDL_MUSTLOCK(surface))
            SDL_UnlockSurface(surface);
        if (!shown.empty())
            SDL_UpdateWindowSurfaceRects(window_, shown.data(), (int)shown.size());
    }

    SDL_Window* window_ = nullptr;
    SimWindowLayout layout_;
    Counters counters_;
    std::vector<uint8_t> front_, back_;
    SimWindowStrip strip_;
    HeldKeys held_;
};

/* Once a run: a simulated reset starts the process again in the same environment. */
void warn(const std::string& reason) {
    if (sim_reset_count() == 0)
        sim_console_printf("zolt-sim: [W] window: %s; running without it\n", reason.c_str());
}

bool write_shot(const char* path, char* error, size_t error_size, void*) {
    std::vector<uint32_t> pixels;
    uint32_t w, h;
    {
        std::lock_guard<std::mutex> guard(win().mutex);
        pixels = win().shown;
        w = win().layout.width;
        h = win().layout.height;
    }
    std::vector<uint8_t> rgb(pixels.size() * 3);
    for (size_t i = 0; i < pixels.size(); i++) {
        rgb[3 * i] = (uint8_t)(pixels[i] >> 16);
        rgb[3 * i + 1] = (uint8_t)(pixels[i] >> 8);
        rgb[3 * i + 2] = (uint8_t)pixels[i];
    }
    return sim_png_write(path, rgb.data(), w, h, SimPngFormatRgb8, error, error_size);
}

} // namespace

bool sim_window_start(uint32_t front_scale) {
    Window& w = win();
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        std::lock_guard<std::mutex> guard(w.mutex);
        w.reason = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
        warn(w.reason);
        return false;
    }
    sim_battery_add_listener([](void*) { win().battery_changed = true; }, nullptr);
    std::thread([front_scale] {
        Session session;
        std::string reason;
        const bool opened = session.open(front_scale, &reason);
        {
            std::lock_guard<std::mutex> guard(win().mutex);
            win().started = true;
            win().open = opened;
            win().reason = reason;
            win().layout = session.layout();
            win().changed.notify_all();
        }
        if (!opened)
            return;
        session.run();
        session.close();
        std::lock_guard<std::mutex> guard(win().mutex);
        win().open = false;
        win().done = true;
        if (win().reason.empty())
            win().reason = "the window was closed";
        win().changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(w.mutex);
    if (!w.changed.wait_for(lock, std::chrono::milliseconds(kStartWaitMs), [&] { return w.started; })) {
        w.reason = "the display did not answer";
        warn(w.reason);
        return false;
    }
    if (!w.open) {
        warn(w.reason);
        return false;
    }
    sim_console_printf(
        "zolt-sim: window %ux%u, front x%u, back x%u\n", w.layout.width, w.layout.height,
        w.layout.front_scale, w.layout.back_scale
    );
    return true;
}

void sim_window_stop(void) {
    Window& w = win();
    std::unique_lock<std::mutex> lock(w.mutex);
    if (!w.open)
        return;
    w.stop = true;
    if (w.wake_event != (uint32_t)-1) {
        SDL_Event ev = {};
        ev.type = w.wake_event;
        SDL_PushEvent(&ev);
    }
    w.changed.wait_for(lock, std::chrono::milliseconds(kStartWaitMs), [&] { return w.done; });
}

ControlReply sim_window_control(const std::vector<std::string>& args) {
    Window& w = win();
    if (args.empty()) {
        std::lock_guard<std::mutex> guard(w.mutex);
        if (!w.open)
            return {true, "none: " + (w.reason.empty() ? std::string("start with --window") : w.reason)};
        const SimWindowLayout& l = w.layout;
        char text[192];
        snprintf(
            text, sizeof(text),
            "open size=%ux%u front=%u,%u,x%u back=%u,%u,x%u strip=%u,%u,x%u redraws=%llu",
            l.width, l.height, l.front.x, l.front.y, l.front_scale, l.back.x, l.back.y,
            l.back_scale, l.strip.x, l.strip.y, l.text_scale, (unsigned long long)w.redraws
        );
        return {true, text};
    }
    if (args.size() != 2 || args[0] != "shot" || args[1].empty() || args[1][0] == '-')
        return {false, "usage: window [shot <file.png>]"};
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        if (!w.open || w.shown.empty())
            return {false, "no window" + (w.reason.empty() ? std::string() : ": " + w.reason)};
    }
    std::string error;
    if (!control_write_output_file(
            args[1], "PNG", kControlPngSignature, sizeof(kControlPngSignature), write_shot,
            nullptr, &error
        ))
        return {false, error};
    return {true, args[1]};
}
