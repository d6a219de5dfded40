/*
 * Keeps one pretend VBUS source as three values under a mutex and answers the source queries from
 * them. Plug and pull change all three together, then call every registered listener on the
 * caller's thread, so the listeners have run before the test goes on.
 */
#include "test_usb_cable.h"

#include "sim_usb_source.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex mutex;
bool present = false;
uint32_t mv = 0;
uint32_t limit = 0;
// Built on first use and never freed, so it outlives static destructors.
std::vector<std::pair<SimUsbSourceListener, void*>>& listeners() {
    static auto* l = new std::vector<std::pair<SimUsbSourceListener, void*>>;
    return *l;
}

void changed() {
    // Listeners run from a copy with the mutex released, because one that queries the source would
    // lock it a second time.
    std::vector<std::pair<SimUsbSourceListener, void*>> copy;
    {
        std::lock_guard<std::mutex> guard(mutex);
        copy = listeners();
    }
    for (auto& l : copy)
        l.first(l.second);
}

} // namespace

void test_usb_cable_plug(uint32_t vbus_mv, uint32_t limit_ma) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        present = true;
        mv = vbus_mv;
        limit = limit_ma;
    }
    changed();
}

void test_usb_cable_pull() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        present = false;
        mv = 0;
        limit = 0;
    }
    changed();
}

bool sim_usb_source_vbus_present(void) {
    std::lock_guard<std::mutex> guard(mutex);
    return present;
}

uint32_t sim_usb_source_vbus_mv(void) {
    std::lock_guard<std::mutex> guard(mutex);
    return mv;
}

uint32_t sim_usb_source_current_limit_ma(void) {
    std::lock_guard<std::mutex> guard(mutex);
    return limit;
}

void sim_usb_source_add_listener(SimUsbSourceListener l, void* ctx) {
    std::lock_guard<std::mutex> guard(mutex);
    listeners().push_back({l, ctx});
}
