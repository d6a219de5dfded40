// Outside JSON text through the bounded parse (printed, parsed again and printed: the same text) and
// through the update manifest reader.
#include <json_parse.h>
#include <update_manifest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = (const char*)data;
    cJSON* root = json_parse_limited(text, size);
    if (root) {
        // Printing what was parsed must reach a fixed point: the printed text parses again and
        // prints the same. (The trees themselves may differ: a number beyond the double range
        // prints as null, and cJSON_Compare looks a duplicate member name up by its first one.)
        char* printed = cJSON_PrintUnformatted(root);
        if (printed) {
            cJSON* again = json_parse_limited(printed, strlen(printed));
            if (!again)
                abort();
            char* reprinted = cJSON_PrintUnformatted(again);
            if (reprinted && strcmp(printed, reprinted) != 0)
                abort();
            cJSON_free(reprinted);
            cJSON_Delete(again);
            cJSON_free(printed);
        }
        cJSON_Delete(root);
    }
    if (size > 0) {
        UpdateManifest* manifest = updater_manifest_alloc();
        updater_manifest_init_from_memory(manifest, text, size);
        updater_manifest_free(manifest);
    }
    return 0;
}
