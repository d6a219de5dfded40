#include "sim_led_matrix.h"

#include "sim_chip.h"
#include "sim_octospi.h"
#include "sim_png.h"
#include "sim_spi2.h"
#include "sim_tim.h"
#include "stm32u5xx.h"

#include <math.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace {

const uint32_t kChain = 9;
const uint32_t kGroups = 384;
const uint32_t kLines = 24;
/* Power switch enable: PB12. */
const uint32_t kPowerPort = 1, kPowerPin = 12;
/* Lines count as lit when selected within the last two scan cycles. */
const uint64_t kLitWindow = 2 * kLines;

/* The board's row decoders: the shift-register byte that selects each scan line. */
const uint8_t kRowByte[kLines] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

/* The scan line each shift-register byte selects, or -1 (a latch looks it up every line). */
struct RowLines {
    int8_t line[256];
    RowLines() {
        memset(line, -1, sizeof(line));
        for (uint32_t s = 0; s < kLines; s++)
            line[kRowByte[s]] = (int8_t)s;
    }
};
const RowLines kRowLines;

int line_of_row_byte(uint8_t byte) {
    return kRowLines.line[byte];
}

/* Pixel (x, y) fed by word `word` (send order) of group `group`. */
void group_pixel(uint32_t group, uint32_t word, uint32_t* x, uint32_t* y) {
    const uint32_t line = group / 16, step = group % 16;
    *y = step < 8 ? 15 - step : step - 8;
    *x = line + 48 - 24 * (word / 3);
}

/* The drivers' full-scale grey-scale curve and its inverse. */
struct Curve {
    uint16_t forward[256];
    Curve() {
        forward[0] = 0;
        for (uint32_t v = 1; v < 256; v++)
            forward[v] = (uint16_t)(65535.0f * powf((float)v / 255.0f, 1.0f / 0.35f));
    }
    /* The smallest 8-bit value whose grey-scale value lies nearest. A picture asks for every
     * pixel, and a frame holds few distinct words (one brightness's 256 at most): each answer is
     * searched once and kept (callers hold the matrix's mutex). */
    uint8_t inverse(uint16_t word) {
        int16_t& known = inverse_known[word];
        if (known < 0)
            known = search(word);
        return (uint8_t)known;
    }
    std::vector<int16_t> inverse_known = std::vector<int16_t>(65536, -1);

    int16_t search(uint16_t word) const {
        uint32_t best = 0, best_distance = 0xFFFFFFFFu;
        for (uint32_t v = 0; v < 256; v++) {
            const uint32_t d = word > forward[v] ? word - forward[v] : forward[v] - word;
            if (d < best_distance) {
                best = v;
                best_distance = d;
            }
        }
        return (int16_t)best;
    }
};

/* What the matrix needs from the chip models, read before its own lock is taken. */
struct ChipView {
    bool powered = false;
    bool scan_running = false;
    bool stream_idle = false;
    uint64_t stream_bytes = 0;
};

bool power_line_high() {
    return sim_gpio_line(kPowerPort, kPowerPin) == SimLineHigh;
}

ChipView chip_view() {
    ChipView v;
    v.powered = power_line_high();
    v.scan_running = (sim_tim5.CR1.load() & TIM_CR1_CEN) != 0;
    v.stream_idle = sim_octospi_idle_after(&v.stream_bytes);
    return v;
}

/* Lock order: the matrix's mutex is innermost. OCTOSPI1 and SPI2 hand their bytes over with their
 * own locks held, so nothing here touches a chip model (register, pin, clock) while holding it;
 * what it needs from them comes in a ChipView read before. */
class LedMatrix {
  public:
    std::mutex mutex;
    Curve curve;

    /* LED driver chain: nine 16-bit shift registers in a row, kept as one 192-bit word whose bit
     * i came in i clocks ago (bits 144 and up have left the chain), so a byte's four clocks
     * shift it once and a driver's word is one aligned 16-bit field. */
    uint64_t chain[3] = {};
    uint32_t latch_run = 0;
    uint16_t memory[kGroups][kChain] = {};
    uint32_t group = 0;
    bool preactive = false;
    bool data_start_pending = true;
    uint64_t data_start_ns = 0;
    uint64_t last_byte_ns = 0;
    /* The stream's byte count at the last byte taken (to tell whether an idle view is current). */
    uint64_t last_stream_byte = 0;
    SimLedMatrixState st{};

    /* row select */
    std::deque<std::pair<uint64_t, uint8_t>> row_bytes;
    uint8_t shift_content = 0;
    uint64_t line_seen[kLines] = {};
    uint64_t gclk_seen = 0;

    void power_on_state() {
        const uint64_t serial = st.serial_clocks;
        memset(chain, 0, sizeof(chain));
        memset(memory, 0, sizeof(memory));
        latch_run = 0;
        group = 0;
        preactive = false;
        data_start_pending = true;
        const uint64_t latches = st.row_latches;
        const uint8_t latched = st.row_latched;
        const uint64_t frames = st.frames, groups = st.groups, vsyncs = st.vsyncs;
        uint64_t commands[16];
        memcpy(commands, st.commands, sizeof(commands));
        const uint64_t last_frame = st.last_frame_ns;
        /* The drivers forget configuration and picture; counters stay for the tests. */
        st = SimLedMatrixState{};
        st.serial_clocks = serial;
        st.row_latches = latches;
        st.row_latched = latched;
        st.frames = frames;
        st.groups = groups;
        st.vsyncs = vsyncs;
        memcpy(st.commands, commands, sizeof(commands));
        st.last_frame_ns = last_frame;
    }

    /* `n` clocks (1 to 4) in at once: `bits` holds their data, the first clock's highest. */
    void shift(uint32_t bits, uint32_t n) {
        chain[2] = chain[2] << n | chain[1] >> (64 - n);
        chain[1] = chain[1] << n | chain[0] >> (64 - n);
        chain[0] = chain[0] << n | bits;
    }

    /* The word in driver `k` (0 nearest the input): its bit b came in 16k + b clocks ago. */
    uint16_t chain_word(uint32_t k) const {
        return (uint16_t)(chain[k / 4] >> (16 * (k % 4)));
    }

    /* The chain's words in the order they were sent (the first sent is the farthest). */
    void chain_words(uint16_t* words) const {
        for (uint32_t j = 0; j < kChain; j++)
            words[j] = chain_word(kChain - 1 - j);
    }

    void config_write(uint32_t slot) {
        if (!preactive) {
            st.rejected_config++;
            return;
        }
        chain_words(st.config[slot]);
        st.config_written[slot] = true;
    }

    void execute(uint32_t clocks) {
        if (clocks < 16)
            st.commands[clocks]++;
        else
            st.unknown_commands++;
        const bool was_preactive = preactive;
        if (clocks != 14)
            preactive = false;
        switch (clocks) {
        case 1:
            chain_words(memory[group]);
            st.groups++;
            if (++group == kGroups) {
                group = 0;
                st.frames++;
                st.last_frame_ns = last_byte_ns - data_start_ns;
                data_start_pending = true;
            }
            break;
        case 3:
            st.vsyncs++;
            group = 0;
            data_start_pending = true;
            break;
        case 2:
            preactive = was_preactive;
            config_write(4);
            preactive = false;
            break;
        case 4:
        case 6:
        case 8:
        case 10:
            preactive = was_preactive;
            config_write(clocks / 2 - 2);
            preactive = false;
            break;
        case 12:
            if (was_preactive)
                st.operating = true;
            else
                st.rejected_config++;
            break;
        case 13:
            st.operating = false;
            break;
        case 14:
            preactive = true;
            break;
        default:
            break;
        }
    }

    void end_run() {
        if (latch_run) {
            const uint32_t clocks = latch_run;
            latch_run = 0;
            execute(clocks);
        }
    }

    void on_byte(uint8_t byte, bool after_idle, uint64_t time_ns, uint32_t hz) {
        if (after_idle)
            end_run();
        if (data_start_pending) {
            data_start_pending = false;
            data_start_ns = time_ns - (hz ? 4ull * 1000000000ull / hz : 0);
        }
        last_byte_ns = time_ns;
        st.serial_clocks += 4;
        if ((byte & 0xAAu) == 0) {
            /* Latch low on all four clocks (most bytes of a frame): a pending command ends at
             * the first, and the four data bits (bits 6, 4, 2, 0) go in together. */
            end_run();
            shift((byte >> 3 & 8u) | (byte >> 2 & 4u) | (byte >> 1 & 2u) | (byte & 1u), 4);
            return;
        }
        for (int pair = 3; pair >= 0; pair--) {
            const uint32_t latch = (byte >> (2 * pair + 1)) & 1u;
            const uint32_t data = (byte >> (2 * pair)) & 1u;
            if (!latch)
                end_run();
            shift(data, 1);
            if (latch)
                latch_run++;
        }
    }

    void on_row_bytes(const uint8_t* bytes, const uint64_t* times_ns, size_t count) {
        for (size_t i = 0; i < count; i++)
            row_bytes.emplace_back(times_ns[i], bytes[i]);
        while (row_bytes.size() > 256)
            row_bytes.pop_front();
    }

    void on_line(const SimTimLine& line) {
        if (!line.latch_edge)
            return;
        while (!row_bytes.empty() && row_bytes.front().first < line.latch_ns) {
            shift_content = row_bytes.front().second;
            row_bytes.pop_front();
        }
        st.row_latches++;
        st.row_latched = shift_content;
        const int s = line_of_row_byte(shift_content);
        if (s >= 0)
            line_seen[s] = st.row_latches;
        if (line.gclk_pulses)
            gclk_seen = st.row_latches;
    }

    bool recent(uint64_t seen) const {
        return seen && st.row_latches - seen < kLitWindow;
    }

    /* A command still pending when the stream has gone idle has been taken (the lines are low);
     * a byte that came after the view was read makes the view stale. */
    void settle(const ChipView& v) {
        if (latch_run && v.stream_idle && v.stream_bytes == last_stream_byte)
            end_run();
    }

    uint32_t lit_lines(const ChipView& v) const {
        if (!v.powered || !st.operating || !v.scan_running || !recent(gclk_seen))
            return 0;
        uint32_t lines = 0;
        for (uint32_t s = 0; s < kLines; s++) {
            if (recent(line_seen[s]))
                lines |= 1u << s;
        }
        return lines;
    }

    void picture(uint8_t* rgb, bool lit_only, const ChipView& v) {
        settle(v);
        const uint32_t lit = lit_only ? lit_lines(v) : 0xFFFFFFu;
        memset(rgb, 0, SIM_LED_MATRIX_RGB_SIZE);
        for (uint32_t g = 0; g < kGroups; g++) {
            if (!(lit & (1u << (g / 16))))
                continue;
            for (uint32_t j = 0; j < kChain; j++) {
                uint32_t x, y;
                group_pixel(g, j, &x, &y);
                /* Words per pixel come blue, green, red. */
                rgb[3 * (y * SIM_LED_MATRIX_WIDTH + x) + (2 - j % 3)] = curve.inverse(memory[g][j]);
            }
        }
    }
};

LedMatrix& matrix = *new LedMatrix;

void octospi_bytes(void*, const uint8_t* bytes, size_t count, bool after_idle, uint64_t first_end_ns,
                   uint64_t byte_ns, uint32_t hz, uint64_t byte_count) {
    /* Runs under OCTOSPI1's lock; the pin is a leaf. */
    const bool powered = power_line_high();
    std::lock_guard<std::mutex> guard(matrix.mutex);
    matrix.last_stream_byte = byte_count;
    if (!powered)
        return;
    for (size_t i = 0; i < count; i++)
        matrix.on_byte(bytes[i], after_idle && i == 0, first_end_ns + i * byte_ns, hz);
}

void row_bytes(void*, const uint8_t* bytes, const uint64_t* times_ns, size_t count) {
    std::lock_guard<std::mutex> guard(matrix.mutex);
    matrix.on_row_bytes(bytes, times_ns, count);
}

void scan_lines(void*, const SimTimLine* lines, size_t count) {
    std::lock_guard<std::mutex> guard(matrix.mutex);
    for (size_t i = 0; i < count; i++)
        matrix.on_line(lines[i]);
}

void pin_changed(uint32_t port, uint32_t pin, SimLine line, int, uint64_t, void*) {
    if (port != kPowerPort || pin != kPowerPin)
        return;
    std::lock_guard<std::mutex> guard(matrix.mutex);
    if (line != SimLineHigh)
        matrix.power_on_state();
    matrix.st.powered = line == SimLineHigh;
}

} // namespace

void sim_led_matrix_attach(void) {
    static bool pin_listener = false;
    sim_octospi_set_listener(octospi_bytes, nullptr);
    sim_spi2_set_listener(row_bytes, nullptr);
    sim_tim_set_listener(scan_lines, nullptr);
    if (!pin_listener) {
        pin_listener = true;
        sim_gpio_add_listener(pin_changed, nullptr);
    }
}

void sim_led_matrix_reset(void) {
    std::lock_guard<std::mutex> guard(matrix.mutex);
    matrix.power_on_state();
    matrix.st = SimLedMatrixState{};
    matrix.row_bytes.clear();
    matrix.shift_content = 0;
    memset(matrix.line_seen, 0, sizeof(matrix.line_seen));
    matrix.gclk_seen = 0;
}

void sim_led_matrix_capture_rgb(uint8_t* rgb) {
    const ChipView v = chip_view();
    std::lock_guard<std::mutex> guard(matrix.mutex);
    matrix.picture(rgb, true, v);
}

void sim_led_matrix_memory_rgb(uint8_t* rgb) {
    const ChipView v = chip_view();
    std::lock_guard<std::mutex> guard(matrix.mutex);
    matrix.picture(rgb, false, v);
}

uint16_t sim_led_matrix_word(uint32_t x, uint32_t y, uint32_t colour) {
    const ChipView v = chip_view();
    std::lock_guard<std::mutex> guard(matrix.mutex);
    matrix.settle(v);
    for (uint32_t g = 0; g < kGroups; g++) {
        for (uint32_t j = 0; j < kChain; j++) {
            uint32_t px, py;
            group_pixel(g, j, &px, &py);
            if (px == x && py == y && j % 3 == colour)
                return matrix.memory[g][j];
        }
    }
    return 0;
}

void sim_led_matrix_state(SimLedMatrixState* state) {
    const ChipView v = chip_view();
    std::lock_guard<std::mutex> guard(matrix.mutex);
    matrix.settle(v);
    *state = matrix.st;
    state->powered = v.powered;
    state->lit_lines = matrix.lit_lines(v);
    state->gclk_running = v.scan_running && matrix.recent(matrix.gclk_seen);
}

void sim_led_matrix_draw_dots(const uint8_t* rgb, uint32_t scale, uint8_t* image) {
    const uint32_t w = SIM_LED_MATRIX_WIDTH * scale, h = SIM_LED_MATRIX_HEIGHT * scale;
    memset(image, 12, (size_t)w * h * 3);
    /* Which pixels of an LED's cell its dot covers: the same for every cell. */
    const float radius = 0.42f * (float)scale;
    std::vector<uint8_t> inside((size_t)scale * scale);
    for (uint32_t cy = 0; cy < scale; cy++) {
        for (uint32_t cx = 0; cx < scale; cx++) {
            const float dx = (float)cx + 0.5f - 0.5f * (float)scale;
            const float dy = (float)cy + 0.5f - 0.5f * (float)scale;
            inside[(size_t)cy * scale + cx] = dx * dx + dy * dy <= radius * radius;
        }
    }
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* row_inside = &inside[(size_t)(y % scale) * scale];
        for (uint32_t x = 0; x < w; x++) {
            if (!row_inside[x % scale])
                continue;
            const uint8_t* led = rgb + 3 * ((y / scale) * SIM_LED_MATRIX_WIDTH + x / scale);
            uint8_t* out = &image[3 * ((size_t)y * w + x)];
            if ((led[0] | led[1] | led[2]) == 0) {
                /* A dark LED still shows as a dim dot. */
                out[0] = out[1] = out[2] = 34;
            } else {
                memcpy(out, led, 3);
            }
        }
    }
}

bool sim_led_matrix_write_png(const char* path, bool raw, char* error, size_t error_size) {
    uint8_t rgb[SIM_LED_MATRIX_RGB_SIZE];
    sim_led_matrix_capture_rgb(rgb);
    if (raw) {
        return sim_png_write(
            path,
            rgb,
            SIM_LED_MATRIX_WIDTH,
            SIM_LED_MATRIX_HEIGHT,
            SimPngFormatRgb8,
            error,
            error_size
        );
    }
    const uint32_t scale = SIM_LED_MATRIX_DOT_SCALE;
    const uint32_t w = SIM_LED_MATRIX_WIDTH * scale, h = SIM_LED_MATRIX_HEIGHT * scale;
    std::vector<uint8_t> image((size_t)w * h * 3);
    sim_led_matrix_draw_dots(rgb, scale, image.data());
    return sim_png_write(path, image.data(), w, h, SimPngFormatRgb8, error, error_size);
}
