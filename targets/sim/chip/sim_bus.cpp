/* The bus as the DMA engine sees it: register proxies by address, plain memory otherwise. */

#include "sim_reg.h"

#include <string.h>

#include <atomic>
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

/* Bumped by every registration: a thread's cached span below is good while this holds. */
std::atomic<uint64_t> bus_generation{1};

/* The last two spans a thread looked up, each either one register struct or the memory between
 * two. A DMA item reads one span and writes another, over and over, so most lookups end here. */
struct Span {
    uint64_t generation = 0;
    uintptr_t start = 0, end = 0;
    bool registers = false;
};
thread_local Span recent_spans[2];
thread_local unsigned oldest_span = 0;

SimReg* reg_in(const Span& span, uintptr_t address) {
    if (!span.registers)
        return nullptr;
    const uintptr_t offset = address - span.start;
    return reinterpret_cast<SimReg*>(span.start + offset - offset % sizeof(SimReg));
}

SimReg* reg_at(uint32_t address) {
    const uint64_t generation = bus_generation.load(std::memory_order_acquire);
    for (const Span& span : recent_spans) {
        if (span.generation == generation && address >= span.start && address < span.end)
            return reg_in(span, address);
    }
    Span& span = recent_spans[oldest_span];
    oldest_span ^= 1;
    std::lock_guard<std::mutex> guard(bus_mutex());
    span.generation = bus_generation.load(std::memory_order_relaxed);
    auto it = bus_ranges().upper_bound(address);
    const uintptr_t next = it == bus_ranges().end() ? UINTPTR_MAX : it->first;
    if (it == bus_ranges().begin()) {
        span = {span.generation, 0, next, false};
        return nullptr;
    }
    --it;
    if (address >= it->second)
        span = {span.generation, it->second, next, false};
    else
        span = {span.generation, it->first, it->second, true};
    return reg_in(span, address);
}

uint32_t width_mask(unsigned width_bytes) {
    return width_bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width_bytes)) - 1u);
}

} // namespace

void sim_bus_register(const void* regs, size_t size) {
    std::lock_guard<std::mutex> guard(bus_mutex());
    bus_ranges()[(uintptr_t)regs] = (uintptr_t)regs + size;
    bus_generation.fetch_add(1, std::memory_order_release);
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

size_t sim_bus_write_run(uint32_t address, const uint8_t* values, size_t count, const SimRunGate& gate) {
    SimReg* reg = reg_at(address);
    return reg ? reg->model()->write_run(*reg, values, count, gate) : 0;
}

/* One item, as a single write: a model that looks at the channel's count between its items (the
 * row-select stream) sees it as without runs. */
size_t SimModel::write_run(SimReg& reg, const uint8_t* values, size_t count, const SimRunGate& gate) {
    (void)gate;
    if (count == 0)
        return 0;
    reg.store(values[0]);
    return 1;
}
