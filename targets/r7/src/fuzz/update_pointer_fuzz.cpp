// The update pointer file and the manifest it names, as the update boot path reads them from the
// card over an in-memory medium. The first two bytes (little-endian, at most 1024) give the size
// of the pointer file, the rest is the manifest at /ext/update/x/update.json beside a 100-byte
// stage. Whatever the files hold, the path ends: a manifest path, a manifest and a checked stage,
// or nothing, and never a jump.
#include "storage_test_medium.h"

#include "update.h"

#include <core/ruvo.h>
#include <ruvo_hal_cortex.h>

#include <freertos_host.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" {
void ruvo_hal_mpu_init(void) {}
void ruvo_hal_clock_init(void) {}
void ruvo_hal_interrupt_init(void) {}
void ruvo_hal_sdmmc_init(bool) {}
void ruvo_hal_cortex_jump(RuvoHalCortexJumpType) {
    abort(); /* the harness never starts a stage */
}
}

namespace {

FATFS* g_volumes[2];

void put(const char* path, const void* data, size_t size) {
    FIL file;
    if (f_open(&file, path, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK)
        abort();
    UINT done = 0;
    if (size && (f_write(&file, data, (UINT)size, &done) != FR_OK || done != size))
        abort();
    f_close(&file);
}

} // namespace

/* The kernel and what the harness sets up once live as long as the process: what they hold at
 * exit is no leak of a run (leaks of a run are still found). */
extern "C" const char* __lsan_default_suppressions() {
    return "leak:LLVMFuzzerInitialize\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    host_time_configure(HostTimeModeReal, 1);
    ruvo_init();
    storage_test::medium_prefer_ram_folder();
    storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
    char p0[4], p1[4];
    FATFS_LinkDriverEx(&storage_test::medium_driver, p0, 0);
    FATFS_LinkDriverEx(&storage_test::medium_driver, p1, 1);
    for (int i = 0; i < 2; i++)
        g_volumes[i] = (FATFS*)calloc(1, sizeof(FATFS));
    if (f_mount(g_volumes[0], "0:/", 1) != FR_OK || f_mount(g_volumes[1], "1:/", 1) != FR_OK)
        abort();
    f_mkdir("1:/update");
    f_mkdir("1:/update/x");
    char stage[100];
    for (size_t i = 0; i < sizeof(stage); i++)
        stage[i] = (char)(i * 13 + 1);
    put("1:/update/x/stage.bin", stage, sizeof(stage));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    size_t pointer_size = (size_t)data[0] | ((size_t)data[1] << 8);
    if (pointer_size > 1024 || pointer_size > size - 2)
        return 0;
    put("1:/.sys_update.txt", data + 2, pointer_size);
    put("1:/update/x/update.json", data + 2 + pointer_size, size - 2 - pointer_size);

    RuvoString* path = platform_boot_read_manifest_path("1:/.sys_update.txt");
    if (!path)
        return 0;
    /* A path comes only from a pointer of 1 to 255 bytes without a NUL. */
    const size_t length = ruvo_string_size(path);
    if (pointer_size < 1 || pointer_size > 255 || memchr(data + 2, 0, pointer_size) ||
        length != strlen(ruvo_string_get_cstr(path)))
        abort();
    UpdateManifest* manifest = platform_boot_load_update_config(path);
    if (manifest) {
        void* buffer = nullptr;
        size_t stage_size = 0;
        if (platform_boot_load_and_verify_stage(manifest, &buffer, &stage_size)) {
            if (!buffer || stage_size == 0)
                abort();
            free(buffer);
        } else if (buffer || stage_size) {
            abort();
        }
        updater_manifest_free(manifest);
    }
    ruvo_string_free(path);
    return 0;
}
