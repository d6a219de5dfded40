/* GPIO ports as wires. A push-pull output shows its output latch; an open-drain output pulls low
 * or lets the external driver or the pull decide; an input or an alternate-function input reads
 * the external driver or the pull; analog reads 0 and drives nothing. The input buffer follows
 * the wire in every digital mode, so edges reach EXTI in output modes too. Listeners see every
 * change of wire or processor drive (the co-processor model reads the reset lines that way). */

#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

#include <algorithm>
#include <vector>

// Models ten 16-pin ports on top of their register block. Register writes, outside levels and
// peripheral levels all end in refresh(), which recomputes each pin's wire and processor drive
// from the raw registers and the stored levels, updates IDR, queues the differences and reports
// input edges to EXTI. notify() later hands the queue to the listeners, after the caller's hold on
// the model lock has ended. The query functions at the end read the same state under that lock.
GPIO_TypeDef sim_gpio[10];

namespace {

constexpr uint32_t kPorts = 10;

struct PinChange {
    uint32_t port, pin;
    SimLine line;
    int mcu;
};

struct Listener {
    SimGpioListener fn;
    void* context;
};

class GpioModel : public SimModel {
  public:
    // Registers are filled with set_raw() before the pin loop because compute_line() and
    // compute_mcu() read them. Nothing is queued here, so listeners hear only departures from this
    // starting state.
    GpioModel() {
        for (uint32_t p = 0; p < kPorts; p++) {
            sim_bind_registers(&sim_gpio[p], this);
            sim_bus_register(&sim_gpio[p], sizeof(sim_gpio[p]));
            /* Reset: every pin analog, except the debug pins of ports A and B. */
            uint32_t moder = 0xFFFFFFFFu, pupdr = 0, ospeedr = 0;
            if (p == 0) {
                // Two bits per pin: the top byte 0xAB gives pins 15, 14 and 13 the value 2
                // (alternate function) and leaves pin 12 at 3 (analog).
                moder = 0xABFFFFFFu;
                pupdr = 0x64000000u;
                ospeedr = 0x0C000000u;
            } else if (p == 1) {
                moder = 0xFFFFFEBFu;
                pupdr = 0x00000100u;
            }
            sim_gpio[p].MODER.set_raw(moder);
            sim_gpio[p].PUPDR.set_raw(pupdr);
            sim_gpio[p].OSPEEDR.set_raw(ospeedr);
            for (uint32_t n = 0; n < 16; n++) {
                external[p][n] = -1;
                // A peripheral output idles high until told otherwise, so a push-pull pin switched
                // to its alternate function drives 1 at first.
                peripheral[p][n] = 1;
                line[p][n] = compute_line(p, n);
                mcu[p][n] = compute_mcu(p, n);
            }
            sim_gpio[p].IDR.set_raw(compute_idr(p));
        }
    }

    // on_write() receives only a register reference, so the port is found by which block's address
    // range holds it; -1 means none does.
    int port_of(const SimReg& reg) const {
        const uintptr_t at = (uintptr_t)&reg;
        for (uint32_t p = 0; p < kPorts; p++) {
            const uintptr_t base = (uintptr_t)&sim_gpio[p];
            if (at >= base && at < base + sizeof(GPIO_TypeDef))
                return (int)p;
        }
        return -1;
    }

    static uint32_t mode(uint32_t p, uint32_t n) {
        return (sim_gpio[p].MODER.raw() >> (2 * n)) & 3u;
    }
    static uint32_t pull(uint32_t p, uint32_t n) {
        return (sim_gpio[p].PUPDR.raw() >> (2 * n)) & 3u;
    }
    static bool open_drain(uint32_t p, uint32_t n) {
        return (sim_gpio[p].OTYPER.raw() >> n) & 1u;
    }
    static bool latch(uint32_t p, uint32_t n) {
        return (sim_gpio[p].ODR.raw() >> n) & 1u;
    }

    /* What the processor drives: 0, 1 or -1 (nothing). */
    int compute_mcu(uint32_t p, uint32_t n) const {
        const uint32_t m = mode(p, n);
        if (m == GPIO_MODE_OUTPUT || m == GPIO_MODE_AF) {
            const bool high = m == GPIO_MODE_OUTPUT ? latch(p, n) : peripheral[p][n] != 0;
            // An open-drain high releases the wire, which leaves compute_line() to look at the
            // outside level and then the pull.
            if (open_drain(p, n))
                return high ? -1 : 0;
            return high ? 1 : 0;
        }
        return -1;
    }

    // The first source that decides wins: processor, outside driver, pull. A push-pull high
    // therefore stays high against an outside 0. An outside level shows on the wire even in analog
    // mode; only compute_idr() hides it there.
    SimLine compute_line(uint32_t p, uint32_t n) const {
        const int driven = compute_mcu(p, n);
        if (driven >= 0)
            return driven ? SimLineHigh : SimLineLow;
        if (external[p][n] >= 0)
            return external[p][n] ? SimLineHigh : SimLineLow;
        if (mode(p, n) != GPIO_MODE_ANALOG) {
            if (pull(p, n) == GPIO_PULL_UP)
                return SimLineHigh;
            if (pull(p, n) == GPIO_PULL_DOWN)
                return SimLineLow;
        }
        return SimLineFloating;
    }

    uint32_t compute_idr(uint32_t p) const {
        uint32_t idr = 0;
        for (uint32_t n = 0; n < 16; n++) {
            if (mode(p, n) != GPIO_MODE_ANALOG && line[p][n] == SimLineHigh)
                idr |= 1u << n;
        }
        return idr;
    }

    /* Recomputes a port after any change; edges go to EXTI, changes to the listeners. */
    void refresh(uint32_t p) {
        // IDR still holds the result of the previous refresh, so it serves as the reference for
        // edges.
        const uint32_t old_idr = sim_gpio[p].IDR.raw();
        for (uint32_t n = 0; n < 16; n++) {
            const SimLine l = compute_line(p, n);
            const int d = compute_mcu(p, n);
            // Drive is compared as well as level: an open-drain pin that starts pulling down a
            // wire already held low changes only its drive, yet must be reported.
            if (l != line[p][n] || d != mcu[p][n]) {
                line[p][n] = l;
                mcu[p][n] = d;
                changes.push_back({p, n, l, d});
            }
        }
        // Needs the line values stored by the loop above. Going from 0x0001 to 0x0003 gives edges
        // 0x0002, a rising edge on pin 1. A high pin switched to analog gives a falling edge
        // though its wire may not move.
        const uint32_t idr = compute_idr(p);
        sim_gpio[p].IDR.set_raw(idr);
        const uint32_t edges = old_idr ^ idr;
        for (uint32_t n = 0; n < 16; n++) {
            if (edges & (1u << n))
                sim_exti_input_edge(p, n, (idr >> n) & 1u);
        }
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        const int p = port_of(reg);
        if (p < 0)
            return value;
        GPIO_TypeDef& g = sim_gpio[p];
        if (&reg == &g.IDR)
            return old;
        if (&reg == &g.BSRR) {
            const uint32_t set = value & 0xFFFFu, reset = value >> 16;
            // Set is applied after reset, so it wins when both halves name a pin: 0x00010001
            // leaves pin 0 high.
            g.ODR.set_raw(((g.ODR.raw() & ~reset) | set) & 0xFFFFu);
            refresh((uint32_t)p);
            return 0;
        }
        if (&reg == &g.BRR) {
            g.ODR.set_raw(g.ODR.raw() & ~value & 0xFFFFu);
            refresh((uint32_t)p);
            return 0;
        }
        // The new value must be in the register before refresh(), which reads MODER, PUPDR, OTYPER
        // and ODR from there.
        reg.set_raw(&reg == &g.ODR ? (value & 0xFFFFu) : value);
        refresh((uint32_t)p);
        return reg.raw();
    }

    void after_write() override;

    // Outside level per pin: 0, 1 or -1 for undriven. It is kept across mode changes.
    int external[kPorts][16];
    int peripheral[kPorts][16];
    SimLine line[kPorts][16];
    int mcu[kPorts][16];
    // Filled by refresh() and emptied by notify(), under the model lock.
    std::vector<PinChange> changes;
};

GpioModel& gpio = *new GpioModel;
std::mutex& listeners_mutex = *new std::mutex;
std::vector<Listener>& listeners = *new std::vector<Listener>;

bool valid(uint32_t port, uint32_t pin) {
    return port < kPorts && pin < 16;
}

/* Tells the listeners outside the model's lock; changes keep their order. */
void notify() {
    std::vector<PinChange> batch;
    {
        std::lock_guard<std::recursive_mutex> guard(gpio.lock());
        // Swapping takes the whole queue at once, so each change is delivered by one caller only.
        batch.swap(gpio.changes);
    }
    if (batch.empty())
        return;
    std::vector<Listener> copy;
    {
        std::lock_guard<std::mutex> guard(listeners_mutex);
        // Calling from a copy leaves listeners_mutex free, so a callback may add or remove
        // listeners; one added meanwhile first hears a later batch.
        copy = listeners;
    }
    // The whole batch carries one time, that of delivery.
    const uint64_t now = sim_now_ns();
    for (const PinChange& c : batch) {
        for (const Listener& l : copy)
            l.fn(c.port, c.pin, c.line, c.mcu, now, l.context);
    }
}

} // namespace

void GpioModel::after_write() {
    notify();
}

void sim_gpio_drive(uint32_t port, uint32_t pin, int level) {
    if (!valid(port, pin))
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(gpio.lock());
        // Any negative level releases the pin and any positive one counts as 1.
        gpio.external[port][pin] = level < 0 ? -1 : (level ? 1 : 0);
        gpio.refresh(port);
    }
    notify();
}

// The level is remembered in every mode but reaches the wire only in alternate-function mode.
// Unlike sim_gpio_drive(), a negative level does not release: -1 is stored as 1.
void sim_gpio_set_peripheral_level(uint32_t port, uint32_t pin, int level) {
    if (!valid(port, pin))
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(gpio.lock());
        gpio.peripheral[port][pin] = level ? 1 : 0;
        gpio.refresh(port);
    }
    notify();
}

SimLine sim_gpio_line(uint32_t port, uint32_t pin) {
    if (!valid(port, pin))
        return SimLineFloating;
    // Delivers waiting changes first, before taking the lock, so listeners have heard of them by
    // the time the level is returned.
    notify();
    std::lock_guard<std::recursive_mutex> guard(gpio.lock());
    return gpio.line[port][pin];
}

int sim_gpio_mcu_drive(uint32_t port, uint32_t pin) {
    if (!valid(port, pin))
        return -1;
    notify();
    std::lock_guard<std::recursive_mutex> guard(gpio.lock());
    return gpio.mcu[port][pin];
}

const char* sim_gpio_mode_name(uint32_t port, uint32_t pin) {
    if (!valid(port, pin))
        return "none";
    std::lock_guard<std::recursive_mutex> guard(gpio.lock());
    switch (GpioModel::mode(port, pin)) {
    case GPIO_MODE_INPUT:
        return "input";
    case GPIO_MODE_OUTPUT:
        return GpioModel::open_drain(port, pin) ? "open-drain" : "output";
    case GPIO_MODE_AF:
        return "alternate";
    default:
        return "analog";
    }
}

bool sim_gpio_alternate_open_drain(uint32_t port, uint32_t pin, uint32_t function) {
    if (!valid(port, pin))
        return false;
    std::lock_guard<std::recursive_mutex> guard(gpio.lock());
    // Each AFR word holds eight pins at four bits each: pin 9 is AFR[1] bits 7:4, so function 4
    // there reads as 0x40.
    const uint32_t afr = sim_gpio[port].AFR[pin / 8].raw();
    return GpioModel::mode(port, pin) == GPIO_MODE_AF && GpioModel::open_drain(port, pin) &&
           ((afr >> (4 * (pin % 8))) & 0xFu) == function;
}

void sim_gpio_add_listener(SimGpioListener listener, void* context) {
    std::lock_guard<std::mutex> guard(listeners_mutex);
    // Duplicates are kept: a pair added twice is called twice per change.
    listeners.push_back({listener, context});
}

void sim_gpio_remove_listener(SimGpioListener listener, void* context) {
    std::lock_guard<std::mutex> guard(listeners_mutex);
    // Function and context must both match; every matching entry goes, and no match is harmless.
    std::erase_if(listeners, [&](const Listener& l) {
        return l.fn == listener && l.context == context;
    });
}
