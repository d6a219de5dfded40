#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPS_TEST_SETTINGS  "/data/settings.json"
#define HTTPS_TEST_KEY_URL   "url"
#define HTTPS_TEST_CA_BUNDLE "/ext/apps_assets/ca/cacert.pem"

/* Fetches the address set in its settings file once, over TLS for https, and logs the answer;
 * ends after it, on an error, when the connection closes, or on the loader's exit signal. */
int32_t https_test_app(void* args);

#ifdef __cplusplus
}
#endif
