/* The back display's controller and panel.
 *
 * The controller takes command bytes (D/C low) through a parser that knows each opcode's argument
 * count, and data bytes (D/C high) into its display memory at the write position, which moves
 * through the address window (horizontal: along the row first; vertical: down the column first).
 *
 * Row mapping: the panel's 80 lines are wired to the middle common outputs, COM 40 to 119, and its
 * 160 columns to the segments in reverse (column x on SEG 159 - x). A multiplex ratio of m drives
 * the m common outputs centred in the 160, from base = (160 - m) / 2; COM c shows memory row
 * (c + offset + start line) mod 160, or with the reversed scan what COM (2 base + m - 1 - c)
 * would show. The segment remap puts pixel column p on SEG 159 - p (else on SEG p). So the init
 * table's multiplex 80, offset 120, start line 0 and remap show memory row y, pixel x on panel
 * line y, column x: the first 80 rows of a frame fill the panel the right way round.
 *
 * Two views of the panel. The picture maps each 4-bit level the controller drives linearly to a
 * grey (level x 17): the frame the firmware drew, as the screen stream and the web page show it.
 * The glass is the light the panel gives: the controller lights a pixel of level v for the
 * grey-scale table's pulse of v (level 0 never, level v the table's v-th entry, out of
 * kFullPulse clocks) at a segment current that follows the contrast ((contrast + 1) / 256 of
 * full scale); that relative luminance is written through the sRGB curve, so a screen shows the
 * capture as bright as the glass would look. */

#include <pthread.h>
#include "back_display_panel.h"

#include "sim_buses.h"
#include "sim_chip.h"
#include "sim_png.h"

#include "freertos_host.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

/* Board wiring. */
constexpr int kPortA = 0, kPortC = 2;
constexpr int kCsPin = 6;     /* PA6 */
constexpr int kDcPin = 4;     /* PC4 */
constexpr int kVccPin = 0;    /* PC0 */
constexpr int kFrPin = 5;     /* PC5 */
constexpr int kFirstCom = 40; /* panel line 0 */

constexpr size_t kRamSize = BACK_PANEL_RAM_ROWS * BACK_PANEL_RAM_BYTES;
constexpr size_t kRecordMax = 1u << 20;
constexpr uint64_t kHalfPeriodNs = 1000000000ull / BACK_PANEL_FRAME_HZ / 2;
/* The longest grey-scale pulse, in display clocks: full light (the firmware's table ends at it);
 * a longer entry lights no longer. */
constexpr int kFullPulse = 0x3F;

/* The grey a screen shows for a relative luminance (0 to 1): the sRGB transfer curve. */
uint8_t srgb_grey(double luminance) {
    const double v = luminance <= 0.0031308 ? 12.92 * luminance
                                            : 1.055 * std::pow(luminance, 1.0 / 2.4) - 0.055;
    return (uint8_t)std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 255.0);
}

/* Argument bytes that follow each opcode; -1 marks a command the model does not know. */
int argument_count(uint8_t op) {
    switch (op) {
    case 0x20: /* addressing mode */
    case 0x81: /* contrast */
    case 0xA2: /* start line */
    case 0xA8: /* multiplex ratio */
    case 0xAD: /* current reference */
    case 0xBC: /* pre-charge voltage */
    case 0xD3: /* display offset */
    case 0xD5: /* clock divider and oscillator */
    case 0xD9: /* pre-charge period */
    case 0xDA: /* common pins configuration */
    case 0xDB: /* VCOMH level */
    case 0xFD: /* command lock */
        return 1;
    case 0x21: /* column window */
    case 0x22: /* row window */
        return 2;
    case 0xD8: /* three-byte setting of the init table */
        return 3;
    case 0xBE: /* grey-scale levels 1 to 15 */
        return 15;
    case 0xA0:
    case 0xA1: /* segment remap */
    case 0xA4:
    case 0xA5: /* entire display on */
    case 0xA6:
    case 0xA7: /* inverse */
    case 0xAE:
    case 0xAF: /* display off / on */
    case 0xBF: /* linear grey scale */
    case 0xC0:
    case 0xC8: /* common scan direction */
    case 0xE3: /* no operation */
        return 0;
    default:
        return -1;
    }
}

class Panel {
  public:
    Panel() {
        reset_locked();
    }

    void reset_locked() {
        memset(ram, 0, sizeof(ram));
        memset(last_args, 0, sizeof(last_args));
        display_on = false;
        contrast = 0x7F;
        multiplex = 160;
        offset = 0;
        start_line = 0;
        segment_remap = false;
        com_reversed = false;
        addressing = 0;
        display_mode = 0xA4;
        inverse = false;
        all_on = false;
        locked = false;
        column_start = column = 0;
        column_end = BACK_PANEL_RAM_BYTES - 1;
        row_start = row = 0;
        row_end = BACK_PANEL_RAM_ROWS - 1;
        linear_grey();
        pending = false;
        commands = unknown_commands = data_bytes = 0;
    }

    void linear_grey() {
        for (int i = 0; i < 15; i++)
            grey_levels[i] = (uint8_t)(i * 4 + 4);
    }

    void byte(uint8_t value, bool data) {
        if (recording && recorded.size() < kRecordMax)
            recorded.push_back({value, data});
        if (data) {
            write_data(value);
            return;
        }
        if (pending) {
            args[nargs++] = value;
            if (nargs == wanted)
                execute();
            return;
        }
        op = value;
        nargs = 0;
        const int count = argument_count(value);
        if (count < 0) {
            unknown_commands++;
            return;
        }
        wanted = (size_t)count;
        if (wanted == 0)
            execute();
        else
            pending = true;
    }

    void write_data(uint8_t value) {
        data_bytes++;
        ram[row][column] = value;
        if (addressing == 0) {
            if (column >= column_end) {
                column = column_start;
                row = row >= row_end ? row_start : (uint8_t)(row + 1);
            } else {
                column++;
            }
        } else {
            if (row >= row_end) {
                row = row_start;
                column = column >= column_end ? column_start : (uint8_t)(column + 1);
            } else {
                row++;
            }
        }
    }

    static uint8_t window_end(uint8_t start, uint8_t end, uint8_t limit) {
        end = end > limit ? limit : end;
        return end < start ? start : end;
    }

    void execute() {
        pending = false;
        commands++;
        memcpy(last_args[op], args, wanted);
        /* A locked controller takes only the unlock. */
        if (locked && op != 0xFD)
            return;
        switch (op) {
        case 0xFD:
            locked = (args[0] & 0x04) != 0 && args[0] != 0x12;
            break;
        case 0x20:
            addressing = args[0] & 1;
            break;
        case 0x21:
            column_start = args[0] > BACK_PANEL_RAM_BYTES - 1 ? BACK_PANEL_RAM_BYTES - 1 : args[0];
            column_end = window_end(column_start, args[1], BACK_PANEL_RAM_BYTES - 1);
            column = column_start;
            break;
        case 0x22:
            row_start = args[0] > BACK_PANEL_RAM_ROWS - 1 ? BACK_PANEL_RAM_ROWS - 1 : args[0];
            row_end = window_end(row_start, args[1], BACK_PANEL_RAM_ROWS - 1);
            row = row_start;
            break;
        case 0x81:
            contrast = args[0];
            break;
        case 0xA0:
        case 0xA1:
            segment_remap = op == 0xA1;
            break;
        case 0xA2:
            start_line = (uint8_t)(args[0] % BACK_PANEL_RAM_ROWS);
            break;
        case 0xA4:
        case 0xA5:
            all_on = op == 0xA5;
            display_mode = op;
            break;
        case 0xA6:
        case 0xA7:
            inverse = op == 0xA7;
            display_mode = op;
            break;
        case 0xA8:
            /* Ratios below 16 lines are invalid and ignored. */
            if (args[0] >= 15 && args[0] <= BACK_PANEL_RAM_ROWS - 1)
                multiplex = (uint16_t)(args[0] + 1);
            break;
        case 0xAE:
        case 0xAF:
            display_on = op == 0xAF;
            fr_wake.notify_all();
            break;
        case 0xBE:
            memcpy(grey_levels, args, 15);
            break;
        case 0xBF:
            linear_grey();
            break;
        case 0xC0:
        case 0xC8:
            com_reversed = op == 0xC8;
            break;
        case 0xD3:
            offset = (uint8_t)(args[0] % BACK_PANEL_RAM_ROWS);
            break;
        default:
            break;
        }
    }

    /* Memory row shown on panel line y, or -1 when the line is not driven. */
    int row_of_line(int y) const {
        const int base = (BACK_PANEL_RAM_ROWS - multiplex) / 2;
        int com = kFirstCom + y;
        if (com < base || com >= base + multiplex)
            return -1;
        if (com_reversed)
            com = 2 * base + multiplex - 1 - com;
        return (com + offset + start_line) % BACK_PANEL_RAM_ROWS;
    }

    /* Pixel column shown on panel column x. */
    int pixel_of_column(int x) const {
        const int segment = BACK_PANEL_WIDTH - 1 - x;
        return segment_remap ? BACK_PANEL_WIDTH - 1 - segment : segment;
    }

    /* The level driven on each panel pixel, or -1 where nothing is lit. */
    void levels(int8_t* out, bool supply) const {
        const bool lit = display_on && supply;
        for (int y = 0; y < BACK_PANEL_HEIGHT; y++) {
            const int r = row_of_line(y);
            for (int x = 0; x < BACK_PANEL_WIDTH; x++) {
                int8_t level = -1;
                if (lit && r >= 0) {
                    const int p = pixel_of_column(x);
                    const uint8_t b = ram[r][p / 2];
                    level = (int8_t)((p & 1) ? (b >> 4) : (b & 0x0F));
                    if (all_on)
                        level = 15;
                    else if (inverse)
                        level = (int8_t)(15 - level);
                }
                out[y * BACK_PANEL_WIDTH + x] = level;
            }
        }
    }

    void picture(uint8_t* pixels, bool supply) const {
        int8_t shown[BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT];
        levels(shown, supply);
        for (size_t i = 0; i < sizeof(shown); i++)
            pixels[i] = shown[i] < 0 ? 0 : (uint8_t)(shown[i] * 17);
    }

    /* The grey of each level's light at the present table and contrast. */
    void glass_greys(uint8_t greys[16]) const {
        const double current = (contrast + 1) / 256.0;
        for (int v = 0; v < 16; v++) {
            const int pulse = v == 0 ? 0 : grey_levels[v - 1];
            const double duty = (pulse > kFullPulse ? kFullPulse : pulse) / (double)kFullPulse;
            greys[v] = srgb_grey(duty * current);
        }
    }

    void glass(uint8_t* pixels, bool supply) const {
        int8_t shown[BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT];
        levels(shown, supply);
        uint8_t greys[16];
        glass_greys(greys);
        for (size_t i = 0; i < sizeof(shown); i++)
            pixels[i] = shown[i] < 0 ? 0 : greys[shown[i]];
    }

    std::mutex mutex;
    std::condition_variable fr_wake;

    uint8_t ram[BACK_PANEL_RAM_ROWS][BACK_PANEL_RAM_BYTES];
    uint8_t last_args[256][15];
    bool display_on;
    uint8_t contrast;
    uint16_t multiplex;
    uint8_t offset, start_line;
    bool segment_remap, com_reversed;
    uint8_t addressing, display_mode;
    bool inverse, all_on, locked;
    uint8_t column_start, column_end, row_start, row_end, column, row;
    uint8_t grey_levels[15];
    uint64_t commands, unknown_commands, data_bytes;

    /* Parser. */
    bool pending;
    uint8_t op = 0;
    uint8_t args[15] = {};
    size_t nargs = 0, wanted = 0;

    bool recording = false;
    std::vector<BackPanelByte> recorded;

    /* Frame sync. */
    bool attached = false;
    bool fr_auto = true;
    bool fr_quit = false;
    bool fr_level = false;
    uint64_t fr_rising = 0;
    std::thread fr_thread;
};

Panel& panel = *new Panel;

void on_spi_byte(uint8_t byte, int dc_line, int cs_line, void*) {
    /* Not selected: the controller ignores the bus. */
    if (cs_line != SimLineLow)
        return;
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.byte(byte, dc_line == SimLineHigh);
}

bool supply_on() {
    return sim_gpio_line(kPortC, kVccPin) == SimLineHigh;
}

void fr_drive(bool level) {
    sim_gpio_drive(kPortC, kFrPin, level ? 1 : 0);
}

/* Half a period per level on the fine clock. Every change of the run conditions notifies, so the
 * thread sleeps while the output is stopped (the long bound only covers a notification that came
 * just before the wait) and between edges. On a scaled clock the wait is at most 1 ms of real
 * time, so the scale coarsens the rate instead of stalling it. */
void fr_loop() {
    pthread_setname_np(pthread_self(), "sim-backpanel");
    std::unique_lock<std::mutex> lock(panel.mutex);
    uint64_t next = host_time_fine_ns() + kHalfPeriodNs;
    while (!panel.fr_quit) {
        const uint64_t now = host_time_fine_ns();
        if (!panel.fr_auto || !panel.display_on) {
            next = now + kHalfPeriodNs;
            panel.fr_wake.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        if (now >= next) {
            panel.fr_level = !panel.fr_level;
            if (panel.fr_level)
                panel.fr_rising++;
            const bool level = panel.fr_level;
            next = next + kHalfPeriodNs < now ? now + kHalfPeriodNs : next + kHalfPeriodNs;
            lock.unlock();
            fr_drive(level);
            lock.lock();
            continue;
        }
        const uint64_t cap = host_time_mode() == HostTimeModeScaled ? 1000000 : kHalfPeriodNs;
        const uint64_t wait_ns = next - now < cap ? next - now : cap;
        panel.fr_wake.wait_for(lock, std::chrono::nanoseconds(wait_ns));
    }
}

} // namespace

bool back_display_panel_start(char* error, size_t error_size) {
    {
        std::lock_guard<std::mutex> guard(panel.mutex);
        if (panel.attached) {
            snprintf(error, error_size, "the back display is already attached");
            return false;
        }
        panel.attached = true;
        panel.fr_quit = false;
        panel.fr_level = false;
    }
    /* The bus model calls in with its own lock held: attach outside ours. */
    fr_drive(false);
    sim_spi_attach(on_spi_byte, nullptr, kPortA, kCsPin, kPortC, kDcPin);
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.fr_thread = std::thread(fr_loop);
    return true;
}

void back_display_panel_stop(void) {
    {
        std::lock_guard<std::mutex> guard(panel.mutex);
        if (!panel.attached)
            return;
        panel.attached = false;
        panel.fr_quit = true;
        panel.fr_wake.notify_all();
    }
    panel.fr_thread.join();
    sim_spi_detach();
    sim_gpio_drive(kPortC, kFrPin, -1);
}

void back_display_panel_reset(void) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.reset_locked();
}

void back_display_panel_state(BackPanelState* state) {
    const bool supply = supply_on();
    std::lock_guard<std::mutex> guard(panel.mutex);
    *state = {};
    state->display_on = panel.display_on;
    state->supply_on = supply;
    state->lit = panel.display_on && supply;
    state->contrast = panel.contrast;
    state->multiplex = (uint8_t)panel.multiplex;
    state->offset = panel.offset;
    state->start_line = panel.start_line;
    state->segment_remap = panel.segment_remap;
    state->com_reversed = panel.com_reversed;
    state->addressing = panel.addressing;
    state->display_mode = panel.display_mode;
    state->inverse = panel.inverse;
    state->all_on = panel.all_on;
    state->column_start = panel.column_start;
    state->column_end = panel.column_end;
    state->row_start = panel.row_start;
    state->row_end = panel.row_end;
    state->column = panel.column;
    state->row = panel.row;
    memcpy(state->grey_levels, panel.grey_levels, sizeof(state->grey_levels));
    state->commands = panel.commands;
    state->unknown_commands = panel.unknown_commands;
    state->data_bytes = panel.data_bytes;
}

size_t back_display_panel_last_arguments(uint8_t opcode, uint8_t* arguments) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    const int count = argument_count(opcode);
    if (count <= 0)
        return 0;
    memcpy(arguments, panel.last_args[opcode], (size_t)count);
    return (size_t)count;
}

void back_display_panel_ram(uint8_t* ram) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    memcpy(ram, panel.ram, kRamSize);
}

void back_display_panel_picture(uint8_t* pixels) {
    const bool supply = supply_on();
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.picture(pixels, supply);
}

void back_display_panel_glass(uint8_t* pixels) {
    const bool supply = supply_on();
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.glass(pixels, supply);
}

void back_display_panel_glass_greys(uint8_t* greys) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.glass_greys(greys);
}

bool back_display_panel_capture_png(
    const char* path, BackPanelView view, uint8_t* taken_contrast, char* error, size_t error_size
) {
    std::vector<uint8_t> pixels(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
    uint8_t contrast, table[15];
    {
        const bool supply = supply_on();
        std::lock_guard<std::mutex> guard(panel.mutex);
        if (view == BackPanelViewGlass)
            panel.glass(pixels.data(), supply);
        else
            panel.picture(pixels.data(), supply);
        contrast = panel.contrast;
        memcpy(table, panel.grey_levels, sizeof(table));
    }
    if (taken_contrast)
        *taken_contrast = contrast;
    /* The file says which view it holds and the settings the light depends on. */
    char contrast_text[8], table_text[15 * 3];
    snprintf(contrast_text, sizeof(contrast_text), "%u", (unsigned)contrast);
    for (int i = 0, at = 0; i < 15; i++)
        at += snprintf(table_text + at, sizeof(table_text) - at, i ? " %02X" : "%02X", table[i]);
    const SimPngText texts[] = {
        {"Description",
         view == BackPanelViewGlass
             ? "Light of the glass: grey-scale table and contrast applied, relative luminance "
               "in sRGB"
             : "Display memory: level v as grey v x 17; grey-scale table and contrast not "
               "applied"},
        {"Contrast", contrast_text},
        {"Grey-scale table", table_text},
    };
    return sim_png_write_text(
        path,
        pixels.data(),
        BACK_PANEL_WIDTH,
        BACK_PANEL_HEIGHT,
        SimPngFormatGray8,
        texts,
        sizeof(texts) / sizeof(texts[0]),
        error,
        error_size
    );
}

void back_display_panel_record(bool on) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.recording = on;
    panel.recorded.clear();
}

size_t back_display_panel_recorded(BackPanelByte* bytes, size_t max) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    const size_t n = panel.recorded.size() < max ? panel.recorded.size() : max;
    if (bytes && n)
        memcpy(bytes, panel.recorded.data(), n * sizeof(BackPanelByte));
    return panel.recorded.size();
}

void back_display_panel_fr_run(void) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    panel.fr_auto = true;
    panel.fr_wake.notify_all();
}

void back_display_panel_fr_stop(void) {
    bool was_high;
    {
        std::lock_guard<std::mutex> guard(panel.mutex);
        panel.fr_auto = false;
        was_high = panel.fr_level;
        panel.fr_level = false;
    }
    if (was_high)
        fr_drive(false);
}

void back_display_panel_fr_step(uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        {
            std::lock_guard<std::mutex> guard(panel.mutex);
            panel.fr_rising++;
        }
        fr_drive(true);
        fr_drive(false);
    }
}

uint64_t back_display_panel_fr_rising_edges(void) {
    std::lock_guard<std::mutex> guard(panel.mutex);
    return panel.fr_rising;
}
