/* The bus as the DMA engine sees it: register proxies by address, plain memory otherwise. */

#include "sim_reg.h"

#include <string.h>

#include <map>
#include <mutex>

namespace {

/* Models register during static initialisation, in any order of their files. */
std::mutex& bus_mutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

/* start -> end of every registered register struct */
std::map<uintptr_t, uintptr_t>& bus_ranges() {
    static std::map<uintptr_t, uintptr_t>& ranges = *new std::map<uintptr_t, uintptr_t>;
    return ranges;
}

SimReg* reg_at(uint32_t address) {
    std::lock_guard<std::mutex> guard(bus_mutex());
    auto it = bus_ranges().upper_bound(address);
    if (it == bus_ranges().begin())
        return nullptr;
    --it;
    if (address >= it->second)
        return nullptr;
    const uintptr_t offset = address - it->first;
    return reinterpret_cast<SimReg*>(it->first + offset - offset % sizeof(SimReg));
}

uint32_t width_mask(unsigned width_bytes) {
    return width_bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width_bytes)) - 1u);
}

} // namespace

void sim_bus_register(const void* regs, size_t size) {
    std::lock_guard<std::mutex> guard(bus_mutex());
    bus_ranges()[(uintptr_t)regs] = (uintptr_t)regs + size;
}

bool sim_bus_is_register(uint32_t address) {
    return reg_at(address) != nullptr;
}

uint32_t sim_bus_read(uint32_t address, unsigned width_bytes) {
    if (SimReg* reg = reg_at(address))
        return reg->load() & width_mask(width_bytes);
    uint32_t value = 0;
    memcpy(&value, (const void*)(uintptr_t)address, width_bytes > 4 ? 4 : width_bytes);
    return value;
}

void sim_bus_write(uint32_t address, unsigned width_bytes, uint32_t value) {
    if (SimReg* reg = reg_at(address)) {
        reg->store(value & width_mask(width_bytes));
        return;
    }
    memcpy((void*)(uintptr_t)address, &value, width_bytes > 4 ? 4 : width_bytes);
}
