/* USART1 to USART6: 8-deep transmit and receive FIFOs with their flags, overrun, error flags,
 * automatic baud detection, RTS/CTS, interrupts and GPDMA1 requests. Each port has a wire to a far
 * end: a byte takes its frame time on the fine clock at the sender's rate, and the receiver decodes
 * the waveform at its own rate and framing, so mismatched ends read garbage as on a real wire.
 *
 * The state is advanced lazily to the fine clock's "now" on every register access and by one host
 * thread per port (started on first use), which also hands bytes to the far end's taps and
 * callbacks outside the model's lock. Nothing is dropped silently: with flow control a sender
 * waits; without it, what cannot be kept is counted (overruns at the port, losses at the far end).
 */

/* The terminal interface names some output delays CR1 to CR3; the registers keep those names. */
#include <termios.h>
#undef CR1
#undef CR2
#undef CR3

#include "sim_chip.h"
#include "sim_console.h"
#include "sim_chip_i.h"
#include "sim_scan_i.h"
#include "stm32u5xx.h"

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "freertos_host.h"

USART_TypeDef sim_usart[SimUsartCount];

namespace {

const uint32_t kTxRequest[SimUsartCount] = {
    GPDMA1_REQUEST_USART1_TX,
    GPDMA1_REQUEST_USART2_TX,
    GPDMA1_REQUEST_USART3_TX,
    GPDMA1_REQUEST_UART4_TX,
    GPDMA1_REQUEST_UART5_TX,
    GPDMA1_REQUEST_USART6_TX};
const uint32_t kRxRequest[SimUsartCount] = {
    GPDMA1_REQUEST_USART1_RX,
    GPDMA1_REQUEST_USART2_RX,
    GPDMA1_REQUEST_USART3_RX,
    GPDMA1_REQUEST_UART4_RX,
    GPDMA1_REQUEST_UART5_RX,
    GPDMA1_REQUEST_USART6_RX};
const int32_t kIrq[SimUsartCount] = {
    USART1_IRQn, USART2_IRQn, USART3_IRQn, UART4_IRQn, UART5_IRQn, USART6_IRQn};
const uint32_t kPrescaler[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

constexpr size_t kPeerTxQueueMax = 64 * 1024;
/* Shorter waits than this are spun: the host's sleeps are far coarser than a byte at 11 Mbaud. */
constexpr uint64_t kSpinNs = 30000;

uint64_t frame_ns(const SimUartFormat& f) {
    if (f.baud == 0)
        return 0;
    const uint64_t halves = 2u * (1u + f.data_bits + (f.parity ? 1u : 0u)) + f.stop_halves;
    return halves * 1000000000ull / (2ull * f.baud);
}

unsigned parity_of(uint32_t value, unsigned bits, uint8_t parity) {
    unsigned ones = (unsigned)__builtin_popcount(value & ((1u << bits) - 1u));
    return parity == SimUartParityOdd ? (ones + 1u) & 1u : ones & 1u;
}

struct Decoded {
    uint16_t value;
    uint32_t errors;
};

/* What a receiver at `rx` reads from one frame sent at `tx`: it syncs on the start edge and takes
 * three samples around the middle of each of its own bit times (majority, noise when they
 * differ). After the sender's frame the line idles high. */
Decoded decode(uint16_t value, const SimUartFormat& tx, const SimUartFormat& rx) {
    const unsigned tx_data = tx.data_bits, rx_data = rx.data_bits;
    if (tx_data == rx_data && tx.parity == rx.parity && tx.baud && rx.baud) {
        const double ratio = (double)tx.baud / (double)rx.baud;
        if (ratio > 0.995 && ratio < 1.005)
            return {(uint16_t)(value & ((1u << rx_data) - 1u)), 0};
    }
    if (tx.baud == 0 || rx.baud == 0)
        return {0, SIM_UART_ERROR_FRAME | SIM_UART_ERROR_NOISE};
    const unsigned tx_parity_bit = tx.parity ? parity_of(value, tx_data, tx.parity) : 0;
    auto level = [&](double t) -> unsigned {
        const long bit = (long)(t * tx.baud);
        if (bit <= 0)
            return 0;
        if (bit <= (long)tx_data)
            return (value >> (bit - 1)) & 1u;
        if (tx.parity && bit == (long)tx_data + 1)
            return tx_parity_bit;
        return 1;
    };
    const double bit_time = 1.0 / rx.baud;
    auto sample = [&](unsigned index, uint32_t* errors) -> unsigned {
        const double centre = (index + 0.5) * bit_time;
        const unsigned a = level(centre - bit_time / 16), b = level(centre),
                       c = level(centre + bit_time / 16);
        if (a != b || b != c)
            *errors |= SIM_UART_ERROR_NOISE;
        return (a + b + c) >= 2 ? 1u : 0u;
    };
    uint32_t errors = 0;
    if (sample(0, &errors))
        errors |= SIM_UART_ERROR_FRAME;
    uint32_t data = 0;
    for (unsigned i = 0; i < rx_data; i++)
        data |= sample(1 + i, &errors) << i;
    unsigned index = 1 + rx_data;
    if (rx.parity) {
        if (sample(index, &errors) != parity_of(data, rx_data, rx.parity))
            errors |= SIM_UART_ERROR_PARITY;
        index++;
    }
    if (!sample(index, &errors))
        errors |= SIM_UART_ERROR_FRAME;
    return {(uint16_t)data, errors};
}

struct Item {
    uint16_t value;
    uint32_t errors;
    uint64_t ready_ns; /* when it became available to the wire */
};

/* Fine nanoseconds per real nanosecond (scaled time runs faster). */
double fine_rate() {
    if (host_time_mode() != HostTimeModeScaled)
        return 1.0;
    static const auto real0 = std::chrono::steady_clock::now();
    static const uint64_t fine0 = sim_now_ns();
    const double real = (double
    )std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - real0)
                            .count();
    if (real < 5e6)
        return 1.0;
    const double rate = (double)(sim_now_ns() - fine0) / real;
    return rate < 1.0 ? 1.0 : rate;
}

void write_all(int fd, const char* data, size_t size, bool may_drop) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        /* A tap nobody drains loses bytes, as a wire with nobody listening. */
        (void)may_drop;
        return;
    }
}

/* Waits (bounded) while a pseudo-terminal's buffer is full: its program reads at its own pace and
 * a far end must not lose what the port sent it. */
void write_peer(int fd, const char* data, size_t size) {
    int stalls = 0;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= (size_t)n;
            stalls = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && stalls++ < 50) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 20);
            continue;
        }
        return;
    }
}

const struct {
    speed_t code;
    uint32_t baud;
} kSpeeds[] = {{B1200, 1200},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},
               {B19200, 19200},   {B38400, 38400},     {B57600, 57600},     {B115200, 115200},
               {B230400, 230400}, {B460800, 460800},   {B500000, 500000},   {B576000, 576000},
               {B921600, 921600}, {B1000000, 1000000}, {B1500000, 1500000}, {B2000000, 2000000},
               {B3000000, 3000000}, {B4000000, 4000000}};

speed_t speed_code(uint32_t baud) {
    for (const auto& s : kSpeeds)
        if (s.baud == baud)
            return s.code;
    return B115200;
}

/* The line settings a program gave its end of a pseudo-terminal (baud 0: none we know). */
SimUartFormat termios_format(const struct termios& tio) {
    SimUartFormat f{};
    const speed_t code = cfgetospeed(&tio);
    for (const auto& s : kSpeeds)
        if (s.code == code)
            f.baud = s.baud;
    switch (tio.c_cflag & CSIZE) {
    case CS5:
        f.data_bits = 5;
        break;
    case CS6:
        f.data_bits = 6;
        break;
    case CS7:
        f.data_bits = 7;
        break;
    default:
        f.data_bits = 8;
        break;
    }
    f.parity = (tio.c_cflag & PARENB) ? ((tio.c_cflag & PARODD) ? SimUartParityOdd
                                                                 : SimUartParityEven)
                                      : SimUartParityNone;
    f.stop_halves = (tio.c_cflag & CSTOPB) ? 4 : 2;
    return f;
}

/* A pseudo-terminal pair, the slave raw at `baud`; the simulator keeps the slave open so programs
 * may come and go. */
bool open_pty(uint32_t baud, int* master_out, int* slave_out, char* path, size_t size) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof(name))) {
        close(master);
        return false;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return false;
    }
    struct termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed_code(baud));
        cfsetospeed(&tio, speed_code(baud));
        tcsetattr(slave, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    snprintf(path, size, "%s", name);
    *master_out = master;
    *slave_out = slave;
    return true;
}

class UsartModel : public SimModel {
  public:
    explicit UsartModel(unsigned index) : id(index), r(sim_usart[index]) {
        sim_bind_registers(&r, this);
        sim_bus_register(&r, sizeof(r));
        r.ISR.set_raw(USART_ISR_TC | USART_ISR_TXFNF | USART_ISR_TXFE);
        switch (index) {
        case SimUsart1:
            peer_fmt = {11250000, 8, SimUartParityNone, 2};
            peer_flow = true;
            break;
        case SimUsart6:
            peer_fmt = {230400, 8, SimUartParityNone, 2};
            terminal = true;
            peer_rx_cap = 0;
            break;
        default:
            peer_fmt = {115200, 8, SimUartParityNone, 2};
            break;
        }
    }

    const unsigned id;
    USART_TypeDef& r;

    /* ---- state, under lock() ---- */
    std::deque<Item> tx_fifo;
    bool tx_busy = false;
    bool flushing = false; /* the port's thread hands bytes to taps and callbacks */
    Item tx_shift{};
    SimUartFormat tx_shift_fmt{};
    uint64_t tx_end_ns = 0;
    uint64_t tx_line_free_ns = 0;
    bool tc_flag = true;

    std::deque<Item> rx_fifo;
    uint32_t error_flags = 0; /* PE FE NE ORE */
    bool abrf = false, abre = false;
    uint64_t overruns = 0;
    uint64_t rts_assert_ns = 0;

    std::deque<Item> peer_tx;
    bool rx_busy = false;
    Item rx_shift{};
    SimUartFormat rx_shift_fmt{};
    uint64_t rx_end_ns = 0;
    uint64_t rx_line_free_ns = 0;
    uint32_t inject = 0;

    SimUartFormat peer_fmt{};
    bool peer_flow = false;
    bool peer_hold = false;
    size_t peer_rx_cap = 4096;
    std::deque<std::pair<uint8_t, uint32_t>> peer_rx;
    SimUsartPeerRxCallback peer_callback = nullptr;
    void* peer_context = nullptr;
    uint64_t peer_lost = 0;
    uint64_t cts_assert_ns = 0;

    bool terminal = false;
    int file_fd = -1;
    int pty_fd = -1;
    int pty_slave_fd = -1;
    std::string tap_out;
    /* The far end tied to a pseudo-terminal (both ways): it replaces reader and callback. */
    int peer_pty_fd = -1;
    int peer_pty_slave_fd = -1;
    std::string peer_pty_out;
    size_t peer_pty_in = 0; /* read from the program, not yet on the wire's queue */
    std::vector<std::pair<uint8_t, uint32_t>> callback_out;

    bool irq_level = false, tx_request = false, rx_request = false;
    bool thread_started = false;
    std::condition_variable_any cv;

    /* ---- line settings ---- */
    uint32_t kernel_clock_hz() const {
        uint32_t sel;
        if (id == SimUsart6)
            sel = (sim_rcc.CCIPR2.load() & RCC_CCIPR2_USART6SEL) >> RCC_CCIPR2_USART6SEL_Pos;
        else
            sel = (sim_rcc.CCIPR1.load() >> (2u * id)) & 3u;
        switch (sel) {
        case RCC_USARTCLKSOURCE_HSI:
            return 16000000;
        case RCC_USARTCLKSOURCE_LSE:
            return 32768;
        default:
            return sim_rcc_core_clock_hz();
        }
    }

    uint32_t prescaled_clock_hz() const {
        const uint32_t presc = r.PRESC.raw() & USART_PRESC_PRESCALER;
        return kernel_clock_hz() / kPrescaler[presc < 12 ? presc : 11];
    }

    SimUartFormat port_fmt() const {
        const uint32_t cr1 = r.CR1.raw();
        SimUartFormat f{};
        const uint32_t brr = r.BRR.raw() & 0xFFFFu;
        const uint64_t clk = prescaled_clock_hz();
        if (cr1 & USART_CR1_OVER8) {
            const uint32_t div = (brr & 0xFFF0u) | ((brr & 7u) << 1);
            f.baud = div ? (uint32_t)(2 * clk / div) : 0;
        } else {
            f.baud = brr ? (uint32_t)(clk / brr) : 0;
        }
        unsigned word = (cr1 & USART_CR1_M1) ? 7 : (cr1 & USART_CR1_M0) ? 9 : 8;
        if (cr1 & USART_CR1_PCE) {
            f.parity = (cr1 & USART_CR1_PS) ? SimUartParityOdd : SimUartParityEven;
            word--;
        }
        f.data_bits = (uint8_t)word;
        static const uint8_t halves[4] = {2, 1, 4, 3};
        f.stop_halves = halves[(r.CR2.raw() & USART_CR2_STOP) >> USART_CR2_STOP_Pos];
        return f;
    }

    bool enabled(uint32_t bit) const {
        const uint32_t cr1 = r.CR1.raw();
        return (cr1 & USART_CR1_UE) && (cr1 & bit);
    }

    bool rts_asserted() const {
        return (r.CR3.raw() & USART_CR3_RTSE) && enabled(USART_CR1_RE) &&
               rx_fifo.size() < USART_FIFO_DEPTH;
    }

    bool peer_cts_asserted() const {
        if (!peer_flow || peer_hold)
            return false;
        return peer_callback || peer_rx.size() < peer_rx_cap;
    }

    /* ---- the wires ---- */
    void advance(uint64_t now) {
        for (;;) {
            bool progressed = false;
            if (tx_busy && tx_end_ns <= now) {
                complete_tx();
                progressed = true;
            }
            if (rx_busy && rx_end_ns <= now) {
                complete_rx();
                progressed = true;
            }
            if (!tx_busy && start_tx(now))
                progressed = true;
            if (refill_from_dma(now))
                progressed = true;
            if (drain_to_dma(now))
                progressed = true;
            if (!rx_busy && start_rx(now))
                progressed = true;
            if (!progressed)
                break;
        }
        update_lines();
    }

    bool start_tx(uint64_t now) {
        if (tx_fifo.empty() || !enabled(USART_CR1_TE))
            return false;
        uint64_t start =
            tx_line_free_ns > tx_fifo.front().ready_ns ? tx_line_free_ns : tx_fifo.front().ready_ns;
        if (r.CR3.raw() & USART_CR3_CTSE) {
            if (!peer_cts_asserted())
                return false;
            if (cts_assert_ns > start)
                start = cts_assert_ns;
        }
        const SimUartFormat f = port_fmt();
        if (f.baud == 0)
            return false;
        if (start > now)
            start = now;
        tx_shift = tx_fifo.front();
        tx_fifo.pop_front();
        tx_shift_fmt = f;
        tx_end_ns = start + frame_ns(f);
        tx_busy = true;
        tc_flag = false;
        return true;
    }

    /* With DMAT on, the transmitter takes the bytes of the channel on its request itself, as
     * many as the FIFO has room for: on the chip the engine refills the FIFO far faster than the
     * line drains it, which the host's one engine thread, shared with the LED streams, cannot
     * promise on a slow build. A byte is ready when its slot freed, so the line stays back to
     * back. Answers whether it took any. */
    bool refill_from_dma(uint64_t now) {
        if (!(r.CR3.raw() & USART_CR3_DMAT) || !enabled(USART_CR1_TE) ||
            tx_fifo.size() >= USART_FIFO_DEPTH || (r.CR1.raw() & USART_CR1_M0))
            return false;
        const int channel = sim_gpdma_enabled_channel_for(kTxRequest[id]);
        if (channel < 0)
            return false;
        uint8_t bytes[USART_FIFO_DEPTH];
        const int taken = sim_gpdma_take_bytes(channel, bytes, USART_FIFO_DEPTH - tx_fifo.size());
        if (taken <= 0)
            return false;
        /* The slot freed as the byte now on the line started. */
        const uint64_t freed = tx_busy ? tx_end_ns - frame_ns(tx_shift_fmt) : now;
        const uint64_t ready = freed < now ? freed : now;
        for (int i = 0; i < taken; i++)
            tx_fifo.push_back({bytes[i], 0, ready});
        tc_flag = false;
        return true;
    }

    /* With DMAR on, the receiver hands what its FIFO holds to the channel on its request itself,
     * as the engine would read RDR: the same reason as refill_from_dma, the other way. A full
     * FIFO that drains lets the far end go on. Answers whether the channel took any. */
    bool drain_to_dma(uint64_t now) {
        if (!(r.CR3.raw() & USART_CR3_DMAR) || !(r.CR1.raw() & USART_CR1_UE) || rx_fifo.empty() ||
            (r.CR1.raw() & USART_CR1_M0))
            return false;
        const int channel = sim_gpdma_enabled_channel_for(kRxRequest[id]);
        if (channel < 0)
            return false;
        uint8_t bytes[USART_FIFO_DEPTH];
        size_t count = 0;
        for (const Item& item : rx_fifo) {
            if (count == sizeof(bytes))
                break;
            bytes[count++] = (uint8_t)item.value;
        }
        const int given = sim_gpdma_put_bytes(channel, bytes, count);
        if (given <= 0)
            return false;
        if (rx_fifo.size() >= USART_FIFO_DEPTH)
            rts_assert_ns = now;
        rx_fifo.erase(rx_fifo.begin(), rx_fifo.begin() + given);
        r.RDR.set_raw(bytes[given - 1]);
        return true;
    }

    void complete_tx() {
        tx_busy = false;
        tx_line_free_ns = tx_end_ns;
        if (tx_fifo.empty())
            tc_flag = true;
        const Decoded d = decode(tx_shift.value, tx_shift_fmt, peer_fmt);
        const uint8_t byte = (uint8_t)d.value;
        if (terminal || file_fd >= 0 || pty_fd >= 0)
            tap_out.push_back((char)byte);
        if (peer_pty_fd >= 0)
            peer_pty_out.push_back((char)byte);
        else if (peer_callback)
            callback_out.emplace_back(byte, d.errors);
        else if (peer_rx.size() < peer_rx_cap)
            peer_rx.emplace_back(byte, d.errors);
        else
            peer_lost++;
        cv.notify_all();
    }

    bool start_rx(uint64_t now) {
        if (peer_tx.empty() || peer_fmt.baud == 0)
            return false;
        const uint64_t frame = frame_ns(peer_fmt);
        uint64_t start =
            rx_line_free_ns > peer_tx.front().ready_ns ? rx_line_free_ns : peer_tx.front().ready_ns;
        if (peer_flow) {
            if (!rts_asserted())
                return false;
            if (rts_assert_ns > start)
                start = rts_assert_ns;
        } else if (now > frame && start < now - frame) {
            /* A late wire never bunches bytes up: the far end's clock is the wire's. */
            start = now - frame;
        }
        if (start > now)
            start = now;
        rx_shift = peer_tx.front();
        peer_tx.pop_front();
        rx_shift_fmt = peer_fmt;
        rx_end_ns = start + frame;
        rx_busy = true;
        cv.notify_all();
        return true;
    }

    void complete_rx() {
        rx_busy = false;
        rx_line_free_ns = rx_end_ns;
        cv.notify_all();
        if (!enabled(USART_CR1_RE))
            return;
        const uint32_t cr2 = r.CR2.raw();
        Decoded d;
        if ((cr2 & USART_CR2_ABREN) && !abrf) {
            d = auto_baud(cr2);
        } else {
            d = decode(rx_shift.value, rx_shift_fmt, port_fmt());
        }
        d.errors |= rx_shift.errors;
        if (rx_fifo.size() >= USART_FIFO_DEPTH) {
            error_flags |= USART_ISR_ORE;
            overruns++;
            return;
        }
        rx_fifo.push_back({d.value, d.errors, rx_end_ns});
        if (d.errors & SIM_UART_ERROR_PARITY)
            error_flags |= USART_ISR_PE;
        if (d.errors & SIM_UART_ERROR_FRAME)
            error_flags |= USART_ISR_FE;
        if (d.errors & SIM_UART_ERROR_NOISE)
            error_flags |= USART_ISR_NE;
    }

    /* The character's timing sets the divider when it has the mode's shape. */
    Decoded auto_baud(uint32_t cr2) {
        const uint16_t v = rx_shift.value;
        bool shape;
        switch ((cr2 & USART_CR2_ABRMODE) >> USART_CR2_ABRMODE_Pos) {
        case 0: /* start bit: the character starts with a 1 */
            shape = v & 1u;
            break;
        case 1: /* falling edge to falling edge: starts with 10 */
            shape = (v & 3u) == 1u;
            break;
        case 2:
            shape = (v & 0xFFu) == 0x7Fu;
            break;
        default:
            shape = (v & 0xFFu) == 0x55u;
            break;
        }
        abrf = true;
        const uint64_t clk = prescaled_clock_hz();
        const uint32_t baud = rx_shift_fmt.baud;
        uint32_t brr;
        if (r.CR1.raw() & USART_CR1_OVER8) {
            const uint32_t div = (uint32_t)((2 * clk + baud / 2) / baud);
            brr = (div & 0xFFF0u) | ((div & 0xFu) >> 1);
        } else {
            brr = (uint32_t)((clk + baud / 2) / baud);
        }
        if (!shape || brr < 16 || brr > 0xFFFF) {
            abre = true;
            return decode(v, rx_shift_fmt, port_fmt());
        }
        abre = false;
        r.BRR.set_raw(brr);
        return decode(v, rx_shift_fmt, port_fmt());
    }

    uint32_t isr_value() const {
        uint32_t v = error_flags;
        const uint32_t cr1 = r.CR1.raw();
        if (tx_fifo.size() < USART_FIFO_DEPTH)
            v |= USART_ISR_TXFNF;
        if (tx_fifo.empty())
            v |= USART_ISR_TXFE;
        if (tc_flag && !tx_busy && tx_fifo.empty())
            v |= USART_ISR_TC;
        if (!rx_fifo.empty())
            v |= USART_ISR_RXFNE;
        if (rx_fifo.size() >= USART_FIFO_DEPTH)
            v |= USART_ISR_RXFF;
        if ((cr1 & USART_CR1_UE) && (cr1 & USART_CR1_TE))
            v |= USART_ISR_TEACK;
        if ((cr1 & USART_CR1_UE) && (cr1 & USART_CR1_RE))
            v |= USART_ISR_REACK;
        if (peer_cts_asserted())
            v |= USART_ISR_CTS;
        if (abrf)
            v |= USART_ISR_ABRF;
        if (abre)
            v |= USART_ISR_ABRE;
        if (rx_busy)
            v |= USART_ISR_BUSY;
        return v;
    }

    void update_lines() {
        const uint32_t isr = isr_value();
        const uint32_t cr1 = r.CR1.raw(), cr3 = r.CR3.raw();
        bool level = false;
        if (cr1 & USART_CR1_UE) {
            level =
                ((cr1 & USART_CR1_RXFNEIE) && (isr & USART_ISR_RXFNE)) ||
                ((cr3 & USART_CR3_EIE) && (isr & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE))) ||
                ((cr1 & USART_CR1_PEIE) && (isr & USART_ISR_PE)) ||
                ((cr1 & USART_CR1_TXFNFIE) && (isr & USART_ISR_TXFNF)) ||
                ((cr1 & USART_CR1_TCIE) && (isr & USART_ISR_TC)) ||
                ((cr1 & USART_CR1_TXFEIE) && (isr & USART_ISR_TXFE)) ||
                ((cr1 & USART_CR1_RXFFIE) && (isr & USART_ISR_RXFF));
        }
        if (level != irq_level) {
            irq_level = level;
            sim_nvic_set_line(kIrq[id], level);
        }
        const bool txr =
            (cr3 & USART_CR3_DMAT) && enabled(USART_CR1_TE) && tx_fifo.size() < USART_FIFO_DEPTH;
        if (txr != tx_request) {
            tx_request = txr;
            sim_gpdma_set_request(kTxRequest[id], txr);
        }
        const bool rxr = (cr3 & USART_CR3_DMAR) && (cr1 & USART_CR1_UE) && !rx_fifo.empty();
        if (rxr != rx_request) {
            rx_request = rxr;
            sim_gpdma_set_request(kRxRequest[id], rxr);
        }
    }

    /* ---- registers ---- */
    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        const uint64_t now = sim_now_ns();
        advance(now);
        if (&reg == &r.ISR)
            return isr_value();
        if (&reg == &r.RDR) {
            if (rx_fifo.empty())
                return stored;
            const bool was_full = rx_fifo.size() >= USART_FIFO_DEPTH;
            const Item item = rx_fifo.front();
            rx_fifo.pop_front();
            if (was_full) {
                rts_assert_ns = now;
                wake();
            }
            advance(now);
            const_cast<SimReg&>(reg).set_raw(item.value);
            return item.value;
        }
        if (&reg == &r.TDR || &reg == &r.ICR || &reg == &r.RQR)
            return 0;
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        const uint64_t now = sim_now_ns();
        advance(now);
        if (&reg == &r.ISR || &reg == &r.RDR)
            return old;
        if (&reg == &r.TDR) {
            const uint32_t cr1 = r.CR1.raw();
            const uint32_t mask = (cr1 & USART_CR1_M0) ? 0x1FFu : 0xFFu;
            if (tx_fifo.size() < USART_FIFO_DEPTH)
                tx_fifo.push_back({(uint16_t)(value & mask), 0, now});
            tc_flag = false;
            wake();
            advance(now);
            return value & mask;
        }
        if (&reg == &r.ICR) {
            error_flags &=
                ~(value & (USART_ICR_PECF | USART_ICR_FECF | USART_ICR_NECF | USART_ICR_ORECF));
            if (value & USART_ICR_TCCF)
                tc_flag = false;
            update_lines();
            return 0;
        }
        if (&reg == &r.RQR) {
            if (value & USART_RQR_RXFRQ) {
                if (rx_fifo.size() >= USART_FIFO_DEPTH)
                    rts_assert_ns = now;
                rx_fifo.clear();
            }
            if (value & USART_RQR_TXFRQ)
                tx_fifo.clear();
            if (value & USART_RQR_ABRRQ)
                abrf = abre = false;
            wake();
            advance(now);
            return 0;
        }
        if (&reg == &r.CR1) {
            reg.set_raw(value);
            if ((old & USART_CR1_UE) && !(value & USART_CR1_UE)) {
                /* Disabled: everything under way is discarded and the flags reset. */
                tx_fifo.clear();
                rx_fifo.clear();
                tx_busy = false;
                tx_line_free_ns = now;
                tc_flag = true;
                error_flags = 0;
                abrf = abre = false;
            }
            wake();
            advance(now);
            return value;
        }
        if (&reg == &r.CR2) {
            if ((value & USART_CR2_ABREN) && !(old & USART_CR2_ABREN))
                abrf = abre = false;
            reg.set_raw(value);
            wake();
            advance(now);
            return value;
        }
        reg.set_raw(value);
        wake();
        advance(now);
        return value;
    }

    /* ---- the port's own thread ---- */
    void wake() {
        if (!thread_started) {
            thread_started = true;
            host_time_add_busy(busy_probe, this);
            std::thread([this] { run(); }).detach();
        }
        cv.notify_all();
    }

    /* A byte on either wire, bytes on their way to the far end's callback, or a block the DMA
     * still feeds to the transmitter is work under way: manual time waits for it (a far end that
     * answers in real time is never outrun). The block counts between its bytes too, while the
     * transmitter waits for the engine to bring the next: a fast wire drains quicker than the
     * engine, which shares its thread with every other channel. */
    static bool busy_probe(void* context) {
        auto* m = static_cast<UsartModel*>(context);
        std::lock_guard<std::recursive_mutex> guard(m->lock());
        m->advance(sim_now_ns());
        if (m->tx_busy || m->rx_busy || !m->callback_out.empty() || !m->peer_pty_out.empty() ||
            m->peer_pty_in > 0 || m->flushing)
            return true;
        return (m->r.CR3.raw() & USART_CR3_DMAT) && m->enabled(USART_CR1_TE) &&
               sim_gpdma_request_has_work(kTxRequest[m->id]);
    }

    /* Hands the far end's bytes to taps and callbacks, outside the lock. */
    void flush(std::unique_lock<std::recursive_mutex>& lk) {
        if (tap_out.empty() && callback_out.empty() && peer_pty_out.empty())
            return;
        std::string text, to_peer;
        text.swap(tap_out);
        to_peer.swap(peer_pty_out);
        const int fd_peer = peer_pty_fd;
        std::vector<std::pair<uint8_t, uint32_t>> calls;
        calls.swap(callback_out);
        const bool to_terminal = terminal;
        const int fd_file = file_fd, fd_pty = pty_fd;
        SimUsartPeerRxCallback callback = peer_callback;
        void* context = peer_context;
        flushing = true;
        lk.unlock();
        if (!text.empty()) {
            if (to_terminal)
                sim_console_stream(text.data(), text.size());
            if (fd_file >= 0)
                write_all(fd_file, text.data(), text.size(), false);
            if (fd_pty >= 0)
                write_all(fd_pty, text.data(), text.size(), true);
        }
        if (!to_peer.empty() && fd_peer >= 0)
            write_peer(fd_peer, to_peer.data(), to_peer.size());
        if (callback) {
            for (auto& c : calls)
                callback(c.first, c.second, context);
        }
        lk.lock();
        flushing = false;
    }

    void run() {
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        static const char* const names[SimUsartCount] = {
            "sim-usart1", "sim-usart2", "sim-usart3", "sim-uart4", "sim-uart5", "sim-usart6"};
        pthread_setname_np(pthread_self(), names[id]);
        std::unique_lock<std::recursive_mutex> lk(lock());
        for (;;) {
            const uint64_t now = sim_now_ns();
            advance(now);
            flush(lk);
            uint64_t next = UINT64_MAX;
            if (tx_busy)
                next = tx_end_ns;
            if (rx_busy && rx_end_ns < next)
                next = rx_end_ns;
            if (next == UINT64_MAX) {
                if (tap_out.empty() && callback_out.empty() && peer_pty_out.empty())
                    cv.wait(lk);
                continue;
            }
            const uint64_t at = sim_now_ns();
            if (next <= at)
                continue;
            const uint64_t delta = next - at;
            if (delta < kSpinNs) {
                lk.unlock();
                while (sim_now_ns() < next)
                    sched_yield();
                lk.lock();
                continue;
            }
            const double real_ns = (double)(delta - kSpinNs / 2) / fine_rate();
            cv.wait_for(lk, std::chrono::nanoseconds((int64_t)real_ns));
        }
    }

    /* Waits on the model's condition until `done` holds or the real-time bound passes. */
    template <typename F> bool wait_until(uint32_t max_real_ms, F done) {
        std::unique_lock<std::recursive_mutex> lk(lock());
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
        for (;;) {
            advance(sim_now_ns());
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            wake();
            cv.wait_for(lk, std::chrono::microseconds(200));
        }
    }
};

UsartModel* models[SimUsartCount] = {
    new UsartModel(0),
    new UsartModel(1),
    new UsartModel(2),
    new UsartModel(3),
    new UsartModel(4),
    new UsartModel(5)};

UsartModel* model(SimUsartId id) {
    return (unsigned)id < SimUsartCount ? models[id] : nullptr;
}

using Guard = std::lock_guard<std::recursive_mutex>;

/* `use(m, now)` on the port's model under its lock, the model brought up to now first; `none`
 * for a port without a model. */
template <typename T, typename F> T at_now(SimUsartId id, T none, F use) {
    UsartModel* m = model(id);
    if (!m)
        return none;
    Guard guard(m->lock());
    const uint64_t now = sim_now_ns();
    m->advance(now);
    return use(m, now);
}

/* The same for a change: the model is brought up to now again after it, so what the change
 * starts (a byte let through, a line moved) is under way when the call returns. */
template <typename F> void change_at_now(SimUsartId id, F change) {
    at_now(id, 0, [&change](UsartModel* m, uint64_t now) {
        change(m, now);
        m->wake();
        m->advance(now);
        return 0;
    });
}

} // namespace

extern "C" {

void sim_usart_peer_set_format(SimUsartId id, const SimUartFormat* format) {
    UsartModel* m = model(id);
    if (!m || !format)
        return;
    Guard guard(m->lock());
    if (m->peer_pty_fd >= 0)
        return; /* the program on the tied pseudo-terminal sets the line */
    m->advance(sim_now_ns());
    m->peer_fmt = *format;
    m->wake();
}

SimUartFormat sim_usart_peer_format(SimUsartId id) {
    UsartModel* m = model(id);
    if (!m)
        return SimUartFormat{};
    Guard guard(m->lock());
    return m->peer_fmt;
}

void sim_usart_peer_set_flow_control(SimUsartId id, bool enabled) {
    change_at_now(id, [enabled](UsartModel* m, uint64_t now) {
        m->peer_flow = enabled;
        m->cts_assert_ns = m->rts_assert_ns = now;
    });
}

void sim_usart_peer_set_rx_capacity(SimUsartId id, size_t bytes) {
    change_at_now(id, [bytes](UsartModel* m, uint64_t now) {
        m->peer_rx_cap = bytes;
        while (m->peer_rx.size() > bytes)
            m->peer_rx.pop_front();
        m->cts_assert_ns = now;
    });
}

} // extern "C"

namespace {

/* Queues far-end bytes for the wire, waiting (bounded) while the send queue is full. */
size_t queue_peer_bytes(UsartModel* m, const uint8_t* data, size_t size, uint32_t max_real_ms) {
    size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    std::unique_lock<std::recursive_mutex> lk(m->lock());
    while (done < size) {
        const uint64_t now = sim_now_ns();
        m->advance(now);
        while (done < size && m->peer_tx.size() < kPeerTxQueueMax) {
            uint32_t errors = m->inject;
            m->inject = 0;
            m->peer_tx.push_back({data[done++], errors, now});
        }
        m->wake();
        m->advance(now);
        if (done == size || std::chrono::steady_clock::now() >= until)
            break;
        m->cv.wait_for(lk, std::chrono::microseconds(500));
    }
    return done;
}

/* The program on a tied pseudo-terminal: what it writes goes to the port, at the line settings
 * it gives its end (the far end follows them, as a serial adapter does). */
void run_peer_pty(UsartModel* m, int master, int slave) {
    pthread_setname_np(pthread_self(), "sim-usart-pty");
    struct termios last {};
    bool have_last = false;
    uint8_t chunk[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        const bool readable = poll(&p, 1, 20) > 0 && (p.revents & POLLIN);
        const ssize_t n = readable ? read(master, chunk, sizeof(chunk)) : 0;
        if (n > 0) {
            Guard guard(m->lock());
            m->peer_pty_in = (size_t)n;
        }
        /* After the read: a rate the program set before writing holds for what it wrote. */
        struct termios tio;
        if (tcgetattr(slave, &tio) == 0 &&
            (!have_last || memcmp(&tio, &last, sizeof(tio)) != 0)) {
            last = tio;
            have_last = true;
            const SimUartFormat f = termios_format(tio);
            if (f.baud) {
                Guard guard(m->lock());
                m->advance(sim_now_ns());
                m->peer_fmt = f;
                m->wake();
            }
        }
        /* One at a time into an empty receive FIFO: the host may run the port's interrupt late,
         * and that is no fault of the device (the line has no flow control to cover it). */
        for (ssize_t i = 0; i < n; i++) {
            m->wait_until(500, [m] {
                return m->rx_fifo.empty() && m->peer_tx.empty() && !m->rx_busy;
            });
            queue_peer_bytes(m, &chunk[i], 1, 1000);
            Guard guard(m->lock());
            m->peer_pty_in--;
        }
    }
}

} // namespace

extern "C" {

size_t sim_usart_peer_write(SimUsartId id, const uint8_t* data, size_t size, uint32_t max_real_ms) {
    UsartModel* m = model(id);
    if (!m || !data)
        return 0;
    {
        /* A tied pseudo-terminal is the far end now: the persona's words reach nobody. */
        Guard guard(m->lock());
        if (m->peer_pty_fd >= 0)
            return 0;
    }
    return queue_peer_bytes(m, data, size, max_real_ms);
}

size_t sim_usart_peer_tx_pending(SimUsartId id) {
    return at_now(id, size_t{0}, [](UsartModel* m, uint64_t) {
        return m->peer_tx.size() + (m->rx_busy ? 1 : 0);
    });
}

bool sim_usart_peer_wait_sent(SimUsartId id, uint32_t max_real_ms) {
    UsartModel* m = model(id);
    if (!m)
        return false;
    return m->wait_until(max_real_ms, [m] { return m->peer_tx.empty() && !m->rx_busy; });
}

void sim_usart_peer_inject_error(SimUsartId id, uint32_t errors) {
    UsartModel* m = model(id);
    if (!m)
        return;
    Guard guard(m->lock());
    m->inject |= errors & (SIM_UART_ERROR_PARITY | SIM_UART_ERROR_FRAME | SIM_UART_ERROR_NOISE);
}

size_t sim_usart_peer_read(
    SimUsartId id, uint8_t* data, size_t size, uint32_t max_real_ms, uint32_t* errors
) {
    UsartModel* m = model(id);
    if (errors)
        *errors = 0;
    if (!m || !data || size == 0)
        return 0;
    if (!m->wait_until(max_real_ms, [m] { return !m->peer_rx.empty(); }))
        return 0;
    Guard guard(m->lock());
    const bool was_full = m->peer_rx.size() >= m->peer_rx_cap;
    size_t n = 0;
    while (n < size && !m->peer_rx.empty()) {
        data[n++] = m->peer_rx.front().first;
        if (errors)
            *errors |= m->peer_rx.front().second;
        m->peer_rx.pop_front();
    }
    /* Room again: the far end asserts CTS from now on. */
    const uint64_t now = sim_now_ns();
    if (was_full)
        m->cts_assert_ns = now;
    m->wake();
    m->advance(now);
    return n;
}

size_t sim_usart_peer_rx_available(SimUsartId id) {
    return at_now(id, size_t{0}, [](UsartModel* m, uint64_t) { return m->peer_rx.size(); });
}

void sim_usart_peer_set_rx_callback(SimUsartId id, SimUsartPeerRxCallback callback, void* context) {
    UsartModel* m = model(id);
    if (!m)
        return;
    Guard guard(m->lock());
    m->advance(sim_now_ns());
    m->peer_callback = callback;
    m->peer_context = context;
    m->wake();
}

void sim_usart_peer_hold(SimUsartId id, bool hold) {
    change_at_now(id, [hold](UsartModel* m, uint64_t now) {
        if (m->peer_hold && !hold)
            m->cts_assert_ns = now;
        m->peer_hold = hold;
    });
}

uint64_t sim_usart_peer_lost(SimUsartId id) {
    return at_now(id, uint64_t{0}, [](UsartModel* m, uint64_t) { return m->peer_lost; });
}

bool sim_usart_rts_asserted(SimUsartId id) {
    return at_now(id, false, [](UsartModel* m, uint64_t) { return m->rts_asserted(); });
}

bool sim_usart_cts_asserted(SimUsartId id) {
    return at_now(id, false, [](UsartModel* m, uint64_t) { return m->peer_cts_asserted(); });
}

SimUartFormat sim_usart_port_format(SimUsartId id) {
    UsartModel* m = model(id);
    if (!m)
        return SimUartFormat{};
    Guard guard(m->lock());
    return m->port_fmt();
}

size_t sim_usart_rx_fifo_level(SimUsartId id) {
    return at_now(id, size_t{0}, [](UsartModel* m, uint64_t) { return m->rx_fifo.size(); });
}

uint64_t sim_usart_overruns(SimUsartId id) {
    return at_now(id, uint64_t{0}, [](UsartModel* m, uint64_t) { return m->overruns; });
}

bool sim_usart_wait_tx_idle(SimUsartId id, uint32_t max_real_ms) {
    UsartModel* m = model(id);
    if (!m)
        return false;
    return m->wait_until(max_real_ms, [m] {
        /* Bytes being handed to the taps count too: a caller about to end the process wants
         * them written. */
        return m->tx_fifo.empty() && !m->tx_busy && m->tap_out.empty() &&
               m->callback_out.empty() && m->peer_pty_out.empty() && !m->flushing;
    });
}

void sim_usart_set_terminal(SimUsartId id, bool enabled) {
    UsartModel* m = model(id);
    if (!m)
        return;
    Guard guard(m->lock());
    m->terminal = enabled;
}

bool sim_usart_tap_file(SimUsartId id, const char* path) {
    UsartModel* m = model(id);
    if (!m || !path)
        return false;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    Guard guard(m->lock());
    if (m->file_fd >= 0)
        close(m->file_fd);
    m->file_fd = fd;
    return true;
}

bool sim_usart_tap_pty(SimUsartId id, char* path, size_t size) {
    UsartModel* m = model(id);
    if (!m || !path || size == 0)
        return false;
    path[0] = 0;
    int master, slave;
    if (!open_pty(230400, &master, &slave, path, size))
        return false;
    Guard guard(m->lock());
    if (m->pty_fd >= 0) {
        close(m->pty_fd);
        close(m->pty_slave_fd);
    }
    m->pty_fd = master;
    m->pty_slave_fd = slave;
    return true;
}

bool sim_usart_peer_pty(SimUsartId id, char* path, size_t size) {
    UsartModel* m = model(id);
    if (!m || !path || size == 0)
        return false;
    path[0] = 0;
    int master, slave;
    {
        Guard guard(m->lock());
        if (m->peer_pty_fd >= 0)
            return false; /* one program at a time; it lasts as long as the process */
    }
    if (!open_pty(sim_usart_peer_format(id).baud, &master, &slave, path, size))
        return false;
    {
        Guard guard(m->lock());
        m->advance(sim_now_ns());
        m->peer_pty_fd = master;
        m->peer_pty_slave_fd = slave;
        m->peer_rx.clear();
        m->wake();
    }
    std::thread([m, master, slave] { run_peer_pty(m, master, slave); }).detach();
    return true;
}

bool sim_usart_log_options(bool pty, const char* file) {
    if (file && file[0] && !sim_usart_tap_file(SimUsart6, file)) {
        sim_console_printf("zolt-sim: cannot open log file %s: %s\n", file, strerror(errno));
        return false;
    }
    if (pty) {
        char path[128];
        if (!sim_usart_tap_pty(SimUsart6, path, sizeof(path))) {
            sim_console_printf("zolt-sim: cannot make the log pseudo-terminal: %s\n", strerror(errno));
            return false;
        }
        sim_console_printf("zolt-sim: log port on %s\n", path);
    }
    return true;
}

bool sim_usart_peer_pty_option(SimUsartId id, const char* name) {
    char path[128];
    if (!sim_usart_peer_pty(id, path, sizeof(path))) {
        sim_console_printf("zolt-sim: cannot make the %s pseudo-terminal: %s\n", name,
                           strerror(errno));
        return false;
    }
    sim_console_printf("zolt-sim: %s far end on %s\n", name, path);
    return true;
}

} // extern "C"
