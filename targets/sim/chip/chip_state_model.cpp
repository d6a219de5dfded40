/* The chip's persistent state in the data folder: backup SRAM as a shared mapping of its file
 * (so every firmware write is kept, as with the battery), small files for the other models, and
 * the unique id. Deleting the folder is a lost backup supply. */

#include "sim_buses.h"
#include "sim_buses_i.h"
#include "stm32u5xx.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

UID_TypeDef sim_uid;

namespace {

std::mutex& state_mutex = *new std::mutex;
std::string& state_dir = *new std::string;

/* One page, so the file mapping can replace the anonymous one in place. */
const size_t kBkpsramMapping = 4096;

void* bkpsram_region() {
    static void* base = [] {
        void* at = mmap(
            nullptr,
            kBkpsramMapping,
            PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
            -1,
            0
        );
        return at == MAP_FAILED ? nullptr : at;
    }();
    return base;
}

void map_bkpsram_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size != (off_t)BKPSRAM_SIZE) {
        /* A new (or damaged) file: the supply was lost, the contents are undefined. */
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, BKPSRAM_SIZE) != 0) {
            close(fd);
            return;
        }
    }
    mmap(bkpsram_region(), kBkpsramMapping, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    close(fd);
}

/* The words of a chip without a data folder. A new folder is a new chip and draws its own, so
 * two simulators differ in everything derived from the id (USB and Wi-Fi addresses). */
const uint32_t kDefaultUid[3] = {0x00470021u, 0x3233510Bu, 0x38363438u};

class UidModel : public SimModel {
  public:
    UidModel() {
        sim_bind_registers(&sim_uid, this);
        for (int i = 0; i < 3; i++)
            sim_uid.WORD[i].set_raw(kDefaultUid[i]);
    }
    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        (void)reg;
        (void)value;
        return old; /* read-only */
    }
};

UidModel& uid_model = *new UidModel;

} // namespace

void* sim_bkpsram_base(void) {
    return bkpsram_region();
}

std::string sim_chip_state_path(const char* name) {
    std::lock_guard<std::mutex> guard(state_mutex);
    if (state_dir.empty())
        return std::string();
    return state_dir + "/" + name;
}

bool sim_chip_state_load(const char* name, void* data, size_t size) {
    const std::string path = sim_chip_state_path(name);
    if (path.empty())
        return false;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    const size_t got = fread(data, 1, size, f);
    const bool longer = fgetc(f) != EOF;
    fclose(f);
    return got == size && !longer;
}

void sim_chip_state_save(const char* name, const void* data, size_t size) {
    const std::string path = sim_chip_state_path(name);
    if (path.empty())
        return;
    const std::string temporary = path + ".new";
    FILE* f = fopen(temporary.c_str(), "wb");
    if (!f)
        return;
    const bool written = fwrite(data, 1, size, f) == size;
    if (fclose(f) == 0 && written)
        rename(temporary.c_str(), path.c_str());
    else
        unlink(temporary.c_str());
}

void sim_uid_state_load(void) {
    uint32_t words[3];
    if (sim_chip_state_path("uid.bin").empty()) {
        memcpy(words, kDefaultUid, sizeof(words));
    } else if (!sim_chip_state_load("uid.bin", words, sizeof(words))) {
        if (getrandom(words, sizeof(words), 0) != (ssize_t)sizeof(words))
            memcpy(words, kDefaultUid, sizeof(words));
        sim_chip_state_save("uid.bin", words, sizeof(words));
    }
    std::lock_guard<std::recursive_mutex> guard(uid_model.lock());
    for (int i = 0; i < 3; i++)
        sim_uid.WORD[i].set_raw(words[i]);
}

void sim_chip_set_uid(uint32_t word0, uint32_t word1, uint32_t word2) {
    const uint32_t words[3] = {word0, word1, word2};
    sim_chip_state_save("uid.bin", words, sizeof(words));
    std::lock_guard<std::recursive_mutex> guard(uid_model.lock());
    for (int i = 0; i < 3; i++)
        sim_uid.WORD[i].set_raw(words[i]);
}

void sim_chip_get_uid(uint32_t words[3]) {
    std::lock_guard<std::recursive_mutex> guard(uid_model.lock());
    for (int i = 0; i < 3; i++)
        words[i] = sim_uid.WORD[i].raw();
}

void sim_chip_set_data_dir(const char* path) {
    {
        std::lock_guard<std::mutex> guard(state_mutex);
        state_dir = path ? std::string(path) + "/chip" : std::string();
        if (!state_dir.empty()) {
            mkdir(path, 0755);
            mkdir(state_dir.c_str(), 0755);
        }
    }
    const std::string bkpsram = sim_chip_state_path("bkpsram.bin");
    if (!bkpsram.empty())
        map_bkpsram_file(bkpsram);
    else
        mmap(
            bkpsram_region(),
            kBkpsramMapping,
            PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
            -1,
            0
        );
    sim_uid_state_load();
    sim_rtc_state_load();
    sim_flash_state_load();
}

void sim_chip_save_state(void) {
    sim_rtc_state_save();
}

namespace {
std::atomic<void (*)(void)> gate_listeners[8];
}

void sim_bus_gate_listener_add(void (*listener)(void)) {
    for (auto& slot : gate_listeners) {
        void (*expected)(void) = nullptr;
        if (slot.compare_exchange_strong(expected, listener))
            return;
    }
}

void sim_bus_gates_changed(void) {
    for (auto& slot : gate_listeners)
        if (void (*listener)(void) = slot.load())
            listener();
}

bool sim_gate_on(const SimReg& enable, const SimReg& reset, uint32_t mask) {
    /* Snapshots, not locked reads: every register access of a peripheral looks here, and the
     * clock control's hooks never touch its enable and reset registers. */
    return (enable.raw() & mask) && !(reset.raw() & mask);
}
