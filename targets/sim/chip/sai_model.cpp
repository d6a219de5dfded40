/* SAI1: block A as an I2S transmitter towards the amplifier. The block plays one frame per period
 * of its configured frame rate (kernel clock, master-clock divider, oversampling, frame length)
 * on the fine clock, or per step of a test. Each frame takes one FIFO word in mono mode (the
 * same sample in both slots), one per slot otherwise; the first slot's sample goes into the
 * capture. The DMA request stays up while DMAEN is set and the FIFO has room, so the FIFO is
 * topped up also while the block is off (as the chip allows, to prime it). An empty FIFO in a
 * frame is an underrun: the frame plays 0 and OVRUDR is set. While a DMA channel has items for the
 * block, though, a clocked frame waits for the engine's host thread, and the block's clock stands
 * still meanwhile: the chip's engine is never late. Without its clock the peripheral
 * answers zeros and falls back to reset. Block B exists only as stored registers. */

#include <pthread.h>
#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "sim_sai.h"
#include "stm32u5xx.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

SAI_TypeDef sim_sai1;
SAI_Block_TypeDef sim_sai1_block_a;
SAI_Block_TypeDef sim_sai1_block_b;

namespace {

const uint32_t kGateMask = 1u << 21; /* APB2ENR / APB2RSTR */
/* Samples kept in memory for sim_sai_capture: ten minutes at 44.1 kHz. */
const size_t kKeepMax = 44100u * 600u;
/* Real time the clocked pacer waits for the DMA before a frame counts as an underrun. */
const uint32_t kRefillWaitMs = 20;
/* Real time a refill may take to fill the whole FIFO. */
const uint32_t kFillWaitMs = 2;
/* Real time the clocked pacer waits at most for a DMA engine that is late with items it has. */
const uint32_t kLateDmaBoundMs = 2000;

uint32_t pll1_p_hz() {
    const uint32_t cfg = sim_rcc.PLL1CFGR.load();
    const uint32_t div = sim_rcc.PLL1DIVR.load();
    const uint32_t src = (cfg & RCC_PLL1CFGR_PLL1SRC) >> RCC_PLL1CFGR_PLL1SRC_Pos;
    const uint64_t in = src == RCC_PLLSOURCE_MSIS ? 4000000 : 16000000;
    const uint64_t m = ((cfg & RCC_PLL1CFGR_PLL1M) >> RCC_PLL1CFGR_PLL1M_Pos) + 1;
    const uint64_t n = ((div & RCC_PLL1DIVR_PLL1N) >> RCC_PLL1DIVR_PLL1N_Pos) + 1;
    const uint64_t p = ((div & RCC_PLL1DIVR_PLL1P) >> RCC_PLL1DIVR_PLL1P_Pos) + 1;
    return (uint32_t)(in / m * n / p);
}

/* SAI1's kernel clock as the clock controller selects it. */
uint32_t kernel_clock_hz() {
    const uint32_t sel = (sim_rcc.CCIPR2.load() & RCC_CCIPR2_SAI1SEL) >> RCC_CCIPR2_SAI1SEL_Pos;
    if (sel == RCC_SAI1CLKSOURCE_PLL1P)
        return (sim_rcc.CR.load() & RCC_CR_PLL1RDY) ? pll1_p_hz() : 0;
    if (sel == 4)
        return (sim_rcc.CR.load() & RCC_CR_HSIRDY) ? 16000000 : 0;
    /* PLL2, PLL3 and the external pin are not on this board. */
    return 0;
}

class SaiModel : public SimModel {
  public:
    SaiModel() {
        sim_bind_registers(&sim_sai1, this);
        sim_bind_registers(&sim_sai1_block_a, this);
        sim_bind_registers(&sim_sai1_block_b, this);
        sim_bus_register(&sim_sai1_block_a, sizeof(sim_sai1_block_a));
        sim_bus_register(&sim_sai1_block_b, sizeof(sim_sai1_block_b));
        reset_state();
        sim_bus_gate_listener_add(gate_changed);
    }

    static void gate_changed();

    bool clocked() const {
        return sim_gate_on(sim_rcc.APB2ENR, sim_rcc.APB2RSTR, kGateMask);
    }

    void reset_state() {
        for (SimReg* r : {&sim_sai1.GCR, &sim_sai1.PDMCR, &sim_sai1.PDMDLY})
            r->set_raw(0);
        for (SAI_Block_TypeDef* b : {&sim_sai1_block_a, &sim_sai1_block_b}) {
            SimReg* reg = reinterpret_cast<SimReg*>(b);
            for (size_t i = 0; i < sizeof(*b) / sizeof(SimReg); i++)
                reg[i].set_raw(0);
            b->FRCR.set_raw(0x7u);
            b->SLOTR.set_raw(0);
            b->CR1.set_raw(0x40u); /* 8-bit data */
        }
        fifo.clear();
        running = false;
        update_sr();
        cv.notify_all();
    }

    /* ---- block A's transmit path, under lock() ---- */

    double frame_rate_hz() const {
        const uint32_t cr1 = sim_sai1_block_a.CR1.raw();
        const uint64_t kernel = kernel_clock_hz();
        uint32_t div = (cr1 & SAI_xCR1_MCKDIV) >> SAI_xCR1_MCKDIV_Pos;
        if (div == 0)
            div = 1;
        if (cr1 & SAI_xCR1_NODIV) {
            const uint32_t bits =
                ((sim_sai1_block_a.FRCR.raw() & SAI_xFRCR_FRL) >> SAI_xFRCR_FRL_Pos) + 1;
            return (double)kernel / ((double)div * bits);
        }
        const double osr = (cr1 & SAI_xCR1_OSR) ? 2.0 : 1.0;
        return (double)kernel / ((double)div * 256.0 * osr);
    }

    bool transmitter() const {
        const uint32_t mode = (sim_sai1_block_a.CR1.raw() & SAI_xCR1_MODE) >> SAI_xCR1_MODE_Pos;
        return mode == SAI_MODEMASTER_TX || mode == SAI_MODESLAVE_TX;
    }

    uint32_t words_per_frame() const {
        if (sim_sai1_block_a.CR1.raw() & SAI_xCR1_MONO)
            return 1;
        const uint32_t slotr = sim_sai1_block_a.SLOTR.raw();
        const uint32_t slots = ((slotr & SAI_xSLOTR_NBSLOT) >> SAI_xSLOTR_NBSLOT_Pos) + 1;
        const uint32_t enabled = (slotr & SAI_xSLOTR_SLOTEN) >> SAI_xSLOTR_SLOTEN_Pos;
        uint32_t words = 0;
        for (uint32_t s = 0; s < slots; s++)
            words += (enabled >> s) & 1u;
        return words ? words : 1;
    }

    /* The 16-bit sample a FIFO word carries at the configured data size. */
    int16_t sample_of(uint32_t word) const {
        const uint32_t ds = (sim_sai1_block_a.CR1.raw() & SAI_xCR1_DS) >> SAI_xCR1_DS_Pos;
        switch (ds) {
        case SAI_DATASIZE_8:
        case 3:
            return (int16_t)(uint16_t)((word & 0xFFu) << 8);
        case 5:
        case SAI_DATASIZE_24:
            return (int16_t)(uint16_t)((word >> ((ds == 5 ? 20 : 24) - 16)) & 0xFFFFu);
        case SAI_DATASIZE_32:
            return (int16_t)(uint16_t)(word >> 16);
        default:
            return (int16_t)(uint16_t)(word & 0xFFFFu);
        }
    }

    bool dma_wanted() const {
        return clocked_now && transmitter() && (sim_sai1_block_a.CR1.raw() & SAI_xCR1_DMAEN) &&
               fifo.size() < SAI_FIFO_DEPTH;
    }

    void update_sr() {
        const size_t n = fifo.size();
        uint32_t flvl;
        if (n == 0)
            flvl = 0;
        else if (n <= SAI_FIFO_DEPTH / 4)
            flvl = 1;
        else if (n <= SAI_FIFO_DEPTH / 2)
            flvl = 2;
        else if (n <= SAI_FIFO_DEPTH * 3 / 4)
            flvl = 3;
        else if (n < SAI_FIFO_DEPTH)
            flvl = 4;
        else
            flvl = 5;
        uint32_t sr = sim_sai1_block_a.SR.raw() & ~(SAI_xSR_FLVL | SAI_xSR_FREQ);
        sr |= flvl << SAI_xSR_FLVL_Pos;
        /* Transmitter threshold "empty": a request while the FIFO is empty. */
        const uint32_t fth = (sim_sai1_block_a.CR2.raw() & SAI_xCR2_FTH) >> SAI_xCR2_FTH_Pos;
        const size_t threshold = fth == 0 ? 1 : (fth >= 4 ? SAI_FIFO_DEPTH : fth * 2);
        if (transmitter() && n < threshold)
            sr |= SAI_xSR_FREQ;
        sim_sai1_block_a.SR.set_raw(sr);
        irq_wanted = (sr & sim_sai1_block_a.IMR.raw() & 0x7Fu) != 0;
    }

    /* One frame: its words from the FIFO, its sample into the capture. */
    void play_frame() {
        const uint32_t words = words_per_frame();
        int16_t sample = 0;
        bool underrun = false;
        for (uint32_t w = 0; w < words; w++) {
            if (fifo.empty()) {
                underrun = true;
                continue;
            }
            const uint32_t word = fifo.front();
            fifo.pop_front();
            if (w == 0)
                sample = sample_of(word);
        }
        if (underrun) {
            underruns++;
            sim_sai1_block_a.SR.set_raw(sim_sai1_block_a.SR.raw() | SAI_xSR_OVRUDR);
        }
        frames_played++;
        capture_count++;
        if (kept.size() < kKeepMax)
            kept.push_back(sample);
        if (raw_file)
            fwrite(&sample, sizeof(sample), 1, raw_file);
        update_sr();
    }

    void start_running() {
        running = true;
        rate_hz = frame_rate_hz();
        last_rate_hz = rate_hz;
        start_ns = sim_now_ns();
        frames_at_start = frames_played;
        open_raw_file();
        if (!pacer_started) {
            pacer_started = true;
            std::thread([this] { pacer(); }).detach();
        }
        cv.notify_all();
    }

    void stop_running() {
        running = false;
        if (raw_file)
            fflush(raw_file);
        cv.notify_all();
    }

    void open_raw_file() {
        if (raw_tried)
            return;
        raw_tried = true;
        /* The chip keeps its state in "<data>/chip"; the capture sits beside it. */
        std::string path = sim_chip_state_path("sai");
        const std::string suffix = "/chip/sai";
        if (path.size() <= suffix.size())
            return;
        path.resize(path.size() - suffix.size());
        path += "/audio";
        mkdir(path.c_str(), 0755);
        path += "/capture.raw";
        raw_file = fopen(path.c_str(), "wb");
        if (raw_file)
            raw_path = path;
    }

    /* ---- register hooks ---- */

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (!clocked()) {
            if (clocked_now) {
                clocked_now = false;
                reset_state();
            }
            return 0;
        }
        clocked_now = true;
        if (&reg == &sim_sai1_block_a.DR)
            return 0;
        if (&reg == &sim_sai1_block_a.CR1 && enable_stuck >= 0)
            return (stored & ~SAI_xCR1_SAIEN) | (enable_stuck ? SAI_xCR1_SAIEN : 0);
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (!clocked()) {
            if (clocked_now) {
                clocked_now = false;
                reset_state();
            }
            return 0;
        }
        clocked_now = true;
        SAI_Block_TypeDef& a = sim_sai1_block_a;
        if (&reg == &a.SR)
            return old;
        if (&reg == &a.CLRFR) {
            a.SR.set_raw(a.SR.raw() & ~(value & 0x77u));
            update_sr();
            return 0;
        }
        if (&reg == &a.DR) {
            if (fifo.size() < SAI_FIFO_DEPTH)
                fifo.push_back(value);
            else
                a.SR.set_raw(a.SR.raw() | SAI_xSR_OVRUDR);
            update_sr();
            cv.notify_all();
            return 0;
        }
        if (&reg == &a.CR2) {
            if (value & SAI_xCR2_FFLUSH)
                fifo.clear();
            a.CR2.set_raw(value & ~SAI_xCR2_FFLUSH);
            update_sr();
            return value & ~SAI_xCR2_FFLUSH;
        }
        if (&reg == &a.CR1) {
            if (enable_stuck >= 0)
                value = (value & ~SAI_xCR1_SAIEN) | (old & SAI_xCR1_SAIEN);
            a.CR1.set_raw(value);
            const bool was = old & SAI_xCR1_SAIEN;
            const bool now = value & SAI_xCR1_SAIEN;
            if (!was && now)
                start_running();
            else if (was && !now)
                stop_running();
            update_sr();
            return value;
        }
        if (&reg == &a.IMR) {
            a.IMR.set_raw(value);
            update_sr();
            return value;
        }
        return value;
    }

    void after_write() override {
        sync_lines();
    }

    /* The DMA request and interrupt lines follow the state; applied outside the model's lock,
     * in the order the states were computed. */
    void sync_lines() {
        std::lock_guard<std::mutex> order(lines_mutex);
        bool dma, irq;
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            dma = dma_wanted();
            irq = irq_wanted;
        }
        if (dma != dma_line) {
            dma_line = dma;
            sim_gpdma_set_request(GPDMA1_REQUEST_SAI1_A, dma);
        }
        if (irq != irq_line) {
            irq_line = irq;
            sim_nvic_set_line(SAI1_IRQn, irq);
        }
    }

    /* Waits for the DMA to fill the FIFO (a short while), or at least for one frame's words
     * (until `deadline`): one hand-over per FIFO, not per frame. False when not even a frame
     * came. */
    bool wait_refill(
        std::unique_lock<std::recursive_mutex>& lk, std::chrono::steady_clock::time_point deadline
    ) {
        cv.wait_for(lk, std::chrono::milliseconds(kFillWaitMs), [this] {
            return !running || fifo.size() >= SAI_FIFO_DEPTH;
        });
        return cv.wait_until(lk, deadline, [this] {
            return !running || fifo.size() >= words_per_frame();
        });
    }

    /* Frames due on the fine clock since the block started. */
    uint64_t frames_due() const {
        const uint64_t elapsed = sim_now_ns() - start_ns;
        return (uint64_t)((double)elapsed * rate_hz / 1e9);
    }

    /* The chip's DMA is never late while its channel has items for the block; the host thread
     * of the engine can be (a sanitizer build, a loaded host). Then the frame waits for its
     * words, and the block's clock stands still for that time: the sound comes later, whole
     * and at its pace, instead of as silence and then a burst no refill could keep up with.
     * True when the clock was moved on. Without a channel to feed the block it is an underrun
     * as on the chip. */
    bool wait_for_late_dma(std::unique_lock<std::recursive_mutex>& lk) {
        lk.unlock();
        const bool fed = sim_gpdma_request_has_work(GPDMA1_REQUEST_SAI1_A);
        lk.lock();
        if (!fed || !running)
            return false;
        const uint64_t from = sim_now_ns();
        cv.wait_until(
            lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLateDmaBoundMs),
            [this] { return !running || fifo.size() >= words_per_frame(); }
        );
        start_ns += sim_now_ns() - from;
        return true;
    }

    void pacer() {
        pthread_setname_np(pthread_self(), "sim-sai");
        for (;;) {
            {
                std::unique_lock<std::recursive_mutex> lk(lock());
                cv.wait(lk, [this] { return running && pace == SimSaiPaceClock; });
                uint64_t due = frames_due();
                bool waited = false;
                while (running && pace == SimSaiPaceClock && frames_played - frames_at_start < due
                ) {
                    if (fifo.size() < words_per_frame() && !waited) {
                        /* The DMA runs on its own thread: give it the chance a real engine has
                         * between two frames before calling the frame an underrun. A DMA that
                         * does not come leaves the rest of the due frames to underrun at once. */
                        lk.unlock();
                        sync_lines();
                        lk.lock();
                        wait_refill(
                            lk,
                            std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(kRefillWaitMs)
                        );
                        waited = true;
                        if (!running)
                            break;
                        if (fifo.size() < words_per_frame() && wait_for_late_dma(lk))
                            due = frames_due();
                        if (!running)
                            break;
                    }
                    if (fifo.size() >= words_per_frame())
                        waited = false;
                    play_frame();
                }
                if (raw_file)
                    fflush(raw_file);
            }
            sync_lines();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    uint64_t step(uint64_t frames, uint32_t max_real_ms) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
        uint64_t played = 0;
        std::unique_lock<std::recursive_mutex> lk(lock());
        while (played < frames && running) {
            if (fifo.size() < words_per_frame()) {
                lk.unlock();
                sync_lines();
                lk.lock();
                /* A DMA that does not come within the bound ends the step early. */
                if (!wait_refill(lk, until))
                    break;
                if (!running)
                    break;
            }
            play_frame();
            played++;
        }
        if (raw_file)
            fflush(raw_file);
        lk.unlock();
        sync_lines();
        return played;
    }

    std::deque<uint32_t> fifo;
    std::condition_variable_any cv;
    std::mutex lines_mutex;
    bool dma_line = false;
    bool irq_line = false;
    bool irq_wanted = false;
    bool clocked_now = false;
    bool running = false;
    int enable_stuck = -1;
    bool pacer_started = false;
    SimSaiPace pace = SimSaiPaceClock;
    double rate_hz = 0;
    double last_rate_hz = 0;
    uint64_t start_ns = 0;
    uint64_t frames_at_start = 0;
    uint64_t frames_played = 0;
    uint64_t underruns = 0;
    size_t capture_count = 0;
    std::vector<int16_t> kept;
    FILE* raw_file = nullptr;
    bool raw_tried = false;
    std::string raw_path;
};

SaiModel& model = *new SaiModel;

void SaiModel::gate_changed() {
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock());
        const bool on = model.clocked();
        if (!on && model.clocked_now)
            model.reset_state();
        model.clocked_now = on;
    }
    model.sync_lines();
}

void put_le(std::string* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out->push_back((char)((value >> (8 * i)) & 0xFFu));
}

} // namespace

void sim_sai_set_pace(SimSaiPace pace) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    if (model.pace == pace)
        return;
    model.pace = pace;
    /* Clocked pacing resumes from now: the frames skipped meanwhile are not owed. */
    model.start_ns = sim_now_ns();
    model.frames_at_start = model.frames_played;
    model.cv.notify_all();
}

uint64_t sim_sai_step(uint64_t frames, uint32_t max_real_ms) {
    return model.step(frames, max_real_ms);
}

uint64_t sim_sai_frame_rate_mhz(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return (uint64_t)(model.frame_rate_hz() * 1000.0 + 0.5);
}

bool sim_sai_enabled(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.running;
}

uint64_t sim_sai_frames_played(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.frames_played;
}

uint64_t sim_sai_underruns(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.underruns;
}

uint32_t sim_sai_fifo_level(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return (uint32_t)model.fifo.size();
}

size_t sim_sai_capture_count(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.capture_count;
}

size_t sim_sai_capture(int16_t* out, size_t from, size_t max) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    if (from >= model.kept.size())
        return 0;
    const size_t n = std::min(max, model.kept.size() - from);
    memcpy(out, model.kept.data() + from, n * sizeof(int16_t));
    return n;
}

void sim_sai_capture_clear(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.kept.clear();
    model.capture_count = 0;
    if (model.raw_file) {
        fflush(model.raw_file);
        if (ftruncate(fileno(model.raw_file), 0) == 0)
            rewind(model.raw_file);
    }
}

const char* sim_sai_capture_raw_path(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.open_raw_file();
    return model.raw_path.c_str();
}

bool sim_sai_write_wav(const char* path, char* error, size_t error_size) {
    std::string wav;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock());
        const uint32_t rate = (uint32_t)(model.last_rate_hz + 0.5);
        const uint32_t data_size = (uint32_t)(model.kept.size() * sizeof(int16_t));
        wav.reserve(44 + data_size);
        wav += "RIFF";
        put_le(&wav, 36 + data_size, 4);
        wav += "WAVEfmt ";
        put_le(&wav, 16, 4);
        put_le(&wav, 1, 2); /* PCM */
        put_le(&wav, 1, 2); /* mono */
        put_le(&wav, rate, 4);
        put_le(&wav, rate * 2, 4);
        put_le(&wav, 2, 2);
        put_le(&wav, 16, 2);
        wav += "data";
        put_le(&wav, data_size, 4);
        for (int16_t s : model.kept)
            put_le(&wav, (uint16_t)s, 2);
    }
    FILE* f = fopen(path, "wb");
    if (!f) {
        snprintf(error, error_size, "cannot write %s: %s", path, strerror(errno));
        return false;
    }
    const bool written = fwrite(wav.data(), 1, wav.size(), f) == wav.size();
    if (fclose(f) != 0 || !written) {
        snprintf(error, error_size, "cannot write %s", path);
        return false;
    }
    return true;
}

void sim_sai_set_enable_stuck(int level) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.enable_stuck = level < 0 ? -1 : (level ? 1 : 0);
}
