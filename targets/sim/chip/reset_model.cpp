/* System reset and the start of another image. A reset re-executes the process with the same
 * arguments, so the firmware restarts over the same data folder and the chip's persistent state
 * survives; ZOLT_SIM_RESET_COUNT tells the new process how many resets came before it. A jump to
 * the system bootloader or to flash ends the process with its own exit status; a jump to the RAM
 * image hands the image to the simulator. */

#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"
#include "sim_console.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>
#include <vector>

namespace {

std::atomic<void (*)(void)> reset_prepare{nullptr};
std::atomic<void (*)(void)> reset_handler{nullptr};
std::atomic<SimImageHandler> image_handler{nullptr};
std::atomic<bool> restarting{false};

std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    FILE* f = fopen("/proc/self/cmdline", "rb");
    if (!f)
        return args;
    std::string current;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back((char)c);
        }
    }
    fclose(f);
    return args;
}

/* Descriptors other than the standard three do not survive the restart. */
void close_other_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    const int own = dirfd(dir);
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        if (fd > 2 && fd != own)
            fds.push_back(fd);
    }
    closedir(dir);
    for (int fd : fds)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void record_image(uint32_t vector_table, const uint8_t* image, size_t size) {
    size_t used = size;
    while (used > 0 && image[used - 1] == 0)
        used--;
    fprintf(
        stderr,
        "zolt-sim: jump to the RAM image at 0x%08x (%zu bytes)\n",
        (unsigned)vector_table,
        used
    );
    if (const char* path = getenv("ZOLT_SIM_IMAGE_RECORD")) {
        if (FILE* f = fopen(path, "wb")) {
            fwrite(image, 1, used, f);
            fclose(f);
        }
    }
    fflush(stderr);
    _exit(SIM_EXIT_JUMP_SRAM);
}

} // namespace

unsigned sim_reset_count(void) {
    const char* text = getenv("ZOLT_SIM_RESET_COUNT");
    return text ? (unsigned)strtoul(text, nullptr, 10) : 0u;
}

void sim_reset_set_prepare(void (*prepare)(void)) {
    reset_prepare.store(prepare);
}

void sim_reset_set_handler(void (*handler)(void)) {
    reset_handler.store(handler);
}

void sim_set_image_handler(SimImageHandler handler) {
    image_handler.store(handler);
}

bool sim_reset_restarting(void) {
    return restarting.load();
}

void sim_reset_wait_for_restart(void) {
    for (;;)
        pause();
}

void sim_system_reset(void) {
    if (void (*handler)(void) = reset_handler.load()) {
        handler();
        _exit(1); /* a handler must not return */
    }
    /* From here until the exec ends them, the other threads run on, and the kernel refuses them
     * new threads (EAGAIN) once the exec has begun: a model that starts one then would end the
     * process with an uncaught std::system_error instead of letting it restart. Such a thread
     * waits for the exec instead (the kernel stand-in's threads in the pthread_create wrapper). */
    restarting.store(true);
    std::set_terminate(sim_reset_wait_for_restart);
    if (void (*prepare)(void) = reset_prepare.load())
        prepare();
    const unsigned count = sim_reset_count() + 1;
    sim_console_printf("zolt-sim: system reset (%u)\n", count);
    fflush(stdout);
    fflush(stderr);
    char text[16];
    snprintf(text, sizeof(text), "%u", count);
    setenv("ZOLT_SIM_RESET_COUNT", text, 1);
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    close_other_descriptors();
    execv("/proc/self/exe", argv.data());
    sim_console_printf("zolt-sim: restart failed\n");
    _exit(1);
}

void* sim_sram_base(void) {
    /* RAM where the chip has it when the host allows, else anywhere below 4 GiB. */
    static void* base = [] {
        void* at = mmap(
            (void*)0x20000000,
            SRAM_SIZE_BYTES,
            PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE,
            -1,
            0
        );
        if (at == MAP_FAILED || at != (void*)0x20000000) {
            if (at != MAP_FAILED)
                munmap(at, SRAM_SIZE_BYTES);
            at = mmap(
                nullptr,
                SRAM_SIZE_BYTES,
                PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
                -1,
                0
            );
        }
        return at == MAP_FAILED ? nullptr : at;
    }();
    return base;
}

extern "C" void sim_cortex_start_image(uint32_t vector_table) {
    fflush(stdout);
    if (vector_table == SYSTEM_BOOTLOADER) {
        sim_console_printf("zolt-sim: jump to the system bootloader\n");
        _exit(SIM_EXIT_JUMP_DFU);
    }
    if (vector_table == FLASH_BASE) {
        sim_console_printf("zolt-sim: jump to the flash image\n");
        _exit(SIM_EXIT_JUMP_FLASH);
    }
    if (vector_table == SRAM1_BASE) {
        SimImageHandler handler = image_handler.load();
        (handler ? handler : record_image
        )(vector_table, (const uint8_t*)sim_sram_base(), SRAM_SIZE_BYTES);
        _exit(SIM_EXIT_JUMP_SRAM);
    }
    sim_console_printf("zolt-sim: jump to 0x%08x: no image there\n", (unsigned)vector_table);
    _exit(1);
}
