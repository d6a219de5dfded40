/*
 * Runs a BLE packet-error-rate test by typing commands into the co-processor's shell and showing
 * the counts it prints back. Menu callbacks store their choices in one settings struct; a start
 * connects the shell client if there is none, then sends the settings as command lines. From then
 * on the client's worker refreshes the status text for every line received. The client, its
 * configuration and the statistics are static, so one connection exists at a time, and it is kept
 * from a stop to the next start. A broken connection or a lost test frees the client, so the next
 * start connects afresh.
 */
#include "ble_per_test.h"

#include "per_test_app.h"

#include <power.h>

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <record.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLE_PER_TEST_TAG "BlePerTest"
#define BLE_PER_CLI_TAG  "BlePerCli"

typedef struct {
    // Must stay the first member: the hooks get a PerTestApp pointer and cast it back to
    // BlePerTest.
    PerTestApp base;
    BlePerCliSettings settings;
    // Text behind the keys in `channel`, which point into these rows, so both live and die with
    // the struct.
    char channel_keys[40][8];
    VarItemKeyValue channel[40];
    char power_keys[10][8];
    // One entry more than power_keys has rows: the last key is a string literal and needs no
    // buffer.
    VarItemKeyValue tx_power[11];
} BlePerTest;

// Null means not connected; the hooks test this to decide between connecting, reusing and doing
// nothing.
static PerCli* ble_per_cli_instance = NULL;
// Static because the client keeps a pointer to it and its worker writes there for as long as it
// lives.
static PerCliStats ble_per_cli_stats[PerCliStatNum];

// The callbacks use the selected position as the index into these tables, so the order here is the
// menu order; the number beside each key is what gets sent.
static const VarItemKeyValue ble_per_test_mode_work[] = {
    {"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
// The order must match BLEPerCliSettingsMode, because on_mode stores the position itself as the
// mode.
static const char* const ble_per_test_mode_text[] = {"Tx", "Rx"};
static const VarItemKeyValue ble_per_test_hopping[] = {
    {"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
static const VarItemKeyValue ble_per_test_payload_type[] = {
    {"PRBS9", 0},
    {"11110000", 1},
    {"10101010", 2},
    {"PRBS15", 3},
    {"11111111", 4},
    {"00000000", 5},
    {"00001111", 6},
    {"01010101", 7},
};
static const VarItemKeyValue ble_per_test_rate[] = {
    {"1Mbps", 0}, {"2Mbps", 1}, {"125Kbps", 2}, {"500Kbps", 3}};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* ---- the shell client ---- */

static void ble_per_test_update(
    PerTestApp* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt, int32_t rssi
) {
    char text[96];
    snprintf(
        text,
        sizeof(text),
        "TxDones %ld\nRssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld",
        (long)tx_dones,
        (long)rssi,
        (long)crc_fail_cnt,
        (long)crc_pass_cnt
    );
    per_test_app_set_status(app, text);
}

// Called on the client's worker for received lines, and once on the starting thread to show the
// cleared counts.
static void ble_per_cli_refresh(PerCliStats* stats, void* context) {
    ble_per_test_update(
        (PerTestApp*)context,
        stats[PerCliStatTxDones].value,
        stats[PerCliStatCrcFailCnt].value,
        stats[PerCliStatCrcPassCnt].value,
        stats[PerCliStatRssi].value
    );
}

// Not const, because the context is set to the current app before each connection. The client
// keeps a pointer to it rather than a copy.
static PerCliConfig ble_per_cli_config = {
    BLE_PER_CLI_TAG, "BLE_CLI_Worker", "BLE_CLI_event_loop", ble_per_cli_refresh, NULL};

static bool ble_per_cli_data_tx(const char* data, size_t size) {
    return ble_per_cli_instance && per_cli_data_tx(ble_per_cli_instance, data, size);
}

static bool ble_per_cli_send_word(const char* word) {
    // The word may have at most 29 characters, which leaves room for CR, LF and the terminator;
    // "ble_per_test" has 12.
    char text[32];
    const int n = snprintf(text, sizeof(text), "%s\r\n", word);
    return ble_per_cli_data_tx(text, (size_t)n);
}

static bool ble_per_cli_is_running(void) {
    return ble_per_cli_instance != NULL;
}

// The order matters: "exit" needs the pipe still open, the half second gives the co-processor time
// to leave its test application, and only then does freeing the client close the connection. A
// second call finds null and does nothing.
static void ble_per_cli_deinit(void) {
    if (!ble_per_cli_instance)
        return;
    ble_per_cli_send_word("exit");
    ruvo_delay_ms(500);
    RUVO_LOG_D(BLE_PER_CLI_TAG, "End APP");
    per_cli_free(ble_per_cli_instance);
    ble_per_cli_instance = NULL;
}

static bool ble_per_cli_init(PerTestApp* app) {
    if (ble_per_cli_instance)
        return false;
    // Set before the client exists, since its worker may call the refresh as soon as the first
    // line arrives.
    ble_per_cli_config.context = app;
    ble_per_cli_instance = per_cli_alloc(&ble_per_cli_config, ble_per_cli_stats);
    if (!ble_per_cli_instance)
        return false;
    ruvo_delay_ms(100);
    // A failed send skips the wait. The statistics were cleared by per_cli_alloc, so a non-zero
    // "start_app:" can only come from this connection.
    bool ok = ble_per_cli_send_word("ble_per_test") &&
              per_cli_wait_stat(ble_per_cli_instance, PerCliStatStartApp, 5000);
    if (!ok) {
        /* Not inside the test application: the next Long Start tries again from the start. */
        per_cli_free(ble_per_cli_instance);
        ble_per_cli_instance = NULL;
    }
    return ok;
}

// Puts each setting on its own line as a name and a number, with "tx" or "rx" last so that the
// parameters are in place before the test begins. The defaults from ble_per_test_app give "channel
// 0", "phy_rate 1", "payload_len 32" and so on, ending in "tx".
bool ble_per_cli_format_start(const BlePerCliSettings* s, char* text, size_t size) {
    const char* word;
    if (s->mode == BLEPerCliSettingsModeRx)
        word = "rx";
    else if (s->mode == BLEPerCliSettingsModeTx)
        word = "tx";
    else
        return false;
    const int n = snprintf(
        text,
        size,
        "%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s\r\n",
        "channel", s->channel,
        "phy_rate", s->rate,
        "payload_len", s->payload_len,
        "payload_type", s->payload_type,
        "mode", s->mode_work,
        "hopping", s->hopping,
        "tx_power", s->tx_power,
        word
    );
    // snprintf returns the length it needed, so a result of `size` or more means the text was cut
    // and has lost its end, where the starting word is.
    return n > 0 && (size_t)n < size;
}

static bool ble_per_cli_start(PerTestApp* app, const BlePerCliSettings* settings) {
    // The parser adds to the counts, so without this a new run would go on from the totals of the
    // last one.
    per_cli_stats_clear(ble_per_cli_stats);
    // With every number at 255 the text is 103 characters long, so it always fits, and a false
    // result below can only mean a bad mode.
    char text[192];
    if (!ble_per_cli_format_start(settings, text, sizeof(text)))
        ruvo_crash("Invalid mode");
    RUVO_LOG_D(BLE_PER_CLI_TAG, "%s", text);
    // Restarted before the send, so that idle time since the last run does not count as a stall
    // and the echo of these commands already counts as activity.
    per_cli_watch_reports(ble_per_cli_instance);
    const bool sent = ble_per_cli_data_tx(text, strlen(text));
    ble_per_cli_refresh(ble_per_cli_stats, app);
    return sent;
}

// Keeps the client and the co-processor's test application, so that the next start only has to
// send the settings again. The pause gives the co-processor time to act before another word
// follows.
static void ble_per_cli_stop(void) {
    ble_per_cli_send_word("stop");
    ruvo_delay_ms(500);
}

/* ---- the application ---- */

static bool ble_per_test_start(PerTestApp* app) {
    BlePerTest* ble = (BlePerTest*)app;
    // True after an earlier start and stop: connecting and entering the test application are
    // skipped.
    if (ble_per_cli_is_running()) {
        RUVO_LOG_I(BLE_PER_TEST_TAG, "Start test");
    } else {
        RUVO_LOG_I(BLE_PER_TEST_TAG, "Init test");
        if (!ble_per_cli_init(app))
            return false;
    }
    if (!ble_per_cli_start(app, &ble->settings)) {
        /* The connection broke: start over on the next Long Start. */
        ble_per_cli_deinit();
        return false;
    }
    return true;
}

static void ble_per_test_stop(PerTestApp* app) {
    (void)app;
    ble_per_cli_stop();
}

static void ble_per_test_exit(PerTestApp* app) {
    (void)app;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Exit test");
    // Without a client, as after a failed start, there is nothing to stop. Otherwise the two calls
    // block for about a second in total.
    if (ble_per_cli_is_running()) {
        ble_per_cli_stop();
        ble_per_cli_deinit();
    }
}

static bool ble_per_test_reporting(PerTestApp* app) {
    (void)app;
    // Without a client the answer is false, the same as for a stalled test.
    return ble_per_cli_instance && !per_cli_reports_stalled(ble_per_cli_instance, PER_TEST_REPORT_MS);
}

/* The co-processor is no longer inside the test application: the next Long Start enters it again. */
static void ble_per_test_lost(PerTestApp* app) {
    (void)app;
    // The results of the "stop" and "exit" sends are ignored, so the client is freed even when the
    // shell no longer takes them.
    if (ble_per_cli_is_running()) {
        ble_per_cli_stop();
        ble_per_cli_deinit();
    }
}

// The context is the pointer that ble_per_test_add_items registered with each item.
static BlePerTest* ble_of(VarItem* item, void* context) {
    (void)item;
    return (BlePerTest*)context;
}

static void on_mode_work(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    const VarItemKeyValue* kv = &ble_per_test_mode_work[var_item_get_value(item)];
    ble->settings.mode_work = (uint8_t)kv->value;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Mode work set: %s", kv->key);
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Mode work value: %ld", (long)kv->value);
}

static void on_mode(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    // A plain selector without values: the position is the mode, 0 for Tx and 1 for Rx.
    const int32_t index = var_item_get_value(item);
    ble->settings.mode = (uint8_t)index;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Mode set: %s", ble_per_test_mode_text[index]);
}

static void on_hopping(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    const VarItemKeyValue* kv = &ble_per_test_hopping[var_item_get_value(item)];
    ble->settings.hopping = (uint8_t)kv->value;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Hopping set: %s", kv->key);
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Hopping value: %ld", (long)kv->value);
}

static void on_channel(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    // Position 5 has the key "2412" but stores channel 5: the index is sent, not the frequency.
    const VarItemKeyValue* kv = &ble->channel[var_item_get_value(item)];
    ble->settings.channel = (uint8_t)kv->value;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Channel set: %s", kv->key);
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Channel value: %ld", (long)kv->value);
}

static void on_power(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    // Position and value differ here: position 0 is "1dBm" with value 1, and position 10 is "Max
    // Power" with value 127.
    const VarItemKeyValue* kv = &ble->tx_power[var_item_get_value(item)];
    ble->settings.tx_power = (uint8_t)kv->value;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Power set: %s", kv->key);
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Power value: %ld", (long)kv->value);
}

static void on_payload_len(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    const int32_t value = var_item_get_value(item);
    // The cast loses nothing, because the spinbox is limited to 1 to 255.
    ble->settings.payload_len = (uint8_t)value;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Payload length set: %ld", (long)value);
}

static void on_payload_type(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    const VarItemKeyValue* kv = &ble_per_test_payload_type[var_item_get_value(item)];
    ble->settings.payload_type = (uint8_t)kv->value;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Payload type set: %s", kv->key);
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Payload type value: %ld", (long)kv->value);
}

static void on_rate(VarItem* item, void* context) {
    BlePerTest* ble = ble_of(item, context);
    const VarItemKeyValue* kv = &ble_per_test_rate[var_item_get_value(item)];
    ble->settings.rate = (uint8_t)kv->value;
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Rate set: %s", kv->key);
    RUVO_LOG_I(BLE_PER_TEST_TAG, "Rate value: %ld", (long)kv->value);
}

// Each item is added and then set from the settings, so the menu opens showing what a start would
// send. The tables must outlive the list's use of them, which is why they are static or part of
// the app struct.
static void ble_per_test_add_items(PerTestApp* app) {
    BlePerTest* ble = (BlePerTest*)app;
    VarItemList* list = app->var_list;
    const BlePerCliSettings* s = &ble->settings;
    VarItem* item;
    item = var_item_list_add_selector_key_value(
        list, "Mode Work", NULL, ble_per_test_mode_work, COUNT(ble_per_test_mode_work), on_mode_work, ble
    );
    var_item_set_value_key_value(item, ble_per_test_mode_work, s->mode_work);
    item = var_item_list_add_selector(
        list, "Mode", NULL, ble_per_test_mode_text, COUNT(ble_per_test_mode_text), on_mode, ble
    );
    var_item_set_value(item, s->mode);
    item = var_item_list_add_selector_key_value(
        list, "Hopping", NULL, ble_per_test_hopping, COUNT(ble_per_test_hopping), on_hopping, ble
    );
    var_item_set_value_key_value(item, ble_per_test_hopping, s->hopping);
    item = var_item_list_add_selector_key_value(
        list, "Channel", NULL, ble->channel, COUNT(ble->channel), on_channel, ble
    );
    var_item_set_value_key_value(item, ble->channel, s->channel);
    item = var_item_list_add_selector_key_value(
        list, "Power", NULL, ble->tx_power, COUNT(ble->tx_power), on_power, ble
    );
    // The stored power is a value such as 127 and not a position, so the table is passed along
    // with it.
    var_item_set_value_key_value(item, ble->tx_power, s->tx_power);
    item = var_item_list_add_spinbox(list, "Payload Length", NULL, 1, 255, 1, on_payload_len, ble);
    var_item_set_value(item, s->payload_len);
    item = var_item_list_add_selector_key_value(
        list,
        "Payload Type",
        NULL,
        ble_per_test_payload_type,
        COUNT(ble_per_test_payload_type),
        on_payload_type,
        ble
    );
    var_item_set_value_key_value(item, ble_per_test_payload_type, s->payload_type);
    item = var_item_list_add_selector_key_value(
        list, "Rate", NULL, ble_per_test_rate, COUNT(ble_per_test_rate), on_rate, ble
    );
    var_item_set_value_key_value(item, ble_per_test_rate, s->rate);
}

// Filled by position, so the order must follow the members of PerTestVariant; the NULL is a hook
// this test does not supply.
static const PerTestVariant ble_per_test_variant = {
    BLE_PER_TEST_TAG,
    "BlePerTest",
    "Init test failed",
    ble_per_test_start,
    NULL,
    ble_per_test_stop,
    ble_per_test_exit,
    ble_per_test_add_items,
    ble_per_test_reporting,
    ble_per_test_lost,
};

int32_t ble_per_test_app(void* args) {
    (void)args;
    BlePerTest* app = new BlePerTest();
    // In field order: burst, Tx, channel 0, 2Mbps, payload length 32, PRBS9, no hopping and
    // maximum power.
    app->settings = BlePerCliSettings{0, BLEPerCliSettingsModeTx, 0, 1, 32, 0, 0, 127};
    for (uint32_t i = 0; i < 40; i++) {
        // BLE channels lie 2 MHz apart: index 0 gives "2402" and index 39 gives "2480".
        snprintf(app->channel_keys[i], sizeof(app->channel_keys[i]), "%lu", (unsigned long)(2402 + 2 * i));
        app->channel[i] = VarItemKeyValue{app->channel_keys[i], (int32_t)i};
    }
    for (uint32_t i = 0; i < 10; i++) {
        snprintf(app->power_keys[i], sizeof(app->power_keys[i]), "%ludBm", (unsigned long)(i + 1));
        app->tx_power[i] = VarItemKeyValue{app->power_keys[i], (int32_t)(i + 1)};
    }
    app->tx_power[10] = VarItemKeyValue{"Max Power", 127};

    per_test_app_run(&app->base, &ble_per_test_variant, &app->settings);
    delete app;

    /* The co-processor's radio is left in its test application: a restart brings both back. */
    Power* power = (Power*)ruvo_record_open(RECORD_POWER);
    power_reboot(power, PowerRebootNormal);
    ruvo_record_close(RECORD_POWER);
    return 0;
}
