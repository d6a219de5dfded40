/*
 * Drives a Wi-Fi packet-error test by typing text commands into the co-processor's shell through a
 * PerCli client. The list callbacks write the chosen values into WifiPerCliSettings; a start
 * allocates the client, launches the remote test application, waits for it to come up and sends
 * the settings as one block of commands. Counters then come back through the refresh callback to
 * the status label. A single static client pointer tells whether a session is open, and the stop
 * path frees it, so each start needs the previous session to have been stopped.
 */
#include "wifi_per_test.h"

#include "per_test_app.h"

#include <check.h>
#include <kernel.h>
#include <log.h>

#include <stdio.h>
#include <string.h>

#define WIFI_PER_TEST_TAG "WifiPerTest"
#define WIFI_PER_CLI_TAG  "WifiPerCli"

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static const char* const wifi_per_test_mode_work_text[] = {
    "burst", "continuous", "cw", "cw_low", "cw_high"};
static const char* const wifi_per_test_mode_text[] = {"Tx", "Rx"};
static const char* const wifi_per_test_rate_text[] = {
    "1",         "2",           "5.5",     "11",      "6",    "9",    "12",   "18",   "24",
    "36",        "48",          "54",      "MCS0",    "MCS1", "MCS2", "MCS3", "MCS4", "MCS5",
    "MCS6",      "MCS7",        "MCS7_SG", "802.11b_1", "802.11b_5.5", "802.11g", "802.11n",
};
static_assert(COUNT(wifi_per_test_rate_text) == 25, "rates");
#define WIFI_PER_TEST_RATE_DEFAULT 4 /* "6" */

// base has to stay the first member: the variant functions get a PerTestApp pointer and cast it to
// WifiPerTest. The two key arrays hold the text that the key-value entries point to, so they live
// as long as the list does. tx_power has one entry more than power_keys because its last key is a
// literal.
typedef struct {
    PerTestApp base;
    WifiPerCliSettings settings;
    char channel_keys[14][8];
    VarItemKeyValue channel[14];
    char power_keys[17][8];
    VarItemKeyValue tx_power[18];
} WifiPerTest;

// Non-null from a start until wifi_per_cli_stop, also after a start that failed halfway.
static PerCli* wifi_per_cli_instance = NULL;
static PerCliStats wifi_per_cli_stats[PerCliStatNum];

/* ---- the shell client ---- */

static void wifi_per_test_update(PerTestApp* app, int32_t crc_fail_cnt, int32_t crc_pass_cnt, int32_t rssi) {
    // Three 32-bit values take at most 11 characters each, which with 29 characters of fixed text
    // makes 62, so 80 bytes hold the longest result.
    char text[80];
    snprintf(
        text,
        sizeof(text),
        "Rssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld",
        (long)rssi,
        (long)crc_fail_cnt,
        (long)crc_pass_cnt
    );
    per_test_app_set_status(app, text);
}

// Picks the values by their PerCliStat index. It ends in per_test_app_set_status, which takes the
// GUI lock, so it must not be called with that lock held.
static void wifi_per_cli_refresh(PerCliStats* stats, void* context) {
    wifi_per_test_update(
        (PerTestApp*)context,
        stats[PerCliStatCrcFailCnt].value,
        stats[PerCliStatCrcPassCnt].value,
        stats[PerCliStatRssi].value
    );
}

// Not const: the context stays NULL here until wifi_per_cli_start fills in the application.
static PerCliConfig wifi_per_cli_config = {
    WIFI_PER_CLI_TAG, "WiFi_CLI_Worker", "WiFi_CLI_event_loop", wifi_per_cli_refresh, NULL};

static bool wifi_per_cli_data_tx(const char* data, size_t size) {
    return wifi_per_cli_instance && per_cli_data_tx(wifi_per_cli_instance, data, size);
}

static bool wifi_per_cli_send_word(const char* word) {
    char text[32];
    // n is the full length even if the text were cut, and it is used as the send size, so a word
    // may have at most 29 characters: 32 less the line end and the terminator.
    const int n = snprintf(text, sizeof(text), "%s\r\n", word);
    return wifi_per_cli_data_tx(text, (size_t)n);
}

bool wifi_per_cli_format_start(const WifiPerCliSettings* s, char* text, size_t size) {
    int n;
    // The parameters come first and the command that starts the test last. The default settings
    // give "set_power 127", "set_rate 6", "set_channel 1", "set_mode burst" and "tx_start", each
    // ended by CR LF.
    if (s->mode == 1)
        n = snprintf(
            text,
            size,
            "%s %d\r\n%s %s\r\n%s %d\r\n%s %s\r\n%s 1000\r\n",
            "set_power", s->tx_power,
            "set_rate", s->rate,
            "set_channel", s->channel,
            "set_mode", s->mode_work,
            "rx"
        );
    else if (s->mode == 0)
        n = snprintf(
            text,
            size,
            "%s %d\r\n%s %s\r\n%s %d\r\n%s %s\r\n%s\r\n",
            "set_power", s->tx_power,
            "set_rate", s->rate,
            "set_channel", s->channel,
            "set_mode", s->mode_work,
            "tx_start"
        );
    else
        return false;
    // snprintf returns the length without the terminator, so a result equal to size is already
    // truncated and counts as failure.
    return n > 0 && (size_t)n < size;
}

/* Stops the test, leaves the test application and ends the client. */
static void wifi_per_cli_stop(void) {
    // Makes the call repeatable: cleanup, stop and exit may each come here without knowing whether
    // a client is left.
    if (!wifi_per_cli_instance)
        return;
    wifi_per_cli_send_word("tx_stop");
    // The two waits hold the application thread for 1.5 seconds in all. Both words need the
    // client, so it is freed only after them.
    ruvo_delay_ms(1000);
    wifi_per_cli_send_word("exit");
    ruvo_delay_ms(500);
    RUVO_LOG_D(WIFI_PER_CLI_TAG, "End APP");
    per_cli_free(wifi_per_cli_instance);
    wifi_per_cli_instance = NULL;
}

static bool wifi_per_cli_start(PerTestApp* app, const WifiPerCliSettings* settings) {
    if (wifi_per_cli_instance)
        return false;
    // Set before the client exists, because its refresh callback needs the application as context.
    wifi_per_cli_config.context = app;
    wifi_per_cli_instance = per_cli_alloc(&wifi_per_cli_config, wifi_per_cli_stats);
    if (!wifi_per_cli_instance)
        return false;
    ruvo_delay_ms(100);
    wifi_per_test_update(app, 0, 0, 0);
    // Waits up to 5000 ms for the remote application to announce itself; the parameters are sent
    // only after that.
    if (!wifi_per_cli_send_word("wifi_rf_test") ||
        !per_cli_wait_stat(wifi_per_cli_instance, PerCliStatStartApp, 5000))
        return false; /* the client stays for the stop */
    char text[128];
    // The longest text the selectors can produce is 84 characters, so with 128 bytes only a mode
    // other than 0 or 1 gets to the crash.
    if (!wifi_per_cli_format_start(settings, text, sizeof(text)))
        ruvo_crash("Invalid mode");
    RUVO_LOG_D(WIFI_PER_CLI_TAG, "%s", text);
    per_cli_watch_reports(wifi_per_cli_instance);
    const bool sent = wifi_per_cli_data_tx(text, strlen(text));
    // Replaces the zeros shown above with what the statistics table holds now, without waiting for
    // the next report.
    wifi_per_cli_refresh(wifi_per_cli_stats, app);
    return sent;
}

/* ---- the application ---- */

static bool wifi_per_test_start(PerTestApp* app) {
    if (!wifi_per_cli_start(app, &((WifiPerTest*)app)->settings))
        return false;
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Start test");
    return true;
}

static void wifi_per_test_stop(PerTestApp* app) {
    (void)app;
    wifi_per_cli_stop();
}

static void wifi_per_test_exit(PerTestApp* app) {
    // True when the loop ended during a test or with a start still pending. The second stop below
    // then finds no client and returns at once.
    if (app->test_state != PerTestStateStop) {
        RUVO_LOG_I(WIFI_PER_TEST_TAG, "Stop test");
        wifi_per_cli_stop();
        app->test_state = PerTestStateStop;
    }
    wifi_per_cli_stop(); /* a client left over from a failed start */
}

static void on_mode_work(VarItem* item, void* context) {
    WifiPerTest* wifi = (WifiPerTest*)context;
    // Keeps a pointer into the static table, whose text later goes into the set_mode command
    // unchanged.
    wifi->settings.mode_work = wifi_per_test_mode_work_text[var_item_get_value(item)];
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Mode work set: %s", wifi->settings.mode_work);
}

static void on_mode(VarItem* item, void* context) {
    WifiPerTest* wifi = (WifiPerTest*)context;
    const int32_t index = var_item_get_value(item);
    // The position in the list is itself the mode: 0 for Tx, 1 for Rx.
    wifi->settings.mode = (uint8_t)index;
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Mode set: %s", wifi_per_test_mode_text[index]);
}

static void on_channel(VarItem* item, void* context) {
    WifiPerTest* wifi = (WifiPerTest*)context;
    // The item gives a position, not a channel: position 5 is the entry "2437" with value 6, and 6
    // is what gets stored.
    const VarItemKeyValue* kv = &wifi->channel[var_item_get_value(item)];
    wifi->settings.channel = (uint8_t)kv->value;
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Channel set: %s", kv->key);
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Channel value: %ld", (long)kv->value);
}

static void on_power(VarItem* item, void* context) {
    WifiPerTest* wifi = (WifiPerTest*)context;
    const VarItemKeyValue* kv = &wifi->tx_power[var_item_get_value(item)];
    wifi->settings.tx_power = (uint8_t)kv->value;
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Power set: %s", kv->key);
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Power value: %ld", (long)kv->value);
}

static void on_rate(VarItem* item, void* context) {
    WifiPerTest* wifi = (WifiPerTest*)context;
    wifi->settings.rate = wifi_per_test_rate_text[var_item_get_value(item)];
    RUVO_LOG_I(WIFI_PER_TEST_TAG, "Rate set: %s", wifi->settings.rate);
}

static void wifi_per_test_add_items(PerTestApp* app) {
    WifiPerTest* wifi = (WifiPerTest*)app;
    VarItemList* list = app->var_list;
    const WifiPerCliSettings* s = &wifi->settings;
    VarItem* item;
    item = var_item_list_add_selector(
        list, "Mode Work", NULL, wifi_per_test_mode_work_text, COUNT(wifi_per_test_mode_work_text),
        on_mode_work, wifi
    );
    // The settings hold this choice as text, with no index to read back, so the 0 must agree with
    // the default in wifi_per_test_app. The rate below is in the same position.
    var_item_set_value(item, 0);
    item = var_item_list_add_selector(
        list, "Mode", NULL, wifi_per_test_mode_text, COUNT(wifi_per_test_mode_text), on_mode, wifi
    );
    var_item_set_value(item, s->mode);
    item = var_item_list_add_selector_key_value(
        list, "Channel", NULL, wifi->channel, COUNT(wifi->channel), on_channel, wifi
    );
    // Selects by value, not by position: channel 1 sits at position 0, and power 127 at position
    // 17.
    var_item_set_value_key_value(item, wifi->channel, s->channel);
    item = var_item_list_add_selector_key_value(
        list, "Power", NULL, wifi->tx_power, COUNT(wifi->tx_power), on_power, wifi
    );
    var_item_set_value_key_value(item, wifi->tx_power, s->tx_power);
    item = var_item_list_add_selector(
        list, "Rate", NULL, wifi_per_test_rate_text, COUNT(wifi_per_test_rate_text), on_rate, wifi
    );
    var_item_set_value(item, WIFI_PER_TEST_RATE_DEFAULT);
}

static void wifi_per_test_start_failed(PerTestApp* app) {
    (void)app;
    wifi_per_cli_stop();
}

static bool wifi_per_test_reporting(PerTestApp* app) {
    (void)app;
    // A missing client also counts as not reporting.
    return wifi_per_cli_instance && !per_cli_reports_stalled(wifi_per_cli_instance, PER_TEST_REPORT_MS);
}

// Positional initialisers: their order must follow the fields of PerTestVariant.
static const PerTestVariant wifi_per_test_variant = {
    WIFI_PER_TEST_TAG,
    "WifiPerTest",
    "Start test failed",
    wifi_per_test_start,
    wifi_per_test_start_failed,
    wifi_per_test_stop,
    wifi_per_test_exit,
    wifi_per_test_add_items,
    wifi_per_test_reporting,
    wifi_per_test_start_failed, /* the full stop ends a lost test too */
};

int32_t wifi_per_test_app(void* args) {
    (void)args;
    WifiPerTest* app = new WifiPerTest();
    // Transmit in burst mode on channel 1 at rate "6" with power 127, the "Max Power" entry.
    app->settings = WifiPerCliSettings{
        wifi_per_test_mode_work_text[0], 0, 1, wifi_per_test_rate_text[WIFI_PER_TEST_RATE_DEFAULT], 127};
    for (uint32_t i = 0; i < 14; i++) {
        // The first 13 channels are 5 MHz apart, from 2412 to 2472; channel 14 lies off that grid
        // at 2484. The key shows the frequency, the value is the channel number.
        const uint32_t mhz = i < 13 ? 2412 + 5 * i : 2484;
        snprintf(app->channel_keys[i], sizeof(app->channel_keys[i]), "%lu", (unsigned long)mhz);
        app->channel[i] = VarItemKeyValue{app->channel_keys[i], (int32_t)(i + 1)};
    }
    for (uint32_t i = 0; i < 17; i++) {
        // Runs from "2dBm" with value 2 to "18dBm" with value 18.
        snprintf(app->power_keys[i], sizeof(app->power_keys[i]), "%ludBm", (unsigned long)(i + 2));
        app->tx_power[i] = VarItemKeyValue{app->power_keys[i], (int32_t)(i + 2)};
    }
    app->tx_power[17] = VarItemKeyValue{"Max Power", 127};

    // The tables must be filled by now, since the list is built from them inside this call.
    per_test_app_run(&app->base, &wifi_per_test_variant, &app->settings);
    delete app;
    return 0;
}
