// A JSON settings file's text as a service takes it in, in memory: read with defaults, a value
// written, the object printed as its write-back saves it and taken in again. The first byte picks
// the value written (bits 0-1 its kind, bits 2-3 its key: a new one, or one of the keys read in
// another letter case); the rest is the file's text. Whatever the text holds, every read answers
// a value (the default where the key is missing or of another type, and the default is then
// stored), the printed text gives the same values again, with the written one in its place, and
// the firmware heap gets back all the run took.
// The files themselves (the leftover new file, the write-back) are the unit tests' part; seeds
// made when the first byte chose those files still serve, each writing under the new key.
#include <settings/json_config.h>
#include <settings/json_config_i.h>

#include <cjson/cJSON.h>
#include <core/memmgr.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

constexpr const char* kPath = "/ext/fuzz.json";

enum Kind { KindInt, KindNumber, KindStr };

/* The keys read; a written key that names one in another case replaces it. */
constexpr const char* kReadKey[3] = {"number", "Ratio", "name"};
constexpr Kind kReadKind[3] = {KindInt, KindNumber, KindStr};
constexpr const char* kWriteKey[4] = {"counter", "NUMBER", "ratio", "Name"};
constexpr Kind kWriteKind[4] = {KindInt, KindNumber, KindStr, KindInt};

struct Value {
    JsonConfigStatus status = JsonConfigStatusError;
    int32_t number = 0;
    float ratio = 0;
    std::string text;
};

bool same(const Value& a, const Value& b, Kind kind) {
    switch (kind) {
    case KindInt:
        return a.number == b.number;
    case KindNumber:
        return a.ratio == b.ratio || (isnan(a.ratio) && isnan(b.ratio));
    case KindStr:
        return a.text == b.text;
    }
    return false;
}

/* One read of `kind`; with `fallback` as its default when given. */
Value read(JsonConfig* config, const char* key, Kind kind, const Value* fallback) {
    Value v;
    switch (kind) {
    case KindInt: {
        int32_t def = fallback ? fallback->number : 0;
        v.status = json_config_read_int(config, key, &v.number, fallback ? &def : nullptr);
        break;
    }
    case KindNumber: {
        float def = fallback ? fallback->ratio : 0;
        v.status = json_config_read_number(config, key, &v.ratio, fallback ? &def : nullptr);
        break;
    }
    case KindStr: {
        RuvoString* s = ruvo_string_alloc();
        v.status = json_config_read_str(
            config, key, s, fallback ? fallback->text.c_str() : nullptr
        );
        v.text = ruvo_string_get_cstr(s);
        ruvo_string_free(s);
        break;
    }
    }
    return v;
}

void write(JsonConfig* config, const char* key, Kind kind, const Value& v) {
    JsonConfigStatus status = JsonConfigStatusError;
    switch (kind) {
    case KindInt:
        status = json_config_write_int(config, key, v.number);
        break;
    case KindNumber:
        status = json_config_write_number(config, key, v.ratio);
        break;
    case KindStr:
        status = json_config_write_str(config, key, v.text.c_str());
        break;
    }
    if (status != JsonConfigStatusOk)
        abort();
}

/* The value written, from the text's own bytes: any int, any finite float (a non-finite one has
 * no JSON form), a string of any bytes but NUL. */
Value written_value(const uint8_t* text, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; i++)
        hash = (hash ^ text[i]) * 16777619u;
    Value v;
    v.number = (int32_t)hash;
    memcpy(&v.ratio, &hash, sizeof(v.ratio));
    if (!isfinite(v.ratio))
        v.ratio = -1.5f;
    v.text.assign((const char*)text, strnlen((const char*)text, size < 24 ? size : 24));
    return v;
}

void run_one(const uint8_t* data, size_t size) {
    const char* text = (const char*)data + 1;
    const size_t text_size = size - 1;
    Value defaults;
    defaults.number = 7;
    defaults.ratio = 0.5f;
    defaults.text = "zolt";

    JsonConfig* config = json_config_alloc();
    const JsonConfigStatus opened = json_config_open_text(config, kPath, text, text_size);
    Value first[3];
    for (int i = 0; i < 3; i++) {
        first[i] = read(config, kReadKey[i], kReadKind[i], &defaults);
        /* An unreadable text leaves nothing to find; a value not found is its default. */
        if (opened != JsonConfigStatusOk && first[i].status != JsonConfigStatusMissing)
            abort();
        if (first[i].status == JsonConfigStatusMissing && !same(first[i], defaults, kReadKind[i]))
            abort();
        if (first[i].status != JsonConfigStatusOk && first[i].status != JsonConfigStatusMissing)
            abort();
    }
    /* The defaults are stored: a read without one finds them now. */
    for (int i = 0; i < 3; i++) {
        const Value again = read(config, kReadKey[i], kReadKind[i], nullptr);
        if (again.status != JsonConfigStatusOk || !same(again, first[i], kReadKind[i]))
            abort();
    }

    const int pick = data[0] & 3;
    const int at = (data[0] >> 2) & 3;
    const Kind kind = kWriteKind[pick];
    const Value value = written_value((const uint8_t*)text, text_size);
    write(config, kWriteKey[at], kind, value);
    const Value found = read(config, kWriteKey[at], kind, nullptr);
    if (found.status != JsonConfigStatusOk || !same(found, value, kind))
        abort();

    /* What the write-back saves is taken in again: the values read, and the one written. */
    char* printed = json_config_print(config);
    if (!printed) {
        /* Refused only where even the compact text could be larger than an open reads: compact
         * printing at most sixfolds a text (a control byte in a string becomes \u00XX), plus the
         * values stored here. */
        if (text_size * 6 + 256 <= JSON_CONFIG_SIZE_MAX)
            abort();
        json_config_free_unsaved(config);
        return;
    }
    json_config_free_unsaved(config);
    config = json_config_alloc();
    if (json_config_open_text(config, kPath, printed, strlen(printed)) != JsonConfigStatusOk)
        abort();
    cJSON_free(printed);
    const Value reread = read(config, kWriteKey[at], kind, nullptr);
    if (reread.status != JsonConfigStatusOk || !same(reread, value, kind))
        abort();
    for (int i = 0; i < 3; i++) {
        if (strcasecmp(kReadKey[i], kWriteKey[at]) == 0)
            continue;
        const Value again = read(config, kReadKey[i], kReadKind[i], nullptr);
        if (again.status != JsonConfigStatusOk || !same(again, first[i], kReadKind[i]))
            abort();
    }
    json_config_free_unsaved(config);
}

} // namespace

/* The firmware heap is mapped at its first allocation: before the first run, not in it. */
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    void* volatile first = malloc(1);
    free(first);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024)
        return 0;
    /* LeakSanitizer does not see the firmware heap: a run gives back all it took there. */
    const size_t heap_free = memmgr_get_free_heap();
    run_one(data, size);
    if (memmgr_get_free_heap() != heap_free)
        abort();
    return 0;
}
