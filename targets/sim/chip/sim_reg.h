#pragma once

/* Register proxies: a member of a peripheral struct that looks like a 32-bit register to the
 * hardware layer; every read and write goes through the peripheral's model. */

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

class SimReg;

/* The DMA channel behind a run of byte writes to one register (see SimModel::write_run). */
class SimRunGate {
  public:
    /* Whether item `index` (1 and up) may follow the ones written: the channel still runs and no
     * channel that goes before it waits. */
    virtual bool go_on(size_t index) const = 0;
    /* The channel's item count before item `index` goes (that item included). */
    virtual uint32_t left_before(size_t index) const = 0;

  protected:
    ~SimRunGate() = default;
};

/* A peripheral model. The hooks run under the model's lock; the default one stores and reads back.
 * Models never take the kernel lock from a hook (the interrupt dispatcher holds it while handlers
 * touch registers). */
class SimModel {
  public:
    virtual ~SimModel() = default;
    /* The value a read answers; `stored` is what the register holds. */
    virtual uint32_t on_read(const SimReg& reg, uint32_t stored) {
        (void)reg;
        return stored;
    }
    /* The value the register holds after the firmware writes `value` over `old`. */
    virtual uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) {
        (void)reg;
        (void)old;
        return value;
    }
    /* Runs after a write, outside the model's lock (notifications to other parties). */
    virtual void after_write() {}
    /* A DMA channel writes up to `count` bytes of `values` to `reg`, one item after another while
     * `gate` lets it; answers how many went (at least one). The default writes the first as the
     * firmware would, and the engine goes on item by item; a model on a fast stream takes the
     * run under one step of its lock. */
    virtual size_t write_run(SimReg& reg, const uint8_t* values, size_t count, const SimRunGate& gate);
    std::recursive_mutex& lock() {
        return mutex_;
    }

  private:
    std::recursive_mutex mutex_;
};

class SimReg {
  public:
    SimReg() = default;
    SimReg(const SimReg&) = delete;

    operator uint32_t() const {
        return load();
    }
    SimReg& operator=(uint32_t value) {
        store(value);
        return *this;
    }
    /* Register to register copies read one and write the other, as on the chip. */
    SimReg& operator=(const SimReg& other) {
        store(other.load());
        return *this;
    }
    SimReg& operator|=(uint32_t bits) {
        modify(~0u, bits);
        return *this;
    }
    SimReg& operator&=(uint32_t bits) {
        modify(bits, 0u);
        return *this;
    }
    SimReg& operator^=(uint32_t bits) {
        std::unique_lock<std::recursive_mutex> guard(model_->lock());
        set_raw(model_->on_write(*this, raw(), model_->on_read(*this, raw()) ^ bits));
        guard.unlock();
        model_->after_write();
        return *this;
    }

    uint32_t load() const {
        std::lock_guard<std::recursive_mutex> guard(model_->lock());
        return model_->on_read(*this, raw());
    }
    void store(uint32_t value) {
        std::unique_lock<std::recursive_mutex> guard(model_->lock());
        set_raw(model_->on_write(*this, raw(), value));
        guard.unlock();
        model_->after_write();
    }

    /* Model side: the stored value without hooks. A model changes it under its lock; another
     * model may read it without, as one snapshot of the word (a clock gate, a channel's count),
     * which spares a lock on paths that run for every byte. */
    uint32_t raw() const {
        return raw_.load(std::memory_order_relaxed);
    }
    void set_raw(uint32_t value) {
        raw_.store(value, std::memory_order_relaxed);
    }
    SimModel* model() const {
        return model_;
    }
    void bind(SimModel* model, uint32_t reset_value = 0) {
        model_ = model;
        set_raw(reset_value);
    }

  private:
    /* Read-modify-write as one step of the model: (value & keep) | set. */
    void modify(uint32_t keep, uint32_t set) {
        std::unique_lock<std::recursive_mutex> guard(model_->lock());
        set_raw(model_->on_write(*this, raw(), (model_->on_read(*this, raw()) & keep) | set));
        guard.unlock();
        model_->after_write();
    }

    SimModel* model_ = nullptr;
    std::atomic<uint32_t> raw_{0};
};

/* Binds every register of a peripheral struct (made only of SimReg members) to its model. */
template <typename Regs> void sim_bind_registers(Regs* regs, SimModel* model) {
    static_assert(sizeof(Regs) % sizeof(SimReg) == 0, "a register struct holds only registers");
    SimReg* reg = reinterpret_cast<SimReg*>(regs);
    for (size_t i = 0; i < sizeof(Regs) / sizeof(SimReg); i++)
        reg[i].bind(model);
}

/* The bus as a DMA engine sees it: register proxies by their address, memory otherwise. A
 * peripheral registers its struct so transfers to and from `&USART1->TDR` reach the model. */
void sim_bus_register(const void* regs, size_t size);
bool sim_bus_is_register(uint32_t address);
uint32_t sim_bus_read(uint32_t address, unsigned width_bytes);
void sim_bus_write(uint32_t address, unsigned width_bytes, uint32_t value);
/* A run of byte items to the register at `address` (SimModel::write_run); 0 when no register is
 * there. */
size_t sim_bus_write_run(uint32_t address, const uint8_t* values, size_t count, const SimRunGate& gate);
