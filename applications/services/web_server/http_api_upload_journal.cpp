/* The journal of uploads in progress, a JSON object: "uploads", an array of {"path": the
 * target, "state": "writing" while the body goes to the temporary file, "replacing" once the
 * temporary file is complete and replaces the target}. Stored whole with every change, so that a
 * reset leaves the journal as it was before or after the change. */

#include "http_api_upload_journal.h"

#include <storage.h>
#include <json_config.h>

#include "core/log.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define TAG "HttpUpload"
#define JOURNAL_PATH STORAGE_APP_DATA_PATH_PREFIX "/uploads.txt"
#define JOURNAL_SIZE_MAX 8192
#define STATE_WRITING    "writing"
#define STATE_REPLACING  "replacing"

namespace {

struct Entry {
    bool replacing;
    std::string target;
};

std::vector<Entry>& entries() {
    static std::vector<Entry>* list = new std::vector<Entry>;
    return *list;
}

bool store() {
    if (entries().empty()) {
        storage_simply_remove(JOURNAL_PATH);
        return !storage_file_exists(JOURNAL_PATH);
    }
    cJSON* root = cJSON_CreateObject();
    cJSON* list = cJSON_AddArrayToObject(root, "uploads");
    for (const Entry& e : entries()) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "path", e.target.c_str());
        cJSON_AddStringToObject(item, "state", e.replacing ? STATE_REPLACING : STATE_WRITING);
        cJSON_AddItemToArray(list, item);
    }
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    bool saved = text != nullptr && json_config_save_text(JOURNAL_PATH, text, strlen(text));
    cJSON_free(text);
    return saved;
}

Entry* find(const char* target) {
    for (Entry& e : entries()) {
        if (e.target == target) {
            return &e;
        }
    }
    return nullptr;
}

void forget(const char* target) {
    std::vector<Entry>& list = entries();
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].target == target) {
            list.erase(list.begin() + (long)i);
            break;
        }
    }
    if (!store()) {
        RUVO_LOG_E(TAG, "Failed to store the upload journal");
    }
}

/* The one move that may be cut: the target goes first, so the copy never needs room for a
 * staged third file; the temporary file stays whole until the copy is complete. */
bool replace(const char* temp, const char* target) {
    if (storage_file_exists(target) && storage_common_remove(target) != FSE_OK) {
        return false;
    }
    return storage_common_rename(temp, target) == FSE_OK;
}

} // namespace

extern "C" bool upload_journal_temp_path(const char* target, char* temp, size_t temp_size) {
    int n = snprintf(temp, temp_size, "%s" UPLOAD_TEMP_SUFFIX, target);
    return n > 0 && (size_t)n < temp_size;
}

extern "C" bool upload_journal_has(const char* target) {
    return find(target) != nullptr;
}

extern "C" bool upload_journal_begin(const char* target) {
    if (find(target) != nullptr) {
        return false;
    }
    entries().push_back(Entry{false, target});
    if (!store()) {
        entries().pop_back();
        RUVO_LOG_E(TAG, "Failed to store the upload journal");
        return false;
    }
    return true;
}

extern "C" bool upload_journal_commit(const char* target) {
    Entry* entry = find(target);
    std::string temp = std::string(target) + UPLOAD_TEMP_SUFFIX;
    if (entry == nullptr) {
        return false;
    }
    entry->replacing = true;
    if (!store()) {
        RUVO_LOG_E(TAG, "Failed to store the upload journal");
        upload_journal_abandon(target);
        return false;
    }
    bool replaced = replace(temp.c_str(), target);
    if (!replaced) {
        RUVO_LOG_E(TAG, "Failed to move %s over %s", temp.c_str(), target);
        storage_simply_remove(temp.c_str());
    }
    forget(target);
    return replaced;
}

extern "C" void upload_journal_abandon(const char* target) {
    std::string temp = std::string(target) + UPLOAD_TEMP_SUFFIX;
    storage_simply_remove(temp.c_str());
    if (find(target) != nullptr) {
        forget(target);
    }
}

extern "C" void upload_journal_recover(void) {
    char* text = nullptr;
    size_t size = 0;
    if (json_config_load_text(JOURNAL_PATH, JOURNAL_SIZE_MAX, &text, &size) != JsonConfigStatusOk) {
        return;
    }
    cJSON* root = cJSON_ParseWithLength(text, size);
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "uploads")) {
        const char* target = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "path"));
        const char* state = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "state"));
        /* Only what an upload can have written: a file on "/ext". */
        if (target == nullptr || state == nullptr || strncmp(target, STORAGE_EXT_PATH_PREFIX "/", 5) != 0) {
            continue;
        }
        std::string temp = std::string(target) + UPLOAD_TEMP_SUFFIX;
        if (!storage_file_exists(temp.c_str())) {
            continue;
        }
        if (strcmp(state, STATE_REPLACING) == 0) {
            RUVO_LOG_I(TAG, "Completing the cut replacement of %s", target);
            if (!replace(temp.c_str(), target)) {
                RUVO_LOG_E(TAG, "Failed to move %s over %s", temp.c_str(), target);
            }
        } else {
            RUVO_LOG_I(TAG, "Removing the cut upload %s", temp.c_str());
            storage_simply_remove(temp.c_str());
        }
    }
    cJSON_Delete(root);
    free(text);
    storage_simply_remove(JOURNAL_PATH);
}
