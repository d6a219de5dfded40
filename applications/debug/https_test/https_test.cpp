/*
 * Sends one HTTP GET with Mongoose and logs the reply, running on the application's own thread.
 * The address is loaded first, and with none set the network part is skipped. Otherwise
 * https_test_app starts a connection and polls until done is set, while https_test_handler reacts
 * to the connection's events: it sets up TLS if needed, sends the request, and sets done on a
 * reply, an error or a close. The exit signal sets the same flag, so each ending passes through
 * the same cleanup.
 */
#include "https_test.h"

#include <json_config.h>
#include <mongoose_glue.h>
#include <network.h>

#include <log.h>
#include <record.h>
#include <thread.h>

#include <atomic>

#include <stdlib.h>

#define HTTPS_TEST_TAG     "HttpsTest"
#define HTTPS_TEST_POLL_MS 1000

typedef struct {
    void* network;
    struct mg_mgr mgr;
    std::atomic<bool> done; /* also set by the exit signal */
    RuvoString* url;
} HttpTestApp;

// Only raises the flag and leaves cleanup to the polling thread. The loop sees it when the current
// poll returns, which can take up to HTTPS_TEST_POLL_MS. Other signals are reported as not
// handled.
static bool https_test_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if (signal != RuvoSignalExit)
        return false;
    ((HttpTestApp*)context)->done = true;
    return true;
}

static void https_test_handler(struct mg_connection* c, int ev, void* ev_data) {
    HttpTestApp* app = (HttpTestApp*)c->fn_data;
    const char* url = ruvo_string_get_cstr(app->url);
    if (ev == MG_EV_CONNECT) {
        // A slice of url with a length and no terminator, hence the %.*s below. It stays valid
        // only while app->url does.
        const struct mg_str host = mg_url_host(url);
        if (mg_url_is_ssl(url)) {
            struct mg_str ca = mg_file_read(http_fs_get(), HTTPS_TEST_CA_BUNDLE);
            if (ca.buf == NULL || ca.len == 0) {
                RUVO_LOG_E(HTTPS_TEST_TAG, "Failed to read CA bundle from %s", HTTPS_TEST_CA_BUNDLE);
                free((void*)ca.buf);
                // done is not set here: closing the connection raises MG_EV_CLOSE, which sets it.
                c->is_closing = 1;
                return;
            }
            struct mg_tls_opts opts = {};
            opts.ca = ca;
            // The host name the server's certificate is checked against.
            opts.name = host;
            // Has to come before the request is queued, so that the request leaves encrypted once
            // the handshake is finished.
            mg_tls_init(c, &opts);
            free((void*)ca.buf);
        }
        mg_printf(c, "GET %s HTTP/1.0\r\nHost: %.*s\r\n\r\n", mg_url_uri(url), (int)host.len, host.buf);
    } else if (ev == MG_EV_TLS_HS) {
        RUVO_LOG_I(HTTPS_TEST_TAG, "TLS handshake successful");
    } else if (ev == MG_EV_HTTP_MSG) {
        const struct mg_http_message* hm = (const struct mg_http_message*)ev_data;
        RUVO_LOG_I(HTTPS_TEST_TAG, "Data received: %.*s", (int)hm->message.len, hm->message.buf);
        c->is_closing = 1;
        app->done = true;
    } else if (ev == MG_EV_ERROR) {
        RUVO_LOG_E(HTTPS_TEST_TAG, "Error occurred: %s", (const char*)ev_data);
        app->done = true;
    } else if (ev == MG_EV_CLOSE) {
        /* Closed without an answer (or after one): nothing more will come. */
        app->done = true;
    }
}

/* The address from the settings file; an empty default is written back for the owner. */
static void https_test_load_url(RuvoString* url) {
    JsonConfig* config = json_config_alloc();
    json_config_open(config, HTTPS_TEST_SETTINGS);
    json_config_read_str(config, HTTPS_TEST_KEY_URL, url, "");
    json_config_free(config);
}

int32_t https_test_app(void* args) {
    (void)args;
    // Created with new because of the atomic member; the parentheses also zero the plain fields,
    // so done starts as false.
    HttpTestApp* app = new HttpTestApp();
    RuvoThread* thread = ruvo_thread_get_current();
    ruvo_thread_set_signal_callback(thread, https_test_signal, app);
    app->url = ruvo_string_alloc();
    https_test_load_url(app->url);

    if (ruvo_string_size(app->url) == 0) {
        RUVO_LOG_E(HTTPS_TEST_TAG, "No address set");
    } else {
        app->network = ruvo_record_open(RECORD_NETWORK);
        network_init_current_thread();
        mg_mgr_init(&app->mgr);
        // Without a connection no event would ever arrive, so the flag is set here or the loop
        // would wait for the exit signal.
        if (!mg_http_connect(&app->mgr, ruvo_string_get_cstr(app->url), https_test_handler, app))
            app->done = true;
        while (!app->done)
            mg_mgr_poll(&app->mgr, HTTPS_TEST_POLL_MS);
        // Closes connections that are still open and so can call the handler once more, which
        // reads app->url and writes done. Both must therefore still exist here.
        mg_mgr_free(&app->mgr);
        network_deinit_current_thread();
        ruvo_record_close(RECORD_NETWORK);
    }

    // Detached before app is deleted, since the callback writes to it.
    ruvo_thread_set_signal_callback(thread, NULL, NULL);
    ruvo_string_free(app->url);
    delete app;
    return 0;
}
