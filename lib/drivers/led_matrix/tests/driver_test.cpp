/* The driver and the row scan over the simulated chip, read back by the board's LED matrix
 * model: the LED drivers' registers, the start sequence of blank frames, the scan's timing and
 * row bytes, frames decoded back to pixels, and the captures. The kernel runs on manual time and
 * the scan timer is stepped period by period; frame transfers run on the fine clock. */

#include "board_test_start.h"
#include "front_display_driver.h"
#include "front_display_driver_i.h"
#include "front_display_scan.h"

#include <led_matrix_control.h>
#include <sim_led_matrix.h>

#include <gtest/gtest.h>

#include <log.h>
#include <ruvo.h>
#include <thread.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_display_power.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>

#include <freertos_host.h>
#include <sim_chip.h>
#include <sim_octospi.h>
#include <sim_spi2.h>
#include <sim_tim.h>
#include <stm32u5xx.h>

#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint32_t> done_calls{0};

void frame_done(void* context) {
    static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1);
}

struct Body {
    std::function<void()> fn;
    std::atomic<bool> done{false};
};

int32_t body_entry(void* context) {
    Body* body = static_cast<Body*>(context);
    body->fn();
    body->done = true;
    return 0;
}

/* Runs `fn` on a RuvoThread; the caller drives the scan and the tick until it has finished. */
struct Task {
    Body body;
    RuvoThread* thread = nullptr;
    explicit Task(std::function<void()> fn) {
        body.fn = std::move(fn);
        thread = ruvo_thread_alloc_ex("LedMatrixTest", 8192, body_entry, &body);
        ruvo_thread_start(thread);
    }
    ~Task() {
        while (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ruvo_thread_free(thread);
    }
};

void run_task(std::function<void()> fn) {
    Task task(std::move(fn));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task.body.done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(task.body.done);
}

SimLedMatrixState model_state() {
    SimLedMatrixState s;
    sim_led_matrix_state(&s);
    return s;
}

/* Generous real-time bound on waits for the models' own events (sanitizer builds on a loaded
 * machine are slow); a wait ends as soon as its event has happened. */
const auto kEventWait = std::chrono::seconds(30);

/* Waits (bounded, real time) for the model to count `frames` complete frames. */
bool wait_frames(uint64_t frames) {
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < until) {
        if (model_state().frames >= frames)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

bool wait_done_calls(uint32_t calls) {
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < until) {
        if (done_calls.load() >= calls)
            return true;
        sim_nvic_wait_idle(10);
    }
    return false;
}

/* A frame armed on OCTOSPI1's channel that the scan has not started yet. */
bool frame_armed_not_started() {
    for (uint32_t i = 0; i < GPDMA1_CHANNEL_COUNT; i++) {
        DMA_Channel_TypeDef* ch = GPDMA1_Channel(i);
        const uint32_t ctr2 = ch->CTR2;
        if (((ctr2 & DMA_CTR2_REQSEL) >> DMA_CTR2_REQSEL_Pos) != GPDMA1_REQUEST_OCTOSPI1)
            continue;
        const uint32_t ccr = ch->CCR;
        if ((ccr & DMA_CCR_TCIE) && !(ccr & DMA_CCR_EN) && !(ch->CSR & DMA_CSR_TCF))
            return true;
    }
    return false;
}

/* Waits (bounded) until the free-running scan has started the armed frame. */
void wait_armed_frame_started() {
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    while (frame_armed_not_started() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

/* Steps the scan until a frame transfer has started (its first bytes clocked out). */
void step_until_transfer(uint64_t clocks_before) {
    for (int i = 0; i < 50 && sim_octospi_clock_count() == clocks_before; i++)
        sim_tim_step(1);
}

/* Manual time, the core runtime, the first stage's clocks, bus, DMA and pins at 160 MHz, the
 * scheduler, the matrix powered; the scan timer stepped. */
void start_board() {
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    board_test_start_first_stage();
    sim_led_matrix_attach();
    sim_tim_set_stepped(true);
    run_task([] {
        ruvo_hal_display_power_pin_init();
        ruvo_hal_display_power_enable();
    });
}

/* Scan and driver up, the start sequence of blank frames worked through. */
class LedMatrixTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        start_board();
        bring_up(100);
    }

    static void bring_up(uint8_t brightness) {
        done_calls = 0;
        run_task([brightness] {
            front_display_scan_init();
            front_display_driver_init(brightness);
            front_display_driver_set_update_callback(frame_done, &done_calls);
            front_display_scan_start();
        });
        registers_after_init = model_state();
        std::atomic<bool> started{false};
        std::atomic<bool> start_result{false};
        Task start([&] {
            start_result = front_display_driver_start();
            started = true;
        });
        /* Each blank frame: the scan starts it and it completes; the tick moves on until the
         * start loop has armed the next one. */
        const uint64_t base = model_state().frames;
        for (uint32_t frame = 1; frame <= 11; frame++) {
            const uint64_t clocks = sim_octospi_clock_count();
            for (int ms = 0; ms < 20 && sim_octospi_clock_count() == clocks; ms++) {
                step_until_transfer(clocks);
                if (sim_octospi_clock_count() == clocks) {
                    host_time_advance(1);
                    host_time_settle(1000);
                }
            }
            {
                const bool ok = wait_frames(base + frame);
                const SimLedMatrixState st = model_state();
                ASSERT_TRUE(ok) << "blank frame " << frame << " groups " << st.groups << " vsyncs "
                                << st.vsyncs << " clocks " << st.serial_clocks << " periods "
                                << sim_tim5_periods();
            }
            ASSERT_TRUE(sim_nvic_wait_idle(1000));
            frames_before_callback_check.push_back(done_calls.load());
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!started && std::chrono::steady_clock::now() < until)
            host_time_advance(1);
        ASSERT_TRUE(started);
        ASSERT_TRUE(start_result);
        /* Two scan cycles with the rows on. */
        sim_tim_step(48);
    }

    /* Sends a frame and waits for its completion and done callback. */
    static void send(const std::vector<uint8_t>& frame) {
        const uint32_t calls = done_calls.load();
        const uint64_t frames = model_state().frames;
        const uint64_t clocks = sim_octospi_clock_count();
        front_display_driver_send_frame(frame.data());
        step_until_transfer(clocks);
        ASSERT_TRUE(wait_frames(frames + 1));
        ASSERT_TRUE(wait_done_calls(calls + 1));
        sim_tim_step(48);
    }

    static SimLedMatrixState registers_after_init;
    static std::vector<uint32_t> frames_before_callback_check;
};

SimLedMatrixState LedMatrixTest::registers_after_init;
std::vector<uint32_t> LedMatrixTest::frames_before_callback_check;

std::vector<uint8_t> frame_bgr(std::function<void(uint32_t x, uint32_t y, uint8_t* bgr)> fill) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    for (uint32_t y = 0; y < 16; y++) {
        for (uint32_t x = 0; x < 72; x++)
            fill(x, y, &frame[3 * (y * 72 + x)]);
    }
    return frame;
}

/* The 8-bit value the full-scale curve cannot tell from `v`: the smallest with its grey value. */
uint8_t curve_class(uint8_t v) {
    auto grey = [](uint32_t value) {
        return value ? (uint16_t)(65535.0f * powf((float)value / 255.0f, 1.0f / 0.35f)) : 0;
    };
    uint8_t first = v;
    while (first > 0 && grey(first - 1u) == grey(v))
        first--;
    return first;
}

/* The PNG's pixels as hex, decoded by Python's zlib with the PNG filters undone (a reader of
 * its own, apart from libpng). */
std::string python_png_hex(const char* path) {
    static const char* script =
        "import sys,zlib,struct\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
        "p=8;idat=b'';w=h=0\n"
        "while p<len(d):\n"
        " n,t=struct.unpack('>I4s',d[p:p+8]);c=d[p+8:p+8+n];p+=12+n\n"
        " if t==b'IHDR':\n"
        "  w,h,b,ct=struct.unpack('>IIBB',c[:10]);assert b==8 and ct==2\n"
        " if t==b'IDAT':idat+=c\n"
        "r=zlib.decompress(idat);s=w*3;o=bytearray();prev=bytearray(s)\n"
        "for y in range(h):\n"
        " f=r[y*(s+1)];l=bytearray(r[y*(s+1)+1:(y+1)*(s+1)])\n"
        " for i in range(s):\n"
        "  a=l[i-3] if i>=3 else 0;b=prev[i];c=prev[i-3] if i>=3 else 0\n"
        "  if f==1:l[i]=(l[i]+a)&255\n"
        "  elif f==2:l[i]=(l[i]+b)&255\n"
        "  elif f==3:l[i]=(l[i]+(a+b)//2)&255\n"
        "  elif f==4:\n"
        "   q=a+b-c;pa=abs(q-a);pb=abs(q-b);pc=abs(q-c)\n"
        "   l[i]=(l[i]+(a if pa<=pb and pa<=pc else b if pb<=pc else c))&255\n"
        " o+=l;prev=l\n"
        "print(w,h,o.hex())\n";
    char script_path[] = "/tmp/led_matrix_png_XXXXXX";
    const int fd = mkstemp(script_path);
    if (fd < 0)
        return "";
    const ssize_t written = write(fd, script, strlen(script));
    close(fd);
    if (written != (ssize_t)strlen(script))
        return "";
    const std::string command =
        std::string("/usr/bin/python3 ") + script_path + " " + path + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    unlink(script_path);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST_F(LedMatrixTest, RegistersWrittenWithPreactiveAndOperationEnabled) {
    const SimLedMatrixState& s = registers_after_init;
    const uint16_t expected[4][3] = {
        {0x1730, 0x1730, 0x1730},
        {0x7FFF, 0x73FF, 0x5FFF},
        {0x41F7, 0x41F7, 0x41F7},
        {0x4001, 0x4001, 0x4001},
    };
    for (int cfg = 0; cfg < 4; cfg++) {
        ASSERT_TRUE(s.config_written[cfg]) << "WriteCfg" << cfg + 1;
        /* Sent value 2, 1, 0 three times: the farthest driver gets the first. */
        for (int word = 0; word < 9; word++)
            EXPECT_EQ(s.config[cfg][word], expected[cfg][2 - word % 3])
                << "WriteCfg" << cfg + 1 << " word " << word;
    }
    EXPECT_FALSE(s.config_written[4]);
    EXPECT_EQ(s.commands[LedDriverCmdPreactive], 5u);
    EXPECT_EQ(s.commands[LedDriverCmdEnOp], 1u);
    EXPECT_EQ(s.rejected_config, 0u);
    EXPECT_TRUE(s.operating);
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.serial_clocks, 5u * 40u * 4u);
}

TEST_F(LedMatrixTest, StartSendsElevenBlankFramesTenVsyncsThenRowsOn) {
    const SimLedMatrixState s = model_state();
    EXPECT_EQ(s.frames, 11u);
    EXPECT_EQ(s.vsyncs, 10u);
    EXPECT_EQ(s.commands[LedDriverCmdVsync], 10u);
    EXPECT_EQ(s.groups, 11u * 384u);
    /* No completion reported before the twelfth. */
    for (uint32_t calls : frames_before_callback_check)
        EXPECT_EQ(calls, 0u);
    EXPECT_EQ(done_calls.load(), 0u);
    EXPECT_EQ(s.lit_lines, 0xFFFFFFu);
    EXPECT_TRUE(s.gclk_running);
    /* Blank frames: everything lit is black. */
    std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE, 0x55);
    sim_led_matrix_capture_rgb(rgb.data());
    EXPECT_EQ(rgb, std::vector<uint8_t>(SIM_LED_MATRIX_RGB_SIZE, 0));
}

/* The scan's lines and row bytes as the board gets them, instead of the matrix model (give the
 * listeners back with sim_led_matrix_attach). The listeners take `mutex` under the models' locks. */
struct ScanSeen {
    std::mutex mutex;
    std::vector<SimTimLine> lines;
    std::vector<std::pair<uint8_t, uint64_t>> rows;
};

void listen_to_scan(ScanSeen* seen) {
    sim_tim_set_listener(
        [](void* context, const SimTimLine* lines, size_t count) {
            ScanSeen* s = static_cast<ScanSeen*>(context);
            std::lock_guard<std::mutex> guard(s->mutex);
            s->lines.insert(s->lines.end(), lines, lines + count);
        },
        seen
    );
    sim_spi2_set_listener(
        [](void* context, const uint8_t* bytes, const uint64_t* times_ns, size_t count) {
            ScanSeen* s = static_cast<ScanSeen*>(context);
            std::lock_guard<std::mutex> guard(s->mutex);
            for (size_t i = 0; i < count; i++)
                s->rows.emplace_back(bytes[i], times_ns[i]);
        },
        seen
    );
}

TEST_F(LedMatrixTest, ScanTimingAndRowBytes) {
    static ScanSeen seen;
    listen_to_scan(&seen);
    sim_tim_step(72);
    std::unique_lock<std::mutex> guard(seen.mutex);
    ASSERT_EQ(seen.lines.size(), 72u);
    ASSERT_EQ(seen.rows.size(), 72u);
    for (size_t i = 0; i < seen.lines.size(); i++) {
        const SimTimLine& line = seen.lines[i];
        EXPECT_EQ(line.period_ns, 18000u);
        if (i) {
            EXPECT_EQ(line.start_ns - seen.lines[i - 1].start_ns, 18000u);
        }
        EXPECT_TRUE(line.latch_edge);
        EXPECT_EQ(line.latch_ns - line.start_ns, 17600u);
        EXPECT_EQ(line.gclk_pulses, 138u);
        EXPECT_EQ(line.gclk_hz, 8000000u);
        /* One row byte per line, moved at the line's trigger, ahead of its latch edge. */
        EXPECT_EQ(seen.rows[i].second, line.start_ns);
    }
    /* A whole cycle every 432 us, the rows in scan order. */
    EXPECT_EQ(seen.lines[24].start_ns - seen.lines[0].start_ns, 432000u);
    size_t first = 0;
    while (first < 24 && seen.rows[first].first != 0x11)
        first++;
    ASSERT_LT(first, 24u);
    for (size_t i = 0; i < 48; i++)
        EXPECT_EQ(seen.rows[first + i].first, front_display_scan_rows[i % 24]) << "line " << i;
    /* Back to the model; the listeners take seen.mutex under the models' locks. */
    guard.unlock();
    sim_led_matrix_attach();
}

TEST_F(LedMatrixTest, RandomFramesDecodeToTheirPixels) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 3; round++) {
        const std::vector<uint8_t> frame = frame_bgr([&](uint32_t, uint32_t, uint8_t* bgr) {
            for (int c = 0; c < 3; c++)
                bgr[c] = (uint8_t)rng();
        });
        const uint64_t clocks = sim_octospi_clock_count();
        send(frame);
        const SimLedMatrixState s = model_state();
        /* 13824 bytes at 4 clocks each, and no Vsync after the start. */
        EXPECT_EQ(s.serial_clocks - clocks, 55296u);
        EXPECT_EQ(s.vsyncs, 10u);
        std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE);
        sim_led_matrix_capture_rgb(rgb.data());
        for (uint32_t p = 0; p < FRONT_DISPLAY_PIXELS; p++) {
            for (int c = 0; c < 3; c++) {
                ASSERT_EQ(rgb[3 * p + c], curve_class(frame[3 * p + 2 - c]))
                    << "pixel " << p << " colour " << c;
            }
        }
    }
}

TEST_F(LedMatrixTest, GoldenPictureCapturedPixelExact) {
    /* Bars of the six primaries and white over a gradient; values of 12 and up are distinct on
     * the curve, so they come back exactly. */
    const uint8_t bars[7][3] = {
        {255, 0, 0},
        {0, 255, 0},
        {0, 0, 255},
        {255, 255, 0},
        {0, 255, 255},
        {255, 0, 255},
        {255, 255, 255}};
    const std::vector<uint8_t> frame = frame_bgr([&](uint32_t x, uint32_t y, uint8_t* bgr) {
        if (y < 8) {
            const uint8_t* rgb = bars[x * 7 / 72];
            bgr[0] = rgb[2];
            bgr[1] = rgb[1];
            bgr[2] = rgb[0];
        } else {
            bgr[0] = (uint8_t)(12 + x * 3);
            bgr[1] = (uint8_t)(40 + y * 10);
            bgr[2] = (uint8_t)(255 - x * 3);
        }
    });
    for (uint32_t v = 12; v < 256; v++)
        ASSERT_EQ(curve_class((uint8_t)v), v);
    send(frame);
    std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE);
    sim_led_matrix_capture_rgb(rgb.data());
    for (uint32_t p = 0; p < FRONT_DISPLAY_PIXELS; p++) {
        ASSERT_EQ(rgb[3 * p + 0], frame[3 * p + 2]) << "pixel " << p;
        ASSERT_EQ(rgb[3 * p + 1], frame[3 * p + 1]) << "pixel " << p;
        ASSERT_EQ(rgb[3 * p + 2], frame[3 * p + 0]) << "pixel " << p;
    }
    /* LED (0, 0) is red. */
    EXPECT_EQ(sim_led_matrix_word(0, 0, 2), 0xFFFFu);
    EXPECT_EQ(sim_led_matrix_word(0, 0, 0), 0u);

    /* The raw capture, read back by libpng. */
    /* A new file: the capture refuses to overwrite anything but a PNG. */
    const std::string path_text = testing::TempDir() + "led_matrix_raw.png";
    unlink(path_text.c_str());
    const char* path = path_text.c_str();
    const ControlReply reply = led_matrix_capture_control({"front", "--raw", path});
    ASSERT_TRUE(reply.ok) << reply.text;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path));
    EXPECT_EQ(image.width, 72u);
    EXPECT_EQ(image.height, 16u);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(read, rgb);
    EXPECT_EQ(python_png_hex(path), "72 16 " + hex_of(rgb));

    /* The picture for people: 10x dots on a dark panel. */
    ASSERT_TRUE(led_matrix_capture_control({"front", path}).ok);
    png_image big{};
    big.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&big, path));
    big.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> dots(PNG_IMAGE_SIZE(big));
    ASSERT_TRUE(png_image_finish_read(&big, nullptr, dots.data(), 0, nullptr));
    ASSERT_EQ(big.width, 720u);
    ASSERT_EQ(big.height, 160u);
    auto at = [&](uint32_t x, uint32_t y) { return &dots[3 * (y * 720 + x)]; };
    /* Centre of LED (0, 0) is its colour (red); the cell corner is the panel. */
    EXPECT_EQ(at(5, 5)[0], 255);
    EXPECT_EQ(at(5, 5)[2], 0);
    EXPECT_LT(at(0, 0)[0], 20);
    EXPECT_LT(at(0, 0)[2], 20);
    unlink(path);

    const ControlReply bad[] = {
        led_matrix_capture_control({"front"}),
        led_matrix_capture_control({"front", "--raw"}),
        led_matrix_capture_control({"back", path}),
        led_matrix_capture_control({"front", "/nonexistent-dir/x.png"}),
    };
    for (const auto& r : bad)
        EXPECT_FALSE(r.ok);
}

TEST_F(LedMatrixTest, BrightnessScalesTheGreyValues) {
    const std::vector<uint8_t> white =
        frame_bgr([](uint32_t, uint32_t, uint8_t* bgr) { bgr[0] = bgr[1] = bgr[2] = 255; });
    front_display_driver_set_brightness(40);
    send(white);
    EXPECT_EQ(sim_led_matrix_word(10, 3, 1), 40u * 65535u / 100u);
    front_display_driver_set_brightness(0);
    send(white);
    EXPECT_EQ(sim_led_matrix_word(10, 3, 1), 0u);
    front_display_driver_set_brightness(100);
    send(white);
    EXPECT_EQ(sim_led_matrix_word(10, 3, 1), 0xFFFFu);
}

TEST_F(LedMatrixTest, FrameTransferTakesItsSerialTime) {
    EXPECT_EQ(sim_octospi_clock_hz(), 20000000u);
    const std::vector<uint8_t> frame =
        frame_bgr([](uint32_t x, uint32_t, uint8_t* bgr) { bgr[1] = (uint8_t)x; });
    send(frame);
    /* 55296 clocks at 20 MHz: 2.76 ms at the least. */
    EXPECT_GE(model_state().last_frame_ns, 2760000u);
}

TEST_F(LedMatrixTest, FrameTransferIsNotStretchedByTheHostsRefills) {
    /* The engine refills the 32-byte FIFO whenever the host lets it; on the chip it keeps the
     * FIFO fed, so the line runs without gaps and the frame ends at its serial time. The
     * shortest of a few frames, so one long pause of a loaded host does not count. */
    uint64_t shortest = UINT64_MAX;
    for (uint8_t n = 0; n < 5; n++) {
        send(frame_bgr([n](uint32_t x, uint32_t, uint8_t* bgr) { bgr[0] = (uint8_t)(x + n); }));
        shortest = std::min(shortest, model_state().last_frame_ns);
    }
    EXPECT_GE(shortest, 2760000u);
    EXPECT_LT(shortest, 2760000u * 3 / 2);
}

TEST_F(LedMatrixTest, PowerOffDarkensAndForgetsThenRestartShowsAgain) {
    const std::vector<uint8_t> frame =
        frame_bgr([](uint32_t, uint32_t, uint8_t* bgr) { bgr[2] = 200; });
    send(frame);
    ASSERT_EQ(model_state().lit_lines, 0xFFFFFFu);
    run_task([] { ruvo_hal_display_power_disable(); });
    SimLedMatrixState off = model_state();
    EXPECT_FALSE(off.powered);
    EXPECT_FALSE(off.operating);
    EXPECT_EQ(off.lit_lines, 0u);
    std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE);
    sim_led_matrix_memory_rgb(rgb.data());
    EXPECT_EQ(rgb, std::vector<uint8_t>(SIM_LED_MATRIX_RGB_SIZE, 0));

    /* Stop everything, power again, start again: registers, blank frames, then the frame. */
    run_task([] {
        front_display_scan_deinit();
        front_display_driver_deinit();
        ruvo_hal_display_power_enable();
    });
    EXPECT_STREQ(sim_gpio_mode_name(1, 1), "input");
    EXPECT_STREQ(sim_gpio_mode_name(0, 1), "input");
    frames_before_callback_check.clear();
    const uint64_t vsyncs = model_state().vsyncs;
    bring_up(100);
    EXPECT_TRUE(registers_after_init.operating);
    EXPECT_EQ(model_state().vsyncs, vsyncs + 10);
    for (uint32_t calls : frames_before_callback_check)
        EXPECT_EQ(calls, 0u);
    send(frame);
    sim_led_matrix_capture_rgb(rgb.data());
    EXPECT_EQ(rgb[0], 200);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[2], 0);
}

TEST_F(LedMatrixTest, RowsOffDarkenThePicture) {
    const std::vector<uint8_t> frame =
        frame_bgr([](uint32_t, uint32_t, uint8_t* bgr) { bgr[0] = 90; });
    send(frame);
    front_display_scan_output_enable(false);
    sim_tim_step(48);
    EXPECT_EQ(model_state().lit_lines, 0u);
    EXPECT_EQ(model_state().row_latched, FRONT_DISPLAY_ROW_NONE);
    std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE);
    sim_led_matrix_capture_rgb(rgb.data());
    EXPECT_EQ(rgb, std::vector<uint8_t>(SIM_LED_MATRIX_RGB_SIZE, 0));
    front_display_scan_output_enable(true);
    sim_tim_step(48);
    sim_led_matrix_capture_rgb(rgb.data());
    EXPECT_EQ(rgb[2], 90);
}

TEST_F(LedMatrixTest, FreeRunningBatchesGiveEachLineItsRowByteAtItsTrigger) {
    /* The free-running timer hands SPI2 a batch of triggers at once and the engine moves their
     * row bytes as runs: still one byte per line, at the line's own trigger, in scan order. */
    static ScanSeen seen;
    listen_to_scan(&seen);
    sim_tim_set_stepped(false);
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    auto enough = [] {
        std::lock_guard<std::mutex> guard(seen.mutex);
        return seen.lines.size() >= 2000;
    };
    while (!enough() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim_tim_set_stepped(true);
    sim_led_matrix_attach();
    std::lock_guard<std::mutex> guard(seen.mutex);
    ASSERT_GE(seen.lines.size(), 2000u);
    const size_t n = std::min(seen.lines.size(), seen.rows.size());
    ASSERT_GE(n, 2000u);
    size_t first = 0;
    while (first < 24 && seen.rows[first].first != front_display_scan_rows[0])
        first++;
    ASSERT_LT(first, 24u);
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(seen.rows[i].second, seen.lines[i].start_ns) << "line " << i;
        if (i >= first) {
            ASSERT_EQ(seen.rows[i].first, front_display_scan_rows[(i - first) % 24]) << "line " << i;
        }
    }
}

TEST_F(LedMatrixTest, FreeRunningScanStartsFramesOnTheFineClock) {
    /* As in the simulator: TIM5 follows the fine clock by itself. */
    sim_tim_set_stepped(false);
    const std::vector<uint8_t> frame =
        frame_bgr([](uint32_t x, uint32_t y, uint8_t* bgr) { bgr[1] = (uint8_t)(40 + x + y); });
    const uint64_t periods = sim_tim5_periods();
    const uint32_t calls = done_calls.load();
    const auto started = std::chrono::steady_clock::now();
    front_display_driver_send_frame(frame.data());
    EXPECT_TRUE(wait_done_calls(calls + 1));
    const auto took = std::chrono::steady_clock::now() - started;
    fprintf(
        stderr,
        "free-running frame: %lld us real, %llu us serial-to-latch\n",
        (long long)std::chrono::duration_cast<std::chrono::microseconds>(took).count(),
        (unsigned long long)model_state().last_frame_ns / 1000
    );
    /* A hundred lines latched by the model itself (the timer's count runs ahead of the lines it
     * has handed over), every line lit again after the frame. */
    const uint64_t latches = model_state().row_latches;
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    auto scanned = [&] {
        const SimLedMatrixState st = model_state();
        return st.row_latches >= latches + 100 && st.lit_lines == 0xFFFFFFu;
    };
    while (!scanned() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim_tim_set_stepped(true);
    EXPECT_GE(sim_tim5_periods(), periods + 100);
    std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE);
    sim_led_matrix_capture_rgb(rgb.data());
    EXPECT_EQ(model_state().lit_lines, 0xFFFFFFu);
    EXPECT_EQ(rgb[1], 40);
    EXPECT_EQ(rgb[3 * (15 * 72 + 71) + 1], 40 + 71 + 15);
}

/* Stops scan and driver; `start_scan` false leaves TIM5 stopped after the next init. */
void stop_all() {
    run_task([] {
        front_display_scan_deinit();
        front_display_driver_deinit();
    });
}

/* Runs the start on a task while the tick moves on by itself, one millisecond at a time. With a
 * free-running scan the tick waits only while a frame is armed and not yet started (the scan
 * starts it on the fine clock, whatever the machine's load); while it runs, the tick races on. */
bool start_with_ticks(bool start_scan, uint32_t max_ticks, uint32_t* ticks_used) {
    std::atomic<bool> done{false}, result{false};
    run_task([start_scan] {
        front_display_scan_init();
        front_display_driver_init(100);
        front_display_driver_set_update_callback(frame_done, &done_calls);
        if (start_scan)
            front_display_scan_start();
    });
    Task start([&] {
        result = front_display_driver_start();
        done = true;
    });
    uint32_t ticks = 0;
    while (!done && ticks < max_ticks) {
        host_time_advance(1);
        ticks++;
        if (start_scan)
            wait_armed_frame_started();
    }
    host_time_settle(1000);
    *ticks_used = ticks;
    EXPECT_TRUE(done);
    return result;
}

TEST_F(LedMatrixTest, StartGivesUpWhenTheScanDoesNotRun) {
    stop_all();
    done_calls = 0;
    const uint64_t frames = model_state().frames;
    uint32_t ticks = 0;
    EXPECT_FALSE(start_with_ticks(false, 5000, &ticks));
    /* Two seconds without a transfer, then the error. */
    EXPECT_GE(ticks, 2000u);
    EXPECT_LT(ticks, 2010u);
    EXPECT_EQ(model_state().frames, frames);
    EXPECT_EQ(done_calls.load(), 0u);
    stop_all();
    bring_up(100);
}

/* A frame start is pending at TIM5: the scan cycle has ended, its compare is still to come. */
bool frame_start_at_compare() {
    return READ_BIT(TIM5->DIER, TIM_DIER_CC1IE) && frame_armed_not_started();
}

TEST_F(LedMatrixTest, StartCheckWhileABlankFrameWaitsForItsCompareStartsItOnce) {
    /* Whenever the start loop looks while a blank frame waits between the end of its scan cycle
     * and the compare, it must leave the frame armed: arming it again asks for a second start,
     * whose Vsync then lands inside the running transfer and shifts the drivers' group count
     * for good (no Vsync comes after the tenth). */
    stop_all();
    done_calls = 0;
    run_task([] {
        front_display_scan_init();
        front_display_driver_init(100);
        front_display_driver_set_update_callback(frame_done, &done_calls);
        front_display_scan_start();
    });
    const SimLedMatrixState before = model_state();
    std::atomic<bool> done{false}, result{false};
    Task start([&] {
        result = front_display_driver_start();
        done = true;
    });
    /* The scan stepped line by line until a blank frame waits for its compare. */
    bool at_compare = false;
    for (int line = 0; line < 2000 && !done && !at_compare; line++) {
        at_compare = frame_start_at_compare();
        if (!at_compare) {
            if (!frame_armed_not_started()) {
                host_time_advance(1);
                host_time_settle(1000);
            }
            sim_tim_step(1);
        }
    }
    ASSERT_TRUE(at_compare);
    /* The loop's next check falls there; then the scan runs on the fine clock, a cycle taking a
     * sixth of a transfer, and the start goes on to its end. */
    host_time_advance(5);
    host_time_settle(1000);
    sim_tim_set_stepped(false);
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    while (!done && std::chrono::steady_clock::now() < until) {
        host_time_advance(1);
        wait_armed_frame_started();
    }
    host_time_settle(1000);
    sim_tim_set_stepped(true);
    ASSERT_TRUE(done);
    ASSERT_TRUE(result);
    sim_tim_step(48);
    SimLedMatrixState after = model_state();
    EXPECT_EQ(after.vsyncs - before.vsyncs, 10u);
    EXPECT_EQ(after.groups - before.groups, 11u * 384u);
    EXPECT_EQ(after.frames - before.frames, 11u);

    const std::vector<uint8_t> frame = frame_bgr([](uint32_t x, uint32_t y, uint8_t* bgr) {
        bgr[0] = (uint8_t)(20 + 3 * x);
        bgr[1] = (uint8_t)(20 + 10 * y);
    });
    send(frame);
    std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE);
    sim_led_matrix_memory_rgb(rgb.data());
    for (uint32_t p = 0; p < FRONT_DISPLAY_PIXELS; p++) {
        ASSERT_EQ(rgb[3 * p + 2], curve_class(frame[3 * p])) << "pixel " << p;
        ASSERT_EQ(rgb[3 * p + 1], curve_class(frame[3 * p + 1])) << "pixel " << p;
    }
}

TEST_F(LedMatrixTest, StartWithAFreeRunningScanAndAFastTickWaitsForEveryBlankFrame) {
    /* The tick runs far ahead of the fine clock (as with large time advances): transfers still
     * running are not cut short, and the start returns only after the eleventh. */
    stop_all();
    sim_tim_set_stepped(false);
    done_calls = 0;
    const uint64_t frames = model_state().frames;
    const uint64_t vsyncs = model_state().vsyncs;
    uint32_t ticks = 0;
    EXPECT_TRUE(start_with_ticks(true, 100000, &ticks));
    EXPECT_EQ(model_state().frames, frames + 11);
    EXPECT_EQ(model_state().vsyncs, vsyncs + 10);
    EXPECT_EQ(done_calls.load(), 0u);
    const std::vector<uint8_t> frame =
        frame_bgr([](uint32_t, uint32_t, uint8_t* bgr) { bgr[2] = 77; });
    front_display_driver_send_frame(frame.data());
    EXPECT_TRUE(wait_done_calls(1));
    sim_tim_set_stepped(true);
    sim_tim_step(48);
    /* Lines handed over by the steps latch on the fine clock: wait for the model to have latched
     * every one rather than reading it at once. */
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    while (model_state().lit_lines != 0xFFFFFFu && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint8_t> rgb(SIM_LED_MATRIX_RGB_SIZE);
    sim_led_matrix_capture_rgb(rgb.data());
    EXPECT_EQ(rgb[0], 77);
    EXPECT_EQ(model_state().lit_lines, 0xFFFFFFu);
}

} // namespace
