// A JSON settings file from the card, as a service loads it: read with defaults, a value written,
// the object written back and loaded again. The first byte picks where the rest lands: bit 0 the
// file itself, bit 1 the new file a reset may have left beside it (both: the same bytes in each).
// Whatever the files hold, every read answers a value, the written-back file loads again with
// the same values and the value just written, and nothing is left beside the file.
#include "storage_test_service.h"

#include <settings/json_config.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

using namespace storage_test;

namespace {

constexpr const char* kPath = "/ext/fuzz.json";

struct Values {
    int32_t number = 0;
    float ratio = 0;
    std::string name;
    JsonConfigStatus status[3] = {};
};

Values read_all(JsonConfig* config) {
    Values v;
    int32_t number_default = 7;
    float ratio_default = 0.5f;
    RuvoString* name = ruvo_string_alloc();
    v.status[0] = json_config_read_int(config, "number", &v.number, &number_default);
    v.status[1] = json_config_read_number(config, "Ratio", &v.ratio, &ratio_default);
    v.status[2] = json_config_read_str(config, "name", name, "zolt");
    v.name = ruvo_string_get_cstr(name);
    ruvo_string_free(name);
    return v;
}

bool same(float a, float b) {
    return a == b || (isnan(a) && isnan(b));
}

} // namespace

/* The service and the kernel start once and live as long as the process: what they hold at exit
 * is no leak of a run. */
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::keep_to_one_cpu();
    medium_prefer_ram_folder();
    service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024)
        return 0;
    const std::string text((const char*)data + 1, size - 1);
    std::error_code ec;
    std::filesystem::remove(host_path(kPath), ec);
    std::filesystem::remove(host_path(std::string(kPath) + ".new"), ec);
    if (data[0] & 1)
        host_write(host_path(kPath), text);
    if (data[0] & 2)
        host_write(host_path(std::string(kPath) + ".new"), text);
    run_kept([&] {
        JsonConfig* config = json_config_alloc();
        json_config_open(config, kPath);
        const Values first = read_all(config);
        const int32_t written = (int32_t)(size * 31);
        if (json_config_write_int(config, "counter", written) != JsonConfigStatusOk)
            abort();
        if (json_config_free(config) != JsonConfigStatusOk)
            abort();

        /* What was written back loads again: the same values, and the one just written. */
        config = json_config_alloc();
        if (json_config_open(config, kPath) != JsonConfigStatusOk)
            abort();
        const Values again = read_all(config);
        if (again.number != first.number || !same(again.ratio, first.ratio) ||
            again.name != first.name)
            abort();
        for (JsonConfigStatus status : again.status) {
            if (status != JsonConfigStatusOk)
                abort();
        }
        int32_t counter = 0;
        if (json_config_read_int(config, "counter", &counter, nullptr) != JsonConfigStatusOk ||
            counter != written)
            abort();
        json_config_free(config);
    });
    if (std::filesystem::exists(host_path(std::string(kPath) + ".new")))
        abort();
    return 0;
}
