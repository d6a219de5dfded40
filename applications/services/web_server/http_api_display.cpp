/* The "display" (drawing through the canvas application, brightness), "input" (keys, also as a
 * WebSocket), "audio" (playback, volume) and "status" resources. Services are opened when a
 * request needs them, so the server starts without waiting for them. */

#include "http_api_display_parse.h"
#include "http_api_path.h"
#include "web_server_i.h"

#include <audio.h>
#include <back_display.h>
#include <canvas.h>
#include <desktop.h>
#include <front_display.h>
#include <input.h>
#include <loader.h>
#include <power.h>
#include <version.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One tag for each resource, so their log records can be told apart.
#define TAG_DISPLAY "HttpDisplay"
#define TAG_INPUT   "HttpInput"
#define TAG_AUDIO   "HttpAudio"

/* How long a drawing request waits for a starting canvas application. */
#define CANVAS_OPEN_TIMEOUT_MS 5000
// Includes the closing NUL, so an app id or a file name has at most 31 characters.
#define AUDIO_NAME_SIZE        32
// Used here for the size of the path buffer alone; http_api_asset_path writes the folder into the
// path itself.
#define ASSETS_ROOT            "/ext/assets"

namespace {

/* ---- display ---------------------------------------------------------------------------- */

bool running_app_is(const char* name) {
    // Also false when the loader has no name to give, so callers treat "nothing running" like
    // "another application". The string is freed on both outcomes.
    return http_with_record<Loader>(RECORD_LOADER, [name](Loader* loader) {
        RuvoString* running = ruvo_string_alloc();
        bool is = loader_get_application_name(loader, running) && ruvo_string_equal_str(running, name);
        ruvo_string_free(running);
        return is;
    });
}

/* 200 when `done`, else 400. */
void reply_ok_or_bad_request(struct mg_connection* c, bool done) {
    if (done) {
        http_api_reply_ok(c);
    } else {
        http_api_reply_error(c, 400, "Bad Request");
    }
}

// Parses the body, makes sure the canvas application runs and hands it the elements. After a
// successful parse this function owns app_id and the elements, so each later exit has to pass
// through "done". Every outcome is answered here, hence the constant true.
bool api_display_draw(struct mg_connection* c, struct mg_http_message* hm) {
    char* app_id = nullptr;
    CanvasElementsArray_t elements;
    // A refused body leaves app_id null and the elements empty, so returning without the clean-up
    // leaks nothing.
    if (!api_display_draw_parse(hm->body.buf, hm->body.len, &app_id, &elements)) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    // With the record present the canvas application is already up and the elements go straight to
    // it. Otherwise it replaces the current application, unless that is the one application which
    // must not be replaced, in which case the client gets 423.
    if (!ruvo_record_exists(RECORD_CANVAS)) {
        if (running_app_is("Zolt")) {
            http_api_reply_error(c, 423, "Loader is busy with another app");
            goto done;
        }
        if (!http_with_record<Desktop>(RECORD_DESKTOP, [](Desktop* desktop) {
                return desktop_replace_current_app(desktop, "canvas", "");
            })) {
            http_api_reply_error(c, 503, "Failed to load app");
            goto done;
        }
    }
    {
        /* Bounded: a start that fails, or a switch move meanwhile, must not stop the server. */
        CanvasApp* canvas = static_cast<CanvasApp*>(ruvo_record_open_timeout(RECORD_CANVAS, CANVAS_OPEN_TIMEOUT_MS));
        // Null means that the time ran out, so no record was opened and there is none to close.
        if (canvas == nullptr) {
            RUVO_LOG_W(TAG_DISPLAY, "Canvas did not start");
            http_api_reply_error(c, 503, "Failed to load app");
            goto done;
        }
        bool shown = canvas_show_elements(canvas, app_id, &elements);
        ruvo_record_close(RECORD_CANVAS);
        reply_ok_or_bad_request(c, shown);
    }
// The block above ends before this label because C++ does not allow a goto to jump past the
// initialisation of a variable that is still in scope at its target.
done:
    canvas_elements_array_clear(&elements);
    free(app_id);
    return true;
}

bool api_display_delete(struct mg_connection* c, struct mg_http_message* hm) {
    (void)hm;
    // Another running application is left alone. The reply is 200 either way, so deleting when
    // nothing is drawn is not an error.
    if (running_app_is("Canvas")) {
        http_with_record<Loader>(RECORD_LOADER, [](Loader* loader) { loader_stop(loader); });
    }
    http_api_reply_ok(c);
    return true;
}

bool api_display_get_brightness(struct mg_connection* c, struct mg_http_message* hm) {
    (void)hm;
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(ruvo_record_open(RECORD_FRONT_DISPLAY));
    BackDisplaySrv* back = static_cast<BackDisplaySrv*>(ruvo_record_open(RECORD_BACK_DISPLAY));
    uint8_t front_value = front_display_get_brightness_setting(front);
    uint8_t back_value = back_display_get_brightness(back);
    ruvo_record_close(RECORD_BACK_DISPLAY);
    ruvo_record_close(RECORD_FRONT_DISPLAY);
    char members[64];
    // The value 255 stands for automatic brightness. With front at 255 and back at 40 the reply is
    // {"front":"auto","back":"40"}; numbers are sent as strings too. The longest pair, both
    // "auto", takes 28 characters, so n stays below the buffer's size and the subtraction below
    // cannot wrap.
    int n = front_value == 255 ? snprintf(members, sizeof(members), "\"front\":\"auto\",")
                               : snprintf(members, sizeof(members), "\"front\":\"%u\",", front_value);
    if (back_value == 255) {
        snprintf(members + n, sizeof(members) - (size_t)n, "\"back\":\"auto\"");
    } else {
        snprintf(members + n, sizeof(members) - (size_t)n, "\"back\":\"%u\"", back_value);
    }
    mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{%s}\n", members);
    return true;
}

bool api_display_set_brightness(struct mg_connection* c, struct mg_http_message* hm) {
    // Five bytes hold "auto" or "100" with the closing NUL.
    char front[5];
    char back[5];
    int front_len = hm->query.len == 0 ? -1 : mg_http_get_var(&hm->query, "front", front, sizeof(front));
    int back_len = hm->query.len == 0 ? -1 : mg_http_get_var(&hm->query, "back", back, sizeof(back));
    if (front_len == -1 && back_len == -1) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    uint8_t value = 0;
    if (front_len != -1) {
        // The true lets 255, the automatic setting, through besides 0 to 100.
        if (front_len < 0 || !api_parse_percent(front, true, &value)) {
            http_api_reply_error(c, 400, "Bad Request");
            return true;
        }
        http_with_record<FrontDisplaySrv>(RECORD_FRONT_DISPLAY, [value](FrontDisplaySrv* display) {
            front_display_set_brightness(display, value);
        });
    }
    if (back_len != -1) {
        if (back_len < 0 || !api_parse_percent(back, true, &value)) {
            http_api_reply_error(c, 400, "Bad Request");
            return true;
        }
        http_with_record<BackDisplaySrv>(RECORD_BACK_DISPLAY, [value](BackDisplaySrv* display) {
            back_display_set_brightness(display, value);
        });
    }
    http_api_reply_ok(c);
    return true;
}

// One name can have several rows, told apart by the method. The handlers receive no path, as
// http_exact_path stands between them and the table.
const HttpHandler DISPLAY_HANDLERS[] = {
    http_custom_row("draw", "POST", http_exact_path<api_display_draw>),
    http_custom_row("draw", "DELETE", http_exact_path<api_display_delete>),
    http_custom_row("brightness", "GET", http_exact_path<api_display_get_brightness>),
    http_custom_row("brightness", "POST", http_exact_path<api_display_set_brightness>),
};

/* ---- input ------------------------------------------------------------------------------ */

/* One for the whole server: every input WebSocket client shares it. */
struct InputKeyState {
    // Filled once from api_input_keys, so index i means the same key here, in a message's actions
    // and in that table.
    InputKey key[API_INPUT_KEYS_COUNT];
    // True from a press sent over a WebSocket until its release. The POST request does not touch
    // it.
    bool state[API_INPUT_KEYS_COUNT];
};

// Turns a message into key presses and releases, using the shared states to pass on changes only.
// The connection's context must be the InputKeyState that http_api_input_callback stored there.
void input_websocket_on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    uint8_t opcode = wm->flags & 0x0f;
    /* Pings and pongs are the peers' keep-alive, not key messages. */
    if (opcode != WEBSOCKET_OP_TEXT && opcode != WEBSOCKET_OP_BINARY) {
        return;
    }
    InputKeyState* keys = static_cast<InputKeyState*>(http_connection_context(c)->context);
    int8_t actions[API_INPUT_KEYS_COUNT];
    if (!api_input_parse_message(wm->data.buf, wm->data.len, actions)) {
        // A malformed message ends the connection once pending output is sent; the close handler
        // then releases the held keys.
        c->is_draining = 1;
        return;
    }
    Input* input = static_cast<Input*>(ruvo_record_open(RECORD_INPUT));
    for (int i = 0; i < API_INPUT_KEYS_COUNT; i++) {
        // Repeats are dropped: the actions 1, 1, 0 for one key give one press, nothing, then one
        // release. An action of -1 matches neither branch and leaves the key as it is.
        if (actions[i] == 1 && !keys->state[i]) {
            input_key_press(input, keys->key[i]);
            keys->state[i] = true;
        } else if (actions[i] == 0 && keys->state[i]) {
            input_key_release(input, keys->key[i]);
            keys->state[i] = false;
        }
    }
    ruvo_record_close(RECORD_INPUT);
}

// Releases what is still held, since no further message would come to do it and the key would stay
// pressed. As the states are shared, this covers each key marked as held, whichever client pressed
// it.
void input_websocket_on_close(struct mg_connection* c) {
    ConnectionContext* cc = http_connection_context(c);
    InputKeyState* keys = static_cast<InputKeyState*>(cc->context);
    Input* input = static_cast<Input*>(ruvo_record_open(RECORD_INPUT));
    for (int i = 0; i < API_INPUT_KEYS_COUNT; i++) {
        if (keys->state[i]) {
            input_key_release(input, keys->key[i]);
            keys->state[i] = false;
        }
    }
    ruvo_record_close(RECORD_INPUT);
    // Detaches the connection from this resource. The key state is not freed, as it belongs to
    // http_api_input_alloc and http_api_input_free.
    cc->ws.on_message = nullptr;
    cc->on_close = nullptr;
    cc->context = nullptr;
    RUVO_LOG_I(TAG_INPUT, "WS close");
}

/* ---- audio ------------------------------------------------------------------------------ */

bool api_audio_play(struct mg_connection* c, struct mg_http_message* hm) {
    char app_id[AUDIO_NAME_SIZE];
    char path[AUDIO_NAME_SIZE];
    if (hm->query.len == 0) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    int app_id_len = mg_http_get_var(&hm->query, "app_id", app_id, sizeof(app_id));
    if (app_id_len < 0) {
        return false;
    }
    int path_len = mg_http_get_var(&hm->query, "path", path, sizeof(path));
    // Room for the longest result: 11 characters of folder, a slash, 31 of app id, a slash and 31
    // of file name make 75, or 76 with the NUL, and the buffer has 12 + 64 + 2 = 78.
    char file[sizeof(ASSETS_ROOT) + 2 * AUDIO_NAME_SIZE + 2];
    if (path_len < 0 ||
        !http_api_asset_path(app_id, (size_t)app_id_len, path, (size_t)path_len, file, sizeof(file))) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    // The file name comes from the client, so only the path built and checked by
    // http_api_asset_path goes to the player.
    reply_ok_or_bad_request(c, http_with_record<Audio>(RECORD_AUDIO, [&file](Audio* audio) {
                                return audio_play_file(audio, file);
                            }));
    return true;
}

bool api_audio_delete(struct mg_connection* c, struct mg_http_message* hm) {
    (void)hm;
    // Sent without asking whether anything plays; the reply is 200 in both cases.
    http_with_record<Audio>(RECORD_AUDIO, [](Audio* audio) { audio_stop(audio); });
    http_api_reply_ok(c);
    return true;
}

bool api_audio_get_volume(struct mg_connection* c, struct mg_http_message* hm) {
    (void)hm;
    float volume = http_with_record<Audio>(RECORD_AUDIO, [](Audio* audio) { return audio_get_volume(audio); });
    /* Rounded: a stored 0.53f times 100 lies just below 53. */
    unsigned long percent = (unsigned long)lroundf(volume * 100.0f);
    char member[32];
    // The volume is a bare number in the JSON, unlike the brightness values, which are strings.
    snprintf(member, sizeof(member), "\"volume\":%lu", percent);
    mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{%s}\n", member);
    return true;
}

bool api_audio_set_volume(struct mg_connection* c, struct mg_http_message* hm) {
    char text[5];
    uint8_t value = 0;
    // The false leaves out the automatic value, which a volume does not have, so 0 to 100 is the
    // whole range.
    if (hm->query.len == 0 || mg_http_get_var(&hm->query, "volume", text, sizeof(text)) < 0 ||
        !api_parse_percent(text, false, &value)) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    // The service keeps a fraction, so 53 is passed on as 0.53; reading it back multiplies by 100
    // and rounds to 53 again.
    const bool stored = http_with_record<Audio>(RECORD_AUDIO, [value](Audio* audio) {
        return audio_set_volume_stored(audio, (float)value / 100.0f);
    });
    if (!stored) {
        /* Applied, but lost at the next start: the client must not take it as saved. */
        http_api_reply_error(c, 500, "Failed to store volume");
        return true;
    }
    http_api_reply_ok(c);
    return true;
}

const HttpHandler AUDIO_HANDLERS[] = {
    http_custom_row("play", "POST", http_exact_path<api_audio_play>),
    http_custom_row("play", "DELETE", http_exact_path<api_audio_delete>),
    http_custom_row("volume", "GET", http_exact_path<api_audio_get_volume>),
    http_custom_row("volume", "POST", http_exact_path<api_audio_set_volume>),
};

/* ---- status ----------------------------------------------------------------------------- */

bool status_get_system(RuvoString* out) {
    const Version* version = version_get();
    // Whole seconds, the rest is cut off: 90500 ticks at 1000 a second give 90.
    uint32_t seconds = ruvo_get_tick() / ruvo_kernel_get_tick_frequency();
    ruvo_string_cat_printf(out, "{");
    ruvo_string_cat_printf(out, "\"version\":\"%s\",", version_get_version(version));
    ruvo_string_cat_printf(out, "\"branch\":\"%s\",\"build_date\":\"%s\",", version_get_gitbranch(version),
                           version_get_builddate(version));
    ruvo_string_cat_printf(out, "\"commit_hash\":\"%s%s\",", version_get_githash(version),
                           version_get_dirty_flag(version) ? "-dirty" : "");
    // The member before ends with a comma and the brace follows directly, so this call has to
    // append the last member without a comma of its own.
    http_api_status_format_uptime(out, seconds);
    ruvo_string_cat_printf(out, "}");
    return true;
}

bool status_get_power(RuvoString* out) {
    PowerInfo info;
    http_with_record<Power>(RECORD_POWER, [&info](Power* power) { power_get_info(power, &info); });
    // Charging is asked first: a full battery that is not being charged reads "discharging", and
    // "charged" needs both flags.
    const char* state = !info.is_charging ? "discharging" : (info.is_full_charged ? "charged" : "charging");
    ruvo_string_cat_printf(out, "{");
    ruvo_string_cat_printf(out, "\"%s\":\"%s\",", "state", state);
    ruvo_string_cat_printf(out, "\"%s\":%u,", "battery_charge", info.charge);
    ruvo_string_cat_printf(out, "\"%s\":%lu,", "battery_voltage", (unsigned long)info.voltage_battery);
    // Signed, unlike the voltages, so a negative current keeps its sign.
    ruvo_string_cat_printf(out, "\"%s\":%ld,", "battery_current", (long)info.current_battery);
    ruvo_string_cat_printf(out, "\"%s\":%lu", "usb_voltage", (unsigned long)info.voltage_usb);
    ruvo_string_cat_printf(out, "}");
    return true;
}

bool status_get_ble(RuvoString* out) {
    ruvo_string_cat_printf(out, "{\"%s\":\"%s\"}", "state", "not implemented");
    return true;
}

// One section of the status. The name serves both as the path that selects it and as its member
// name in the full reply. The callback appends one complete JSON object to the string and answers
// false when it could not.
struct StatusHandler {
    const char* name;
    bool (*callback)(RuvoString* out);
};

const StatusHandler status_handlers[] = {
    {"system", status_get_system},
    {"power", status_get_power},
    {"ble", status_get_ble},
};

} // namespace

// The context made here is an ApiSubTableCtx. The display callback casts to that type and the
// matching free function releases it, so the three must change together.
extern "C" void* http_api_display_alloc(void) {
    return http_api_sub_table_alloc(DISPLAY_HANDLERS, sizeof(DISPLAY_HANDLERS) / sizeof(DISPLAY_HANDLERS[0]));
}

extern "C" void http_api_display_free(void* context) {
    http_api_sub_table_free(context);
}

extern "C" bool
http_api_display_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiSubTableCtx*>(context)->handlers, c, hm);
}

extern "C" void* http_api_audio_alloc(void) {
    return http_api_sub_table_alloc(AUDIO_HANDLERS, sizeof(AUDIO_HANDLERS) / sizeof(AUDIO_HANDLERS[0]));
}

extern "C" void http_api_audio_free(void* context) {
    http_api_sub_table_free(context);
}

extern "C" bool
http_api_audio_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiSubTableCtx*>(context)->handlers, c, hm);
}

// Unlike display and audio, the context of this resource is the key state and not a handler table.
// calloc starts every key as released.
extern "C" void* http_api_input_alloc(void) {
    InputKeyState* keys = static_cast<InputKeyState*>(calloc(1, sizeof(InputKeyState)));
    ruvo_check(keys != nullptr);
    for (int i = 0; i < API_INPUT_KEYS_COUNT; i++) {
        keys->key[i] = api_input_keys[i].key;
    }
    return keys;
}

extern "C" void http_api_input_free(void* context) {
    // Open input WebSockets point at this memory and read it when they close, so they have to be
    // gone first.
    free(context);
}

extern "C" bool
http_api_input_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // There are no resources below "input"; the method and the headers alone decide between
    // WebSocket and key request.
    if (!ruvo_string_empty(path)) {
        return false;
    }
    bool get = mg_strcmp(hm->method, mg_str("GET")) == 0;
    if (get && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr) {
        ConnectionContext* cc = http_connection_context(c);
        // Set before the upgrade, so that the first message already finds its handler and the key
        // state.
        cc->ws.on_message = input_websocket_on_message;
        cc->on_close = input_websocket_on_close;
        cc->context = context;
        mg_ws_upgrade(c, hm, nullptr);
        return true;
    }
    // A GET without the WebSocket key header ends up here as well and gets 405.
    if (mg_strcmp(hm->method, mg_str("POST")) != 0) {
        http_api_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    char key[10];
    int n = hm->query.len == 0 ? -1 : mg_http_get_var(&hm->query, "key", key, sizeof(key));
    // A missing, empty or overlong key gives n of 0 or less and is refused together with unknown
    // names.
    int row = n > 0 ? api_input_find_key(key) : -1;
    if (row < 0) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    // Goes straight to the input service by table row, without consulting the states kept for
    // WebSocket clients.
    http_with_record<Input>(RECORD_INPUT, [row](Input* input) { input_key_toggle(input, api_input_keys[row].key); });
    http_api_reply_ok(c);
    return true;
}

extern "C" bool
http_api_status_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)hm;
    (void)context;
    // The reply is collected here and sent only when complete, so a failing section can still be
    // answered with 500 instead of half a body.
    RuvoString* out = ruvo_string_alloc();
    bool ok = true;
    bool handled = false;
    if (ruvo_string_empty(path)) {
        handled = true;
        // Stops at the first section that fails. Each object is put behind its name, giving
        // {"system":{...},"power":{...},"ble":{...}}.
        for (size_t i = 0; ok && i < sizeof(status_handlers) / sizeof(status_handlers[0]); i++) {
            ruvo_string_cat_printf(out, "%s\"%s\":", i == 0 ? "" : ",", status_handlers[i].name);
            ok = status_handlers[i].callback(out);
        }
        if (ok) {
            mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{%s}\n", ruvo_string_get_cstr(out));
        }
    } else {
        // A single section is sent as its bare object, without the name around it: "power" answers
        // {"state":...}.
        for (const StatusHandler& section : status_handlers) {
            if (ruvo_string_equal_str(path, section.name)) {
                handled = true;
                ok = section.callback(out);
                if (ok) {
                    mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "%s\n", ruvo_string_get_cstr(out));
                }
                break;
            }
        }
    }
    if (handled && !ok) {
        http_api_reply_error(c, 500, "Failed to get status");
    }
    ruvo_string_free(out);
    // False for an unknown section name; no reply has been sent in that case.
    return handled;
}
