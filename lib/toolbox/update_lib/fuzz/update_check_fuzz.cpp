// An unpacked update from outside, checked as the upload and "update install" check it: the first
// byte picks the stage (its own bytes, empty, 2 MiB of zeros, or one byte more), the rest is the
// manifest at /ext/update/x/update.json. Whatever the files hold, the check answers; and what it
// accepts is within what the update boot path loads, with a pointer the boot path can follow.
#include "storage_test_service.h"

#include <update_lib/update_config.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

using namespace storage_test;

namespace {

const char* const MANIFEST = "/ext/update/x/update.json";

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
    std::filesystem::create_directories(host_path("/ext/update/x"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024)
        return 0;
    const std::string manifest((const char*)data + 1, size - 1);
    const std::string stage_path = host_path("/ext/update/x/stage.bin");
    switch (data[0] & 3) {
    case 0:
        host_write(stage_path, manifest.substr(0, manifest.size() / 2));
        break;
    case 1:
        host_write(stage_path, "");
        break;
    default:
        host_write(stage_path, "");
        std::filesystem::resize_file(stage_path, UPDATE_STAGE_SIZE_MAX + (data[0] & 1));
        break;
    }
    host_write(host_path(MANIFEST), manifest);
    run_kept([&] {
        UpdateConfig* config = update_config_alloc();
        const UpdateConfigValidation result = update_config_load(config, MANIFEST);
        if (result == UpdateConfigValidationOK) {
            const RuvoString* stage = updater_manifest_get_path(
                update_config_get_manifest(config), UpdateManifestPathStage
            );
            FileInfo info = {};
            if (manifest.empty() || manifest.size() > UPDATE_MANIFEST_SIZE_MAX ||
                storage_common_stat(ruvo_string_get_cstr(stage), &info) != FSE_OK ||
                info.size < 1 || info.size > UPDATE_STAGE_SIZE_MAX)
                abort();
            if (!update_config_write_pointer_file(service(), MANIFEST))
                abort();
            storage_simply_remove(UPDATE_POINTER_FILE_PATH);
        }
        update_config_free(config);
    });
    return 0;
}
