/* The status bar on its thread under the real GUI and storage services, with stand-ins for the
 * power and audio services: the column's pictures against pictures built here from the layout's
 * geometry, the generated icon files and the small font's glyphs, and the order of its requests
 * and the GUI lock. Manual time. */

#include "modules_test_env.h"

#include "status_indicators_i.h"

#include <audio.h>
#include <lv_fonts.h>
#include <power.h>
#include <status_bar.h>

MODULES_TEST_DISPLAY_STUBS()

using modules_test::frame;
using modules_test::locked;
using modules_test::refresh;
using modules_test::root;
using modules_test::run;

namespace {

/* What the stand-ins answer. */
std::mutex state_mutex;
PowerInfo power_info = {};
bool usb_connected = false;
float volume = 0.3f;

// Atomic, so a test can poll the counts without taking state_mutex.
std::atomic<int> info_requests{0}, usb_requests{0}, volume_requests{0};
// Both hubs are null until start_status_bar allocates them; that has to happen before the service
// thread starts, since the getters hand out whatever is here.
RuvoPubSub* power_hub = nullptr;
RuvoPubSub* audio_hub = nullptr;
int audio_stand_in;

} // namespace

extern "C" {
void power_get_info(Power*, PowerInfo* info) {
    std::lock_guard<std::mutex> guard(state_mutex);
    *info = power_info;
    info_requests++;
}
bool power_is_usb_connected(Power*) {
    std::lock_guard<std::mutex> guard(state_mutex);
    usb_requests++;
    return usb_connected;
}
RuvoPubSub* power_get_pubsub(Power*) {
    return power_hub;
}
float audio_get_volume(Audio*) {
    std::lock_guard<std::mutex> guard(state_mutex);
    volume_requests++;
    return volume;
}
RuvoPubSub* audio_get_pubsub(Audio*) {
    return audio_hub;
}
}

namespace {

constexpr int kWidth = 160, kHeight = 80;
// 148 + 12 = 160, so the column ends flush with the display's right edge.
constexpr int kColumnX = 148, kColumnWidth = 12;
const char* const kImages = "/ext/apps_assets/status_bar/images/";

/* An ARGB8888 image file of LVGL's format, read here from the generated assets. */
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

// Parses the 12-byte header by hand: a magic byte, the colour format, then width, height and
// stride as little-endian 16-bit values at offsets 4, 6 and 8. The pixel rows follow.
Picture icon(const char* name) {
    const std::string data = storage_test::host_read(std::string(ZOLT_ASSETS_DIR) + kImages + name);
    Picture p;
    EXPECT_GE(data.size(), 12U) << name;
    // EXPECT_GE records a failure but does not return, so a short file has to leave here before
    // its header is read.
    if (data.size() < 12)
        return p;
    const uint8_t* h = (const uint8_t*)data.data();
    EXPECT_EQ(h[0], 0x19);
    EXPECT_EQ(h[1], 0x10) << name << " is not ARGB8888";
    p.width = h[4] | h[5] << 8;
    p.height = h[6] | h[7] << 8;
    const int stride = h[8] | h[9] << 8;
    EXPECT_EQ(data.size(), 12U + (size_t)stride * p.height);
    // Copies 4 * width bytes of each row and drops any stride padding, so that image() can index
    // the pixels as row * width + col.
    for (int y = 0; y < p.height; y++)
        p.bgra.insert(p.bgra.end(), data.begin() + 12 + y * stride, data.begin() + 12 + y * stride + 4 * p.width);
    return p;
}

/* The back display's grey of a colour (LVGL's luminance weights). */
uint8_t grey(uint8_t r, uint8_t g, uint8_t b) {
    return (uint8_t)((r * 77U + g * 151U + b * 28U) >> 8);
}

/* LVGL centres an object at half the outer size less half its own, each halved on its own. */
int centre(int outer, int inner) {
    return outer / 2 - inner / 2;
}

// All four bounds are inclusive, so a box of width w ends at x1 + w - 1.
struct Clip {
    int x1, y1, x2, y2;
};

class BackPicture {
  public:
    std::vector<uint8_t> px = std::vector<uint8_t>(kWidth * kHeight, 0);

    // Opacity below 2 draws nothing and from 253 up replaces the pixel, as LVGL's own limits do;
    // between them the value is blended with rounding. White at opacity 128 over black gives (255
    // * 128 + 127) / 255 = 128.
    void put(int x, int y, uint8_t value, uint32_t opa, const Clip& clip) {
        if (x < clip.x1 || x > clip.x2 || y < clip.y1 || y > clip.y2 || opa < 2)
            return;
        uint8_t& p = px[(size_t)y * kWidth + x];
        p = opa >= 253 ? value : (uint8_t)((value * opa + p * (255 - opa) + 127) / 255);
    }
    void image(const Picture& picture, int x, int y, const Clip& clip) {
        for (int row = 0; row < picture.height; row++)
            for (int col = 0; col < picture.width; col++) {
                const uint8_t* p = &picture.bgra[((size_t)row * picture.width + col) * 4];
                // The bytes of a pixel are blue, green, red, alpha, hence the reversed indices for
                // grey().
                put(x + col, y + row, grey(p[2], p[1], p[0]), p[3], clip);
            }
    }
    void fill(int x1, int y1, int x2, int y2, const Clip& clip) {
        for (int y = y1; y <= y2; y++)
            for (int x = x1; x <= x2; x++)
                put(x, y, 0xFF, 255, clip);
    }
    /* White text from the pen at x, the line's top at y. */
    void text(const lv_font_t* font, const std::string& text, int x, int y, const Clip& clip) {
        for (char c : text) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(font, &g, (uint8_t)c, 0));
            const uint8_t* bits = (const uint8_t*)font->get_glyph_bitmap(&g, nullptr);
            // line_height - base_line is the baseline's distance from the line's top; the glyph's
            // box ends ofs_y above that baseline, and its top is box_h higher.
            const int top = y + (font->line_height - font->base_line) - g.box_h - g.ofs_y;
            for (int row = 0; row < g.box_h; row++)
                for (int col = 0; col < g.box_w; col++) {
                    // The glyph's bits run on from row to row with no padding, highest bit first.
                    // In a box 3 wide, row 1, column 2 is bit 5: byte 0, mask 0x04.
                    const int bit = row * g.box_w + col;
                    if (bits[bit >> 3] & (0x80 >> (bit & 7)))
                        put(x + g.ofs_x + col, top + row, 0xFF, 255, clip);
                }
            x += g.adv_w;
        }
    }
};

// Sums the advances without kerning (next character 0), the same way text() moves its pen, so
// measured and drawn widths agree.
int text_width(const lv_font_t* font, const std::string& text) {
    int width = 0;
    for (char c : text)
        width += lv_font_get_glyph_width(font, (uint8_t)c, 0);
    return width;
}

struct Column {
    bool sound_on;
    bool usb;
    unsigned charge; /* what the gauge shows */
    bool charging;
    bool error = false;
};

/* The column by the layout's rules: 12 wide at the right edge, paddings top 2 and bottom 1,
 * 3 pixels between the icons, each centred in a row of its own height; the battery gauge at the
 * bottom, its outline over the label (1 pixel apart), both centred on the column. */
std::vector<uint8_t> expected(const Column& c) {
    // Static, so the icon files are read and checked on the first call only.
    static const Picture ble = icon("ble_6x8.bin"), wifi = icon("wifi_8x8.bin"),
                         sound_on = icon("sound_on_8x8.bin"), sound_off = icon("sound_off_8x8.bin"),
                         usb = icon("usb_8x12.bin"), battery = icon("battery_8x18.bin"),
                         charging = icon("battery_charging_4x7.bin"),
                         error = icon("battery_error_2x9.bin");
    const lv_font_t* font = &lv_font_tiny5_8; // the back theme's small font
    const Clip column = {kColumnX, 0, kColumnX + kColumnWidth - 1, kHeight - 1};
    BackPicture p;
    int y = 2;
    // With the heights in the file names, the rows start at y = 2, 13, 24 and 35, each 3 pixels
    // below the one before. USB comes last, so leaving it out moves no other icon.
    for (const Picture* row : {&ble, &wifi, c.sound_on ? &sound_on : &sound_off, &usb}) {
        if (row == &usb && !c.usb)
            break;
        p.image(*row, kColumnX + centre(kColumnWidth, row->width), y, column);
        y += row->height + 3;
    }

    const std::string label = std::to_string(c.charge);
    const int label_width = text_width(font, label) + 1; // left padding 1
    const int gauge_height = battery.height + 1 + font->line_height;
    const int gauge_y = kHeight - 1 - gauge_height;
    // The outline and the label are each centred in a track as wide as the wider of the two, and
    // the track is centred in the column. The steps stay separate because each one rounds on its
    // own.
    const int track = std::max(battery.width, label_width);
    const int track_x = kColumnX + centre(kColumnWidth, track);
    const int bx = track_x + centre(track, battery.width);
    p.image(battery, bx, gauge_y, column);
    const Clip outline = {bx, gauge_y, bx + battery.width - 1, gauge_y + battery.height - 1};
    // The error mark takes the place of both the fill and the charging mark; the outline above and
    // the label below are drawn either way.
    if (!c.error) {
        /* The fill's box: the outline less 2 left, 2 right, 3 on top and 2 below. */
        const int fx1 = bx + 2, fx2 = bx + battery.width - 3;
        const int fy1 = gauge_y + 3, fy2 = gauge_y + battery.height - 3;
        // An 8x18 outline leaves a box 4 wide and 13 high, and the division rounds down: charge 64
        // fills 13 * 64 / 100 = 8 rows, charge 7 fills none. The rows are counted up from the
        // bottom.
        const int rows = (fy2 - fy1 + 1) * (int)c.charge / 100;
        if (rows > 0)
            p.fill(fx1, fy2 - rows + 1, fx2, fy2, outline);
        // Centred in the fill's box, not in the outline, and drawn after the fill so that it lies
        // on top of it.
        if (c.charging)
            p.image(charging, fx1 + centre(fx2 - fx1 + 1, charging.width),
                    fy1 + centre(fy2 - fy1 + 1, charging.height), outline);
    } else {
        p.image(error, bx + centre(battery.width, error.width),
                gauge_y + centre(battery.height, error.height), outline);
    }
    // The width being centred includes the label's left padding, so the pen starts one pixel
    // further in.
    const int lx = track_x + centre(track, label_width);
    p.text(font, label, lx + 1, gauge_y + battery.height + 1, column);
    return p.px;
}

/* Columns of a frame as text art, for failure messages. */
std::string art(const std::vector<uint8_t>& fb) {
    std::string out;
    for (int y = 0; y < kHeight; y++) {
        for (int x = kColumnX - 4; x < kWidth; x++) {
            const uint8_t v = fb[(size_t)y * kWidth + x];
            out += v == 0 ? '.' : v == 0xFF ? '#' : '+';
        }
        out += '\n';
    }
    return out;
}

// Compares the whole back frame, not just the column, so a stray pixel anywhere on the display
// fails as well.
#define EXPECT_COLUMN(column)                                               \
    do {                                                                    \
        const auto want = expected(column);                                 \
        const auto got = frame(GuiDisplayIdBack);                           \
        EXPECT_EQ(got, want) << "got\n" << art(got) << "want\n" << art(want); \
    } while (0)

void set_state(const std::function<void()>& change) {
    std::lock_guard<std::mutex> guard(state_mutex);
    change();
}

void publish_power(PowerEventType type) {
    run([type] {
        PowerEvent event = {type};
        ruvo_pubsub_publish(power_hub, &event);
    });
}

void publish_volume() {
    run([] {
        AudioEvent event = {AudioEventVolumeUpdate};
        ruvo_pubsub_publish(audio_hub, &event);
    });
}

// Starts the service once per process; later calls return at once and find the bar in whatever
// state it was left. A test therefore sets its values and publishes the events it depends on.
void start_status_bar() {
    static bool started = false;
    if (started)
        return;
    started = true;
    for (const char* name :
         {"ble_6x8.bin", "wifi_8x8.bin", "sound_on_8x8.bin", "sound_off_8x8.bin", "usb_8x12.bin",
          "battery_8x18.bin", "battery_charging_4x7.bin", "battery_error_2x9.bin"}) {
        modules_test::put_asset(std::string(kImages) + name);
    }
    // The hubs and the audio record have to exist before the service thread starts, because the
    // bar gets its subscriptions through them.
    run([] {
        power_hub = ruvo_pubsub_alloc();
        audio_hub = ruvo_pubsub_alloc();
        ruvo_record_create(RECORD_AUDIO, &audio_stand_in);
    });
    /* Something already on the layer, as a warning shown at boot is: it stays in front. */
    Widget* warning = nullptr;
    locked([&] { warning = widget_alloc(root(GuiDisplayIdBack, GuiLayerIdSystem)); });
    RuvoThread* thread = ruvo_thread_alloc_service("StatusBarSrv", 2048, status_bar_srv, nullptr);
    ruvo_thread_set_appid(thread, "status_bar");
    ruvo_thread_start(thread);
    // Time is manual, so the service only gets on while the loop advances it; the bound turns a
    // service that never creates its record into a failed assertion.
    for (int i = 0; i < 2000 && !ruvo_record_exists(RECORD_STATUS_BAR); i++)
        harness::advance(1);
    ASSERT_TRUE(ruvo_record_exists(RECORD_STATUS_BAR));
    locked([&] {
        lv_obj_t* layer = &root(GuiDisplayIdBack, GuiLayerIdSystem)->base;
        // LVGL draws later children on top: the bar has to be child 0 and the older warning child
        // 1, although the bar was added second. The warning is then freed so that only the column
        // is left in the pictures.
        EXPECT_EQ(lv_obj_get_child_count(layer), 2U);
        EXPECT_EQ(lv_obj_get_child(layer, 1), &warning->base);
        widget_free(warning);
    });
    refresh();
}

TEST(StatusBar, TheColumnFollowsPowerAndAudio) {
    /* A full battery at start shows the charge as the charger reports it; from the first
     * charge update on it shows 100. */
    set_state([] {
        power_info = {};
        power_info.charge = 97;
        power_info.is_full_charged = true;
        usb_connected = false;
        volume = 0.3f;
    });
    start_status_bar();
    // Carried from step to step: each step's shows changes only the fields its events should
    // alter, so everything else must stay as it was.
    Column column = {.sound_on = true, .usb = false, .charge = 97, .charging = false};
    EXPECT_COLUMN(column);

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<PowerEventType> power; /* events published, in order */
        bool volume_event;
        std::function<void(Column&)> shows;
    } steps[] = {
        {"volume 0", [] { volume = 0.0f; }, {}, true, [](Column& c) { c.sound_on = false; }},
        {"volume just above 0", [] { volume = 0.01f; }, {}, true, [](Column& c) { c.sound_on = true; }},
        {"USB plugged", [] { usb_connected = true; }, {PowerEventUsbConnectionStateUpdate}, false,
         [](Column& c) { c.usb = true; }},
        {"a full charge reported as 97", [] {}, {PowerEventChargeAmountUpdate}, false,
         [](Column& c) { c.charge = 100; }},
        {"charging", [] { power_info.is_charging = true; power_info.is_full_charged = false;
                          // Only the charging event follows, so the label keeps its 100 although
                          // the charge is now 64; the next step's charge event brings the new
                          // number.
                          power_info.charge = 64; },
         {PowerEventChargingStateUpdate}, false, [](Column& c) { c.charging = true; }},
        {"the charge moves", [] {}, {PowerEventChargeAmountUpdate}, false,
         [](Column& c) { c.charge = 64; }},
        {"USB unplugged", [] { usb_connected = false; power_info.is_charging = false;
                               // Three values change and each has its own event. At charge 7 the
                               // fill has no rows, but the label still reads 7.
                               power_info.charge = 7; },
         {PowerEventUsbConnectionStateUpdate, PowerEventChargingStateUpdate,
          PowerEventChargeAmountUpdate},
         false, [](Column& c) { c.usb = false; c.charging = false; c.charge = 7; }},
        {"an empty cell", [] { power_info.charge = 0; }, {PowerEventChargeAmountUpdate}, false,
         [](Column& c) { c.charge = 0; }},
        {"events the bar does not follow", [] { power_info.charge = 50; usb_connected = true;
                                                 // All three values change, but none of the events
                                                 // published is one the bar follows, so the column
                                                 // must stay exactly as the step before left it.
                                                 volume = 0.0f; },
         {PowerEventBatteryLowStart, PowerEventBatteryCriticalStart, PowerEventBatteryNotPresent},
         false, [](Column&) {}},
    };
    for (Step& step : steps) {
        SCOPED_TRACE(step.what);
        set_state(step.change);
        for (PowerEventType type : step.power)
            publish_power(type);
        if (step.volume_event)
            publish_volume();
        refresh();
        step.shows(column);
        EXPECT_COLUMN(column);
    }
}

TEST(StatusBar, ServicesAreAskedBeforeTheGuiLockIsTaken) {
    start_status_bar();
    set_state([] {
        power_info.charge = 42;
        power_info.is_charging = false;
        usb_connected = true;
        volume = 0.5f;
    });
    // Taken after the start, because the bar may already have asked by then; only requests beyond
    // these counts prove an answer to the events below.
    const int info_before = info_requests, usb_before = usb_requests, volume_before = volume_requests;
    /* The GUI lock held here: the bar can only get its answers if it asks without the lock. */
    run([&] {
        gui_lock(modules_test::g_gui);
        PowerEvent charge = {PowerEventChargeAmountUpdate};
        PowerEvent usb = {PowerEventUsbConnectionStateUpdate};
        AudioEvent sound = {AudioEventVolumeUpdate};
        ruvo_pubsub_publish(power_hub, &charge);
        ruvo_pubsub_publish(power_hub, &usb);
        ruvo_pubsub_publish(audio_hub, &sound);
        // A bar that took the GUI lock before asking would block here and leave a count unchanged.
        // The bound ends the wait after 2000 delays, so the lock is released and the checks below
        // report it.
        for (int i = 0; i < 2000 && (info_requests == info_before || usb_requests == usb_before ||
                                     volume_requests == volume_before);
             i++)
            ruvo_delay_ms(1);
        gui_unlock(modules_test::g_gui);
    });
    EXPECT_GT(info_requests, info_before);
    EXPECT_GT(usb_requests, usb_before);
    EXPECT_GT(volume_requests, volume_before);
    refresh();
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_COLUMN((Column{.sound_on = true, .usb = true, .charge = 42, .charging = false}));
}

TEST(StatusIndicators, TheErrorMarkReplacesTheBar) {
    start_status_bar();
    /* The bar's own gauge, so the picture is the column's. */
    set_state([] {
        power_info = {};
        power_info.charge = 80;
        power_info.is_charging = true;
        usb_connected = false;
        volume = 1.0f;
    });
    // All four parts are published because an earlier test may have left the running bar showing
    // other values.
    publish_power(PowerEventChargeAmountUpdate);
    publish_power(PowerEventChargingStateUpdate);
    publish_power(PowerEventUsbConnectionStateUpdate);
    publish_volume();
    refresh();
    Column column = {.sound_on = true, .usb = false, .charge = 80, .charging = true};
    EXPECT_COLUMN(column);
    BatteryStatusIndicator* battery = nullptr;
    locked([&] {
        Widget* system = root(GuiDisplayIdBack, GuiLayerIdSystem);
        lv_obj_t* bar = lv_obj_get_child(&system->base, 0);
        // In the column's order from top to bottom. The USB widget is counted even though USB is
        // off here: it is hidden, not removed.
        const char* const classes[] = {
            "widget-ble-state-indicator", "widget-wifi-state-indicator",
            "widget-audio-state-indicator", "widget-usb-state-indicator",
            "widget-battery-state-indicator"};
        for (uint32_t i = 0; i < lv_obj_get_child_count(bar); i++) {
            lv_obj_t* child = lv_obj_get_child(bar, (int32_t)i);
            EXPECT_STREQ(lv_obj_get_class(child)->name, classes[i]);
            if (i == 4)
                battery = (BatteryStatusIndicator*)child;
        }
        EXPECT_EQ(lv_obj_get_child_count(bar), 5U);
        ASSERT_TRUE(battery);
        battery_status_indicator_set_error_state(battery, true);
    });
    refresh();
    column.error = true;
    EXPECT_COLUMN(column);
    // No event is published after this, so the fill at 80 and the charging mark must come back
    // from what the indicator already holds.
    locked([&] { battery_status_indicator_set_error_state(battery, false); });
    refresh();
    column.error = false;
    EXPECT_COLUMN(column);
}

// EXPECT_DEATH runs its statement in a child process, so the stop does not end the test, and the
// GUI lock taken in the last case needs no unlock. There 100 is the highest charge accepted and
// 101 must stop.
TEST(StatusIndicatorsDeathTest, MisuseStops) {
    EXPECT_DEATH(ble_status_indicator_alloc(nullptr), "ruvo_check failed");
    EXPECT_DEATH(battery_status_indicator_alloc(nullptr), "ruvo_check failed");
    EXPECT_DEATH(audio_status_indicator_set_volume(nullptr, 1.0f), "ruvo_check failed");
    EXPECT_DEATH(
        modules_test::run([] {
            gui_lock(modules_test::g_gui);
            BatteryStatusIndicator* battery =
                battery_status_indicator_alloc(root(GuiDisplayIdBack, GuiLayerIdMain));
            battery_status_indicator_set_charge_amount(battery, 100);
            battery_status_indicator_set_charge_amount(battery, 101);
        }),
        "ruvo_check failed"
    );
}

} // namespace

MODULES_TEST_MAIN()
