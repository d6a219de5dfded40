/* The MPU as stored registers: eight regions selected by RNR. The host cannot fence 32 bytes of
 * memory, so the stack guard is approximated by the kernel stand-in's guard page beneath each
 * thread's stack. Once the MPU is on, host memory faults (SIGSEGV, SIGBUS) become the chip's
 * memory-management fault: the fault status and address registers are set and the firmware's
 * MemManage handler runs on the faulting thread (on an alternate signal stack, so a stack
 * overflow can still report). Without the MPU a fault is a hard fault. */

#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

MPU_Type sim_mpu;

extern "C" void MemManage_Handler(void);
extern "C" void HardFault_Handler(void);

namespace {

struct Region {
    uint32_t rbar = 0;
    uint32_t rlar = 0;
};

class MpuModel : public SimModel {
  public:
    MpuModel() {
        sim_bind_registers(&sim_mpu, this);
        sim_mpu.TYPE.set_raw(MPU_REGION_COUNT << 8);
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        const uint32_t n = sim_mpu.RNR.raw() % MPU_REGION_COUNT;
        if (&reg == &sim_mpu.RBAR)
            return regions[n].rbar;
        if (&reg == &sim_mpu.RLAR)
            return regions[n].rlar;
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        const uint32_t n = sim_mpu.RNR.raw() % MPU_REGION_COUNT;
        if (&reg == &sim_mpu.TYPE)
            return old;
        if (&reg == &sim_mpu.RBAR) {
            regions[n].rbar = value;
            return 0;
        }
        if (&reg == &sim_mpu.RLAR) {
            regions[n].rlar = value;
            return 0;
        }
        if (&reg == &sim_mpu.CTRL) {
            enabled.store(value & MPU_CTRL_ENABLE_Msk);
            if (value & MPU_CTRL_ENABLE_Msk)
                sim_fault_bridge_install();
        }
        return value;
    }

    Region regions[MPU_REGION_COUNT];
    std::atomic<bool> enabled{false};
};

MpuModel& mpu = *new MpuModel;

std::atomic<bool> bridge_installed{false};

void fault_signal(int sig, siginfo_t* info, void* ucontext) {
    (void)ucontext;
    const uintptr_t address = (uintptr_t)info->si_addr;
    /* A 32-bit fault address register: host addresses above 4 GiB read as the top of the map. */
    const uint32_t fault_address = address > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)address;
    const bool memmanage =
        mpu.enabled.load() && (sim_scb.SHCSR.raw() & SCB_SHCSR_MEMFAULTENA_Msk) != 0;
    if (memmanage) {
        sim_scb.CFSR.set_raw(sim_scb.CFSR.raw() | SCB_CFSR_DACCVIOL_Msk | SCB_CFSR_MMARVALID_Msk);
        sim_scb.MMFAR.set_raw(fault_address);
        sim_set_current_exception(4);
        MemManage_Handler();
    } else {
        sim_set_current_exception(3);
        HardFault_Handler();
    }
    /* A handler that returns: end as the host would have. */
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

/* An alternate signal stack for the calling thread, released when the thread ends. */
namespace {
struct AltStack {
    void* memory = nullptr;
    static constexpr size_t kSize = 128 * 1024;
    ~AltStack() {
        if (!memory)
            return;
        stack_t ss;
        memset(&ss, 0, sizeof(ss));
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(memory, kSize);
    }
};
} // namespace

void sim_fault_altstack_for_thread(void) {
    static thread_local AltStack alt;
    if (alt.memory)
        return;
    void* memory =
        mmap(nullptr, AltStack::kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = memory;
    ss.ss_size = AltStack::kSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(memory, AltStack::kSize);
        return;
    }
    alt.memory = memory;
}

void sim_fault_bridge_install(void) {
    if (bridge_installed.exchange(true))
        return;
    sim_fault_altstack_for_thread();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = fault_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

void sim_mpu_get_region(uint32_t region, uint32_t* rbar, uint32_t* rlar) {
    std::lock_guard<std::recursive_mutex> guard(mpu.lock());
    const Region& r = mpu.regions[region % MPU_REGION_COUNT];
    if (rbar)
        *rbar = r.rbar;
    if (rlar)
        *rlar = r.rlar;
}

bool sim_mpu_enabled(void) {
    return mpu.enabled.load();
}

/* Threads the kernel stand-in creates get an alternate signal stack, so that a thread that runs
 * off its stack can still report the fault (linked with --wrap=pthread_create). */
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {
struct StartArgs {
    void* (*fn)(void*);
    void* arg;
};
void* start_with_altstack(void* raw) {
    StartArgs args = *static_cast<StartArgs*>(raw);
    delete static_cast<StartArgs*>(raw);
    sim_fault_altstack_for_thread();
    return args.fn(args.arg);
}
} // namespace

extern "C" int __wrap_pthread_create(
    pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg
) {
    auto* args = new StartArgs{fn, arg};
    const int rc = __real_pthread_create(thread, attr, start_with_altstack, args);
    if (rc != 0) {
        delete args;
        /* A thread refused because the process re-executes: the exec ends the caller soon. */
        if (sim_reset_restarting())
            sim_reset_wait_for_restart();
    }
    return rc;
}
