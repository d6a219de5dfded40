/*
 * Plays the bootloader console on a worker thread, one session per entry. The wire's callback
 * queues incoming bytes in the shared Boot record; the worker takes them out, walks the dialogue
 * from banner to slot, then feeds a Kermit receiver and reports the chosen verdict. Entering bumps
 * a generation number and leaving clears the active flag, and the worker checks both to know when
 * to stop. The control function reads and changes the same record under its mutex, so faults and
 * verdicts can be set from outside while a session runs.
 */
#include "coproc_bootloader.h"

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "coproc_kermit_rx.h"
#include "coproc_sim.h"
#include "crc32/crc32_calc.h"
#include <sim_chip.h>
#include <string.h>

namespace {

// Silent finishes the transfer and sends no result text, though the status still reports "silent"
// as the last verdict.
enum class Verdict : uint8_t { Success, Fail, Silent };
// Mute and Chatty stop the dialogue after the first byte, Cut and NakStorm spoil the Kermit
// transfer, and Merged joins texts that normally arrive as separate bursts.
enum class Fault : uint8_t { None, Mute, NakStorm, Cut, Chatty, Merged };

const char* verdict_name(Verdict v) {
    switch (v) {
    case Verdict::Fail:
        return "fail";
    case Verdict::Silent:
        return "silent";
    default:
        return "success";
    }
}

const char* fault_name(Fault f) {
    switch (f) {
    case Fault::Mute:
        return "mute";
    case Fault::NakStorm:
        return "nak-storm";
    case Fault::Cut:
        return "cut";
    case Fault::Chatty:
        return "chatty";
    case Fault::Merged:
        return "merged";
    default:
        return "none";
    }
}

/* Menu rows numbered as the bootloader's rate list. */
const uint32_t kRates[6] = {9600, 38400, 230400, 460800, 921600, 115200};
constexpr uint32_t kConsoleBaud = 115200;
constexpr int kLeaderPauseMs = 5;
constexpr int kBurstGapMs = 20;
constexpr int kVerdictDelayMs = 50;
constexpr uint32_t kWriteLimitMs = 5000;
constexpr int kFifoPollUs = 50;
constexpr int kFifoWaitPolls = 10000; /* half a second at most */

// Shared by the wire's callback, the session worker and the control function. Fields are guarded
// by the mutex; the two atomics may also be read without it.
struct Boot {
    std::mutex mutex;
    std::condition_variable wake;
    std::string data_dir;
    /* settings */
    Verdict verdict = Verdict::Success;
    Fault fault = Fault::None;
    // Used with Fault::Cut: how many intact packets are still answered before the line goes dead.
    uint32_t cut_after = 0;
    bool long_ack = false;
    uint32_t maxl = 94, maxlx = 9024;
    /* the running session: changed under the mutex, read by the session's worker without it
     * between bytes */
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> active{false};
    // Armed just before the rate list is sent and cleared by the first valid digit, so later
    // digits, such as the slot number, leave the line rate alone.
    bool switch_on_choice = false;
    std::deque<uint8_t> rx;
    std::thread worker;
    /* what a test reads */
    std::string state = "off";
    uint32_t rate = kConsoleBaud;
    std::string image = "-";
    size_t bytes = 0;
    std::string last = "-";
    std::string keys;
    std::vector<uint32_t> rates;
    uint32_t sessions = 0;
};

// Allocated once and not destroyed, so a worker still running at process exit keeps a valid mutex,
// and the destructor of a joinable std::thread, which would terminate the process, does not run.
Boot& boot() {
    static Boot* b = new Boot();
    return *b;
}

void set_rate(uint32_t baud) {
    SimUartFormat f = {baud, 8, SimUartParityNone, 2};
    sim_usart_peer_set_format(SimUsart2, &f);
}

/* On the wire's thread: the rate choice switches the line at once, before the device's first
 * byte at the new rate arrives. */
void on_byte(uint8_t byte, uint32_t errors, void*) {
    Boot& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!b.active)
        return;
    // A digit received with line errors is queued but does not switch the rate. Choice '3' picks
    // kRates[3], 460800.
    if (b.switch_on_choice && byte >= '0' && byte <= '5' && errors == 0) {
        b.switch_on_choice = false;
        b.rate = kRates[byte - '0'];
        b.rates.push_back(b.rate);
        set_rate(b.rate);
    }
    b.rx.push_back(byte);
    b.wake.notify_all();
}

class Session {
public:
    explicit Session(uint64_t generation) : gen_(generation) {}

    bool alive() {
        // Reads two atomics and takes no lock, so it can be called with the mutex held, as next()
        // does, or without it, as send() does.
        Boot& b = boot();
        return b.active && b.generation == gen_;
    }

    /* The next byte, or false once the bootloader ended. */
    bool next(uint8_t* byte) {
        Boot& b = boot();
        std::unique_lock<std::mutex> lock(b.mutex);
        for (;;) {
            // Checked before the queue, so an outdated worker cannot take a byte meant for the
            // session that replaced it.
            if (!alive())
                return false;
            if (!b.rx.empty()) {
                *byte = b.rx.front();
                b.rx.pop_front();
                return true;
            }
            // The timeout matters when a new session replaces this one: enter() does not signal
            // the condition, so the old worker notices the new generation within about 100 ms.
            b.wake.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    /* Waits for one of `wanted`, dropping the rest. */
    bool expect(const char* wanted, uint8_t* got) {
        uint8_t byte;
        while (next(&byte)) {
            // The loop stops at the string's terminator, so a received zero byte matches nothing
            // and is dropped.
            for (const char* w = wanted; *w; w++) {
                if ((uint8_t)*w == byte) {
                    *got = byte;
                    return true;
                }
            }
        }
        return false;
    }

    void pause(int ms) {
        Boot& b = boot();
        std::unique_lock<std::mutex> lock(b.mutex);
        // Arriving bytes signal the same condition, but the predicate sends the wait back to
        // sleep; the end of the session cuts the pause short once it is signalled.
        b.wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !alive(); });
    }

    /* Byte by byte into an empty receive FIFO: on the chip the port's interrupt empties its
     * 8-byte FIFO within microseconds, on a loaded host its thread may run milliseconds late,
     * and that lateness is no fault of the device. */
    void send(const void* data, size_t size) {
        const uint8_t* p = (const uint8_t*)data;
        // Stops in the middle of a text when the session ends. The mutex must not be held here:
        // on_byte() needs it to take in what the device sends meanwhile.
        for (size_t i = 0; i < size && alive(); i++) {
            for (int wait = 0; wait < kFifoWaitPolls && sim_usart_rx_fifo_level(SimUsart2) > 0;
                 wait++)
                std::this_thread::sleep_for(std::chrono::microseconds(kFifoPollUs));
            sim_usart_peer_write(SimUsart2, &p[i], 1, kWriteLimitMs);
            sim_usart_peer_wait_sent(SimUsart2, kWriteLimitMs);
        }
    }

    void send(const std::string& text) {
        send(text.data(), text.size());
    }

    void set_state(const char* state) {
        std::lock_guard<std::mutex> lock(boot().mutex);
        boot().state = state;
    }

    void run();

private:
    // Discards input until the session ends. This keeps the worker in place with its last state
    // readable, while the device gets no further answer.
    void drain() {
        uint8_t byte;
        while (next(&byte)) {
        }
    }
    void receive_image(bool stack_image);
    uint64_t gen_;
};

void store_image(const std::string& data_dir, bool stack_image, const std::vector<uint8_t>& data) {
    std::string dir = data_dir + "/coproc";
    // An existing folder is fine, as the result is ignored. One level is created, so data_dir
    // itself must already exist.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + (stack_image ? "/nwp.rps" : "/m4.rps");
    // Written under a temporary name and renamed, so a reader of the final path finds the earlier
    // image or the new one, not a half-written file. A reported write error leaves the earlier
    // image in place.
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write((const char*)data.data(), (std::streamsize)data.size());
        if (!f)
            return;
    }
    rename(tmp.c_str(), path.c_str());
}

void Session::receive_image(bool stack_image) {
    Boot& b = boot();
    KermitRxOptions options;
    Fault fault;
    Verdict verdict;
    uint32_t cut_after;
    {
        // Settings are copied once here, so a control command given during the transfer applies to
        // the next one.
        std::lock_guard<std::mutex> lock(b.mutex);
        options.maxl = b.maxl;
        options.maxlx = b.maxlx;
        options.long_ack = b.long_ack;
        options.nak_all = b.fault == Fault::NakStorm;
        fault = b.fault;
        verdict = b.verdict;
        cut_after = b.cut_after;
        b.bytes = 0;
    }
    set_state("kermit");
    KermitRx rx(options);
    std::vector<uint8_t> out;
    uint8_t byte;
    while (rx.state() != KermitRxState::Done) {
        if (!next(&byte))
            return;
        rx.feed(byte, out);
        // Tested before the answer is sent, so the packet that crosses the limit goes unanswered.
        // With "cut 3", three intact packets are answered and the fourth gets silence; with "cut
        // 0" the very first does.
        if (fault == Fault::Cut && rx.packets() > cut_after) {
            set_state("cut");
            drain();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(b.mutex);
            b.bytes = rx.data().size();
        }
        // Most bytes merely extend a packet; an answer appears when one completes or is refused.
        if (out.empty())
            continue;
        // Appends the verdict to the acknowledgement of the closing packet, so both leave in one
        // send without the usual delay between them.
        if (rx.state() == KermitRxState::Done && fault == Fault::Merged &&
            verdict != Verdict::Silent) {
            const char* text = verdict == Verdict::Success ? "\r\nUpgradation Successful\r\n"
                                                           : "\r\nUpgradation Failed\r\n";
            out.insert(out.end(), text, text + strlen(text));
            if (verdict == Verdict::Success)
                store_image(b.data_dir, stack_image, rx.data());
            send(out.data(), out.size());
            std::lock_guard<std::mutex> lock(b.mutex);
            b.last = verdict_name(verdict);
            b.state = "done";
            return;
        }
        send(out.data(), out.size());
        out.clear();
    }
    set_state("verdict");
    pause(kVerdictDelayMs);
    // Stored before the success text goes out, so a device that reacts to the text finds the file
    // already in place.
    if (verdict == Verdict::Success)
        store_image(b.data_dir, stack_image, rx.data());
    if (verdict == Verdict::Success)
        send("\r\nUpgradation Successful\r\n");
    else if (verdict == Verdict::Fail)
        send("\r\nUpgradation Failed\r\n");
    std::lock_guard<std::mutex> lock(b.mutex);
    b.last = verdict_name(verdict);
    b.state = "done";
}

void Session::run() {
    Boot& b = boot();
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        fault = b.fault;
    }
    set_state("waiting");
    uint8_t byte;
    // Whatever byte comes first wakes the console; it is consumed and its value is not examined.
    if (!next(&byte))
        return;
    if (fault == Fault::Mute) {
        set_state("mute");
        drain();
        return;
    }
    if (fault == Fault::Chatty) {
        /* Talks for ever and never gets anywhere. */
        set_state("chatty");
        while (alive()) {
            send("..... checking flash .....\r\n");
            pause(20);
        }
        return;
    }
    set_state("banner");
    send("\r\n917 Boot Loader\r\nEnter 'U' to start\r\n");
    if (!expect("U", &byte))
        return;
    set_state("menu");
    send("\r\nBootLoader Version 1.2.0\r\n"
         "1 Load Wireless Firmware (Direct)\r\n"
         "B Burn Wireless Firmware\r\n"
         "4 Burn M4 Firmware\r\n"
         "b Change UART Baud Rate\r\n");
    // Case matters: this is 'b' for the rate menu. A 'B' sent here is dropped, as the image choice
    // comes after the rate change.
    if (!expect("b", &byte))
        return;
    set_state("rates");
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        // Armed before the list is sent, so a device that answers without waiting for the whole
        // text still gets its rate switched.
        b.switch_on_choice = true;
    }
    send("\r\nSelect Baud Rate\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n"
         "5 115200\r\n");
    // By the time the worker sees the digit, on_byte() has already changed the line, so what
    // follows goes out at the new rate.
    if (!expect("012345", &byte))
        return;
    set_state("leader");
    // Two exchanges: a received byte, a short pause, then 'U' back.
    for (int leaders = 0; leaders < 2;) {
        /* Only leaders come now; one that crossed the line while the rate changed arrives
         * garbled and counts as well. */
        if (!next(&byte))
            return;
        pause(kLeaderPauseMs);
        send("U");
        leaders++;
    }
    if (fault == Fault::Merged) {
        send("\r\nBaud Rate was updated successfully!\r\nEnter Next Command\r\n");
    } else {
        // Two bursts with a gap, so the device may see a quiet line after the first text and
        // before the prompt it needs.
        send("\r\nBaud Rate was updated successfully!\r\n");
        pause(kBurstGapMs);
        send("\r\nEnter Next Command\r\n");
    }
    set_state("image");
    if (!expect("B4", &byte))
        return;
    // 'B' selects the wireless stack image and '4' the M4 image; this decides the prompts and the
    // file name.
    bool stack_image = byte == 'B';
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.keys.push_back((char)byte);
        b.image = stack_image ? "nwp" : "m4";
    }
    send(stack_image ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
    set_state("slot");
    if (!expect("0123456789abcdef", &byte))
        return;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        // The slot is recorded for the status row but does not affect where the image is stored.
        b.keys.push_back((char)byte);
    }
    send(stack_image ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps) ");
    receive_image(stack_image);
    // Keeps swallowing input after the verdict until the device leaves the bootloader.
    drain();
}

void enter(void*) {
    Boot& b = boot();
    std::thread previous;
    uint64_t gen;
    {
        // Bytes arriving from here on are queued for the new session, even before its worker has
        // started.
        std::lock_guard<std::mutex> lock(b.mutex);
        b.active = true;
        gen = ++b.generation;
        b.rx.clear();
        b.switch_on_choice = false;
        b.sessions++;
        b.rate = kConsoleBaud;
        b.image = "-";
        b.bytes = 0;
        previous.swap(b.worker);
        set_rate(kConsoleBaud);
    }
    // Joined outside the lock, because the old worker needs the mutex to notice that it is
    // outdated; holding it here would deadlock. Joining before the new worker starts also keeps a
    // late state change of the old one from overwriting the new state.
    if (previous.joinable())
        previous.join();
    std::thread worker([gen] { Session(gen).run(); });
    std::lock_guard<std::mutex> lock(b.mutex);
    // The member was emptied by the earlier swap, so the local thread object ends up empty and can
    // be destroyed.
    b.worker.swap(worker);
}

// Does not wait for the worker: it is signalled, ends by itself and is joined by the next enter().
void leave(void*) {
    Boot& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.active = false;
    b.state = "off";
    b.rx.clear();
    b.switch_on_choice = false;
    set_rate(kConsoleBaud);
    b.wake.notify_all();
}

uint32_t crc32_of(const std::vector<uint8_t>& data) {
    return crc32_calc_buffer(0, data.data(), data.size());
}

} // namespace

void coproc_bootloader_start(const std::string& data_dir) {
    Boot& b = boot();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.data_dir = data_dir;
    }
    sim_usart_peer_set_rx_callback(SimUsart2, on_byte, nullptr);
    // Static because it is handed over by address and must outlive this call.
    static const CoprocSimBootloader persona = {enter, leave, nullptr};
    coproc_sim_set_bootloader(&persona);
}

void coproc_bootloader_device_info(std::vector<std::string>& out) {
    // The path is copied under the lock and the files are read after it is released, so a running
    // session is not held up.
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(boot().mutex);
        dir = boot().data_dir;
    }
    static const struct {
        const char* key;
        const char* file;
    } images[] = {{"m4_image", "/coproc/m4.rps"}, {"nwp_image", "/coproc/nwp.rps"}};
    for (const auto& image : images) {
        std::ifstream f(dir + image.file, std::ios::binary);
        // An image that was not installed gives no row rather than an empty one.
        if (!f)
            continue;
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        char row[96];
        snprintf(row, sizeof(row), "%-24s: %zu bytes, crc32 %08x", image.key, data.size(),
                 crc32_of(data));
        out.push_back(row);
    }
}

ControlReply coproc_bootloader_control(const std::vector<std::string>& args) {
    ControlReply reply;
    Boot& b = boot();
    std::lock_guard<std::mutex> lock(b.mutex);
    const size_t n = args.size();
    // Accepts decimal numbers up to 100000. "12x" fails on the leftover character, and "-1" fails
    // because strtoul wraps it to a huge value.
    auto number = [](const std::string& s, uint32_t* v) {
        char* end = nullptr;
        unsigned long x = strtoul(s.c_str(), &end, 10);
        if (s.empty() || *end || x > 100000)
            return false;
        *v = (uint32_t)x;
        return true;
    };
    // With no further argument the command reports status; the forms below check the count before
    // they touch args[1].
    if (n == 1) {
        std::string rates;
        for (uint32_t r : b.rates)
            rates += (rates.empty() ? "" : ",") + std::to_string(r);
        char text[256];
        snprintf(text, sizeof(text),
                 "state %s rate %u image %s bytes %zu last %s verdict %s fault %s sessions %u "
                 "keys %s rates %s overruns %llu",
                 b.state.c_str(), b.rate, b.image.c_str(), b.bytes, b.last.c_str(),
                 verdict_name(b.verdict), fault_name(b.fault), b.sessions,
                 b.keys.empty() ? "-" : b.keys.c_str(), rates.empty() ? "-" : rates.c_str(),
                 (unsigned long long)sim_usart_overruns(SimUsart2));
        reply.text = text;
        return reply;
    }
    if (n == 3 && args[1] == "verdict") {
        const Verdict all[] = {Verdict::Success, Verdict::Fail, Verdict::Silent};
        for (Verdict v : all) {
            if (args[2] == verdict_name(v)) {
                b.verdict = v;
                reply.text = std::string("verdict ") + verdict_name(v);
                return reply;
            }
        }
    }
    if ((n == 3 || n == 4) && args[1] == "fault") {
        const Fault all[] = {Fault::None,   Fault::Mute,  Fault::NakStorm,
                             Fault::Cut,    Fault::Chatty, Fault::Merged};
        for (Fault f : all) {
            if (args[2] != fault_name(f))
                continue;
            uint32_t after = 0;
            // A count belongs to "cut" and to no other fault: "fault cut 3" is accepted, while
            // "fault cut" and "fault mute 3" fall through to the usage text.
            if ((f == Fault::Cut) != (n == 4) || (n == 4 && !number(args[3], &after)))
                break;
            b.fault = f;
            b.cut_after = after;
            reply.text = std::string("fault ") + fault_name(f);
            return reply;
        }
    }
    if (n == 3 && args[1] == "ack" && (args[2] == "13" || args[2] == "22")) {
        b.long_ack = args[2] == "22";
        reply.text = "ack " + args[2];
        return reply;
    }
    uint32_t maxl = 0, maxlx = 0;
    if (n == 4 && args[1] == "limits" && number(args[2], &maxl) && number(args[3], &maxlx) &&
        maxl >= 10 && maxl <= 94 && maxlx >= 3 && maxlx <= 9024) {
        b.maxl = maxl;
        b.maxlx = maxlx;
        reply.text = "limits " + args[2] + " " + args[3];
        return reply;
    }
    // Clears the recorded keys, rates and last verdict; the settings and the session count stay.
    if (n == 2 && args[1] == "reset") {
        b.keys.clear();
        b.rates.clear();
        b.last = "-";
        reply.text = "reset";
        return reply;
    }
    reply.ok = false;
    reply.text = "usage: coproc bootloader [verdict success|fail|silent|fault "
                 "none|mute|nak-storm|cut <n>|chatty|merged|ack 13|22|limits <maxl> <maxlx>|reset]";
    return reply;
}
