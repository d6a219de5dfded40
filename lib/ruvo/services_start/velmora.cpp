/*
 * Logs which build is running, starts the services and runs the start hooks. velmora_init goes
 * through the banner, the boot mode and the service table in that order and does not wait for a
 * service to finish. The hooks are a separate call that does wait: it starts one thread per hook,
 * then joins them all.
 */
#include "velmora.h"

#include <applications.h>
#include <log.h>
#include <ruvo_hal_nvm.h>
#include <ruvo_hal_version.h>
#include <thread.h>

#define TAG          "Velmora"
#define TAG_SERVICES "SvcStartup"

void velmora_print_version(const char* target, const Version* version) {
    if (version == NULL) {
        ruvo_log_print_format(RuvoLogLevelInfo, TAG, "No build info for %s", target);
        return;
    }
    ruvo_log_print_format(
        RuvoLogLevelInfo,
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit "
        "Branch:\t\t%s",
        target,
        version_get_version(version),
        version_get_builddate(version),
        version_get_githash(version),
        version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version)
    );
}

void velmora_init_services(void) {
    ruvo_log_print_format(
        RuvoLogLevelInfo, TAG_SERVICES, "Starting %d services", (int)VELMORA_SERVICES_COUNT
    );
    for (size_t i = 0; i < VELMORA_SERVICES_COUNT; i++) {
        const VelmoraInternalApplication* row = &VELMORA_SERVICES[i];
        ruvo_log_print_format(RuvoLogLevelDebug, TAG_SERVICES, "Starting service %s", row->name);
        RuvoThread* thread =
            ruvo_thread_alloc_service(row->name, (uint32_t)row->stack_size, row->app, NULL);
        // Set before the start, so that the service's code already runs under its application id.
        ruvo_thread_set_appid(thread, row->appid);
        ruvo_thread_start(thread);
    }
}

#define HOOK_STACK_SIZE 2048

// Fits a hook, which takes no arguments, to the signature of a thread entry; the context is the
// hook's function pointer itself.
static int32_t velmora_hook_thread(void* context) {
    ((VelmoraInternalOnStartHook)context)();
    return 0;
}

void velmora_run_on_system_start(void) {
    const size_t count = VELMORA_ON_SYSTEM_START_COUNT;
    // An array must have at least one element, so an empty hook table still gets one unused slot.
    RuvoThread* threads[count > 0 ? count : 1];
    for (size_t i = 0; i < count; i++) {
        threads[i] = ruvo_thread_alloc_ex(
            "Hook thread", HOOK_STACK_SIZE, velmora_hook_thread, (void*)VELMORA_ON_SYSTEM_START[i]
        );
        ruvo_thread_start(threads[i]);
    }
    // Joining in a second loop lets the hooks run side by side; a join in the first loop would run
    // them one after another.
    for (size_t i = 0; i < count; i++) {
        ruvo_thread_join(threads[i]);
        ruvo_thread_free(threads[i]);
    }
}

void velmora_init(void) {
    velmora_print_version("Firmware", ruvo_hal_version_get_firmware_version());
    ruvo_log_print_format(RuvoLogLevelInfo, TAG, "Boot mode %d", (int)ruvo_hal_nvm_get_boot_mode());
    velmora_init_services();
    ruvo_log_print_format(RuvoLogLevelInfo, TAG, "Startup complete");
}
