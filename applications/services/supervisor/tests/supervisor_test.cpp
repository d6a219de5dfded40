/* The supervisor on its thread under the real GUI and storage services, with stand-ins for the
 * power service and the intercom's hub: what the warnings do to key dispatch, their pictures
 * against labels built from the same rules, and their precedence. Manual time. */

#include "modules_test_env.h"

#include "label_i.h"

#include <intercom.h>
#include <power.h>
#include <supervisor.h>

MODULES_TEST_DISPLAY_STUBS()

using modules_test::frame;
using modules_test::locked;
using modules_test::refresh;
using modules_test::root;
using modules_test::run;

namespace {

std::atomic<bool> battery_ready{false};
std::atomic<int> power_offs{0};
RuvoPubSub* power_hub = nullptr;
RuvoPubSub* intercom_hub = nullptr;
int intercom_stand_in;

} // namespace

/* Stand-ins for the services the supervisor asks. */
extern "C" {
bool power_is_battery_ready(Power*) {
    return battery_ready.load();
}
RuvoPubSub* power_get_pubsub(Power*) {
    return power_hub;
}
bool power_off(Power*) {
    power_offs++;
    return false;
}
void power_reboot(Power*, PowerRebootMode) {
}
RuvoPubSub* intercom_get_pubsub(Intercom*) {
    return intercom_hub;
}
}

namespace {

std::atomic<int> main_keys{0};

bool main_callback(const InputEvent*, void*) {
    main_keys++;
    return true;
}

void start_supervisor() {
    static bool started = false;
    if (started)
        return;
    started = true;
    run([] {
        power_hub = ruvo_pubsub_alloc();
        intercom_hub = ruvo_pubsub_alloc();
        ruvo_record_create("intercom", &intercom_stand_in);
    });
    locked([] {
        gui_layer_add_input_callback(
            gui_get_layer(modules_test::g_gui, GuiLayerIdMain), main_callback, nullptr
        );
    });
    RuvoThread* thread = ruvo_thread_alloc_service("Supervisor", 4096, supervisor_start, nullptr);
    ruvo_thread_set_appid(thread, "supervisor");
    ruvo_thread_start(thread);
    for (int i = 0; i < 200; i++)
        harness::advance(1);
    refresh();
}

void power_event(PowerEventType type) {
    run([type] {
        PowerEvent event = {type};
        ruvo_pubsub_publish(power_hub, &event);
    });
    refresh();
}

void intercom_error(const char* text) {
    run([text] {
        IntercomEvent event = {IntercomEventTypeError, text};
        ruvo_pubsub_publish(intercom_hub, &event);
    });
    refresh();
}

int keys_reaching_main() {
    const int before = main_keys.load();
    const InputKey keys[] = {InputKeyOk, InputKeyBack, InputKeyStart, InputKeyUp};
    for (InputKey key : keys)
        for (InputType type : {InputTypePress, InputTypeShort, InputTypeRelease})
            modules_test::publish(key, type);
    harness::settle();
    return main_keys.load() - before;
}

/* The picture a warning label gives, built here from the rules: on the System layer, padding of
 * half the display on each side, centred, black at 0.9, the text centred, line spacing 4 at the
 * back. Answers both frames. */
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> reference(const char* front, const char* back) {
    Label* labels[2] = {};
    locked([&] {
        /* The displays' normal fonts, as their themes name them. */
        const lv_font_t* front_font = lv_theme_get_font_normal(&root(GuiDisplayIdFront)->base);
        const lv_font_t* back_font = lv_theme_get_font_normal(&root(GuiDisplayIdBack)->base);
        for (GuiDisplayId d : {GuiDisplayIdBack, GuiDisplayIdFront}) {
            Label* label = label_alloc(root(d, GuiLayerIdSystem));
            const int32_t w = d == GuiDisplayIdFront ? 72 : 160;
            const int32_t h = d == GuiDisplayIdFront ? 16 : 80;
            widget_set_padding(label_get_base(label), w / 2, w / 2, h / 2, h / 2);
            widget_set_align(label_get_base(label), AlignCenter);
            widget_set_background_color(label_get_base(label), (Color){0, 0, 0}, 0.9f);
            label_set_text_align(label, TextAlignCenter);
            lv_obj_set_style_text_font(
                &label_get_base(label)->base,
                d == GuiDisplayIdFront ? front_font : back_font,
                LV_PART_MAIN
            );
            if (d == GuiDisplayIdBack)
                label_set_line_spacing(label, 4);
            label_set_text(label, d == GuiDisplayIdFront ? front : back);
            labels[d] = label;
        }
    });
    refresh();
    auto out = std::make_pair(frame(GuiDisplayIdFront), frame(GuiDisplayIdBack));
    locked([&] {
        label_free(labels[0]);
        label_free(labels[1]);
    });
    refresh();
    return out;
}

bool lit(const std::vector<uint8_t>& fb) {
    for (uint8_t v : fb)
        if (v > 40)
            return true;
    return false;
}

TEST(Supervisor, WarningsShowTheirLabelsAndLockedOnesConsumeEveryKey) {
    battery_ready = false;
    start_supervisor();
    /* No battery at start: the warning shows and every key stops at the System layer. */
    const auto no_battery = std::make_pair(frame(GuiDisplayIdFront), frame(GuiDisplayIdBack));
    EXPECT_TRUE(lit(no_battery.first));
    EXPECT_TRUE(lit(no_battery.second));
    EXPECT_EQ(keys_reaching_main(), 0);

    power_event(PowerEventBatteryPresent);
    EXPECT_FALSE(lit(frame(GuiDisplayIdFront)));
    EXPECT_FALSE(lit(frame(GuiDisplayIdBack)));
    EXPECT_EQ(keys_reaching_main(), 12);
    EXPECT_EQ(
        reference("Battery not present\nConnect battery",
                  "Battery not present\nPlease connect battery\n>_<"),
        no_battery
    );

    /* A low battery locks nothing and is gone 5 s after it came. */
    power_event(PowerEventBatteryLowStart);
    const auto low = std::make_pair(frame(GuiDisplayIdFront), frame(GuiDisplayIdBack));
    EXPECT_TRUE(lit(low.second));
    EXPECT_EQ(keys_reaching_main(), 12);
    harness::advance(4700);
    refresh();
    EXPECT_EQ(frame(GuiDisplayIdBack), low.second);
    harness::advance(300);
    refresh();
    EXPECT_FALSE(lit(frame(GuiDisplayIdBack)));
    EXPECT_EQ(reference("Battery low", "Battery low"), low);

    /* The link error names the link's own text at the back and locks the keys. */
    const auto link = reference(
        "Intercom error\nUpdate firmware", "Intercom error\nPlease update firmware\n\"Other side has died\""
    );
    const auto plain_link =
        reference("Intercom error\nUpdate firmware", "Intercom error\nPlease update firmware");
    intercom_error("Other side has died");
    EXPECT_EQ(frame(GuiDisplayIdFront), link.first);
    EXPECT_EQ(frame(GuiDisplayIdBack), link.second);
    EXPECT_EQ(keys_reaching_main(), 0);

    /* A warning of higher precedence replaces it and goes again. */
    power_event(PowerEventBatteryNotPresent);
    EXPECT_EQ(frame(GuiDisplayIdBack), no_battery.second);
    power_event(PowerEventBatteryPresent);
    EXPECT_EQ(frame(GuiDisplayIdFront), link.first);
    EXPECT_EQ(frame(GuiDisplayIdBack), plain_link.second);
    /* The link repeats its error every few seconds, which brings its text back. */
    intercom_error("Other side has died");
    EXPECT_EQ(frame(GuiDisplayIdBack), link.second);
}

} // namespace


MODULES_TEST_MAIN()
