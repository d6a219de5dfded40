/* The power source on the simulated USB-C cable. Its pull-up sets the CC line states the UCPD1
 * model's detectors read; a PD profile runs the source side of Power Delivery over the UCPD1
 * model's far end: Source_Capabilities at attach and after every hard reset (repeated until the
 * sink acknowledges them), GoodCRC to every sink message, Accept (or Reject or Wait) to a
 * Request, then the VBUS change and PS_RDY. Hard resets take VBUS to 0 V and back to 5 V.
 *
 * Protocol work runs under one lock, on the source's own host thread (messages from the sink,
 * timed steps on the kernel tick) or on the caller's thread (plug, unplug, scripted messages).
 * Timed steps fire once the kernel tick reaches them, so manual time drives them too. */

#include <pthread.h>
#include "sim_usb_source.h"

#include "sim_pd_message.h"
#include "sim_ucpd.h"
#include "stm32u5xx.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "freertos_host.h"

namespace {

/* Source timing in kernel ticks (ms). */
constexpr uint32_t kFirstCapsMs = 150;       /* attach, or VBUS back after a hard reset */
constexpr uint32_t kCapsRepeatMs = 150;      /* unacknowledged capabilities are sent again */
constexpr uint32_t kCapsCount = 50;          /* ... this many times, then the source gives up */
constexpr uint32_t kTransitionMs = 30;       /* Accept to the new VBUS and PS_RDY */
constexpr uint32_t kHardResetOffMs = 30;     /* hard reset to VBUS off */
constexpr uint32_t kRecoverMs = 700;         /* VBUS stays off this long */
constexpr uint32_t kRetries = 2;             /* transmissions again without GoodCRC */
// Counted on the host's steady clock, not in kernel ticks like the delays above, so the wait also
// ends while manual time stands still.
constexpr uint32_t kGoodCrcRealWaitMs = 300; /* the sink answers from its interrupt */
constexpr size_t kLogMax = 128;

enum class Step { SendCaps, VbusOff, VbusOn, Transition };

// One planned step. attempt matters to SendCaps alone; vbus_mv, limit_ma, rdo and position are
// filled for Transition alone and stay zero in the other steps.
struct Timed {
    Step step;
    // Stamped by schedule(); run_timed() drops the step when Source::generation has moved on
    // since.
    uint64_t generation;
    uint32_t attempt;
    uint32_t vbus_mv, limit_ma, rdo;
    uint8_t position;
};

// One event from the sink, queued in arrival order. A hard reset carries no bytes; for a message,
// bytes still end with the four CRC bytes.
struct SinkFrame {
    bool hard_reset;
    uint32_t ordset;
    std::vector<uint8_t> bytes;
};

uint32_t rp_current_ma(uint8_t level) {
    switch (level) {
    case 3:
        return 3000;
    case 2:
        return 1500;
    case 1:
        return 500;
    default:
        return 0;
    }
}

// The remaining profiles are a plain pull-up with 5 V: for them no capabilities are planned, and
// frames from the sink are logged but not answered.
bool is_pd(SimUsbSourceProfile p) {
    return p == SimUsbSourceProfile5v || p == SimUsbSourceProfile5v9v ||
           p == SimUsbSourceProfilePps;
}

// Two locks guard the state. proto covers a whole protocol exchange and is taken before m; m
// covers short accesses and is not recursive, so add_log(), set_power(), schedule() and
// plugged_now(), which take it themselves, must be called without it. Taking proto while holding m
// would risk a deadlock.
class Source {
  public:
    // The callbacks and the detached thread keep this pointer for good, so the object must outlive
    // them; source() therefore never deletes it.
    Source() {
        far_end.frame = on_frame;
        far_end.hard_reset = on_hard_reset;
        sim_ucpd_attach_far_end(&far_end, this);
        host_time_add_busy(busy_probe, this);
        host_time_add_deadline(next_tick, wake_worker, this);
        std::thread([this] { worker(); }).detach();
    }

    /* Manual time waits while the source answers a message, and stops at its timed steps. */
    static bool busy_probe(void* context) {
        Source* s = static_cast<Source*>(context);
        std::lock_guard<std::mutex> lk(s->m);
        return s->busy || !s->inbox.empty();
    }

    // The map is ordered by tick, so its first key is the nearest step; UINT64_MAX says that
    // nothing is planned.
    static uint64_t next_tick(void* context) {
        Source* s = static_cast<Source*>(context);
        std::lock_guard<std::mutex> lk(s->m);
        return s->timed.empty() ? UINT64_MAX : s->timed.begin()->first;
    }

    static void wake_worker(void* context) {
        static_cast<Source*>(context)->cv.notify_all();
    }

    /* ---- under m: what the cable shows, the inbox, timed steps, log ---- */
    std::mutex m;
    // Shared by the worker and by wait_good_crc(), which may be waiting on a caller's thread at
    // the same time. Hence notify_all: waking just one could pick the wrong waiter.
    std::condition_variable cv;
    // Signalled when the worker runs out of work and when an outside operation ends, the two
    // events sim_usb_source_wait_idle() has to look at again.
    std::condition_variable idle_cv;
    std::deque<SinkFrame> inbox;
    // Keyed by the absolute kernel tick at which the step is due; steps with the same tick run in
    // the order they were planned.
    std::multimap<uint64_t, Timed> timed;
    bool busy = false;
    int active_ops = 0;
    bool plugged = false;
    uint32_t vbus_mv = 0;
    uint32_t limit_ma = 0;
    std::vector<std::pair<SimUsbSourceListener, void*>> listeners;
    std::deque<SimUsbSourceLogEntry> log;
    SimUsbSourceStatus status{};

    /* ---- under proto: the protocol ---- */
    std::recursive_mutex proto;
    SimUsbSourceProfile profile = SimUsbSourceProfile5v9v;
    SimUsbSourceAnswer answer = SimUsbSourceAnswerAccept;
    uint8_t revision_major = 3;
    uint8_t orientation = 1;
    bool both_lines = false;
    // Revision put into outgoing headers. It starts from revision_major and can only go down, as
    // the sink's messages show a lower one, until restart_protocol() sets it again.
    uint8_t rev_field = SimPdRevision30;
    uint8_t rp_level = 0;
    uint64_t generation = 0;
    uint8_t tx_id = 0;
    // -1 matches no real id, so a first message with id 0 is not mistaken for a repeat.
    int last_rx_id = -1;
    std::vector<uint32_t> pdos;
    uint32_t corrupt = 0;

    SimUcpdFarEnd far_end{};

    /* ---- far end callbacks (any thread, must not block) ---- */
    static void on_frame(void* ctx, uint32_t ordset, const uint8_t* bytes, size_t size) {
        // Takes m but not proto: the thread that waits for a GoodCRC holds proto all the while,
        // and that GoodCRC arrives through this very callback. The bytes are copied, so the
        // caller's buffer is not needed afterwards.
        Source* s = static_cast<Source*>(ctx);
        std::lock_guard<std::mutex> lk(s->m);
        s->inbox.push_back({false, ordset, std::vector<uint8_t>(bytes, bytes + size)});
        s->cv.notify_all();
    }

    static void on_hard_reset(void* ctx) {
        Source* s = static_cast<Source*>(ctx);
        std::lock_guard<std::mutex> lk(s->m);
        s->inbox.push_back({true, 0, {}});
        s->cv.notify_all();
    }

    /* ---- helpers ---- */
    void add_log(bool from_sink, bool hard_reset, const SimPdMessage* msg) {
        // Zeroed first, so an entry for a hard reset, which has no message, shows header 0 and no
        // objects.
        SimUsbSourceLogEntry e{};
        e.tick = host_time_tick64();
        e.from_sink = from_sink;
        e.hard_reset = hard_reset;
        if (msg) {
            e.header = sim_pd_header_encode(&msg->header);
            e.object_count = msg->header.object_count;
            memcpy(e.objects, msg->objects, sizeof(e.objects));
        }
        std::lock_guard<std::mutex> lk(m);
        log.push_back(e);
        while (log.size() > kLogMax)
            log.pop_front();
    }

    /* Sets what the cable shows; listeners hear of a change outside the lock. */
    void set_power(bool now_plugged, uint32_t mv, uint32_t ma) {
        // The list is copied under m and called after its release, so a listener can read the
        // voltage or status, which takes m again. The callers of set_power() still hold proto at
        // that point.
        std::vector<std::pair<SimUsbSourceListener, void*>> call;
        {
            std::lock_guard<std::mutex> lk(m);
            const bool changed = now_plugged != plugged || mv != vbus_mv || ma != limit_ma;
            plugged = now_plugged;
            vbus_mv = mv;
            limit_ma = ma;
            if (changed)
                call = listeners;
        }
        for (auto& l : call)
            l.first(l.second);
    }

    // Plans a step relative to the current tick: after_ms 150 at tick 1000 gives key 1150. The
    // notification makes a worker that sleeps without a time limit notice the new step.
    void schedule(uint32_t after_ms, Timed t) {
        t.generation = generation;
        std::lock_guard<std::mutex> lk(m);
        timed.emplace(host_time_tick64() + after_ms, t);
        cv.notify_all();
    }

    /* A new start (plug, unplug, hard reset): whatever was planned is dropped. */
    void restart_protocol() {
        // Steps stamped with the old number are refused by run_timed(), in addition to the
        // clearing of the plan below. Anything the new start needs must therefore be scheduled
        // after this call.
        generation++;
        {
            std::lock_guard<std::mutex> lk(m);
            timed.clear();
            // Only the contract is forgotten; the counters in status and the sink's capabilities
            // last stored there carry on across restarts.
            status.pd_contract = false;
            status.contract_position = 0;
            status.contract_rdo = 0;
        }
        tx_id = 0;
        last_rx_id = -1;
        rev_field = revision_major >= 3 ? SimPdRevision30 : SimPdRevision20;
    }

    // Rebuilds the offer for the current profile. The order matters: a Request names an object by
    // its index plus one, so 5 V is position 1 and the second object, if there is one, position 2.
    // Profiles without PD end up with an empty list.
    void make_pdos() {
        pdos.clear();
        switch (profile) {
        case SimUsbSourceProfile5v:
            pdos.push_back(sim_pd_pdo_fixed(5000, 3000, SIM_PD_PDO_FIXED_UNCONSTRAINED));
            break;
        case SimUsbSourceProfile5v9v:
            pdos.push_back(sim_pd_pdo_fixed(5000, 3000, SIM_PD_PDO_FIXED_UNCONSTRAINED));
            pdos.push_back(sim_pd_pdo_fixed(9000, 2000, 0));
            break;
        case SimUsbSourceProfilePps:
            pdos.push_back(sim_pd_pdo_fixed(5000, 3000, SIM_PD_PDO_FIXED_UNCONSTRAINED));
            /* Programmable ranges exist only from revision 3.0 on. */
            if (revision_major >= 3)
                pdos.push_back(sim_pd_pdo_pps(3300, 11000, 3000));
            break;
        default:
            break;
        }
        // pdos belongs to proto, while status readers take m alone, so they get a copy of their
        // own. Zeroing it first removes objects left from a longer list.
        std::lock_guard<std::mutex> lk(m);
        status.pdo_count = (uint32_t)pdos.size();
        memset(status.pdos, 0, sizeof(status.pdos));
        for (size_t i = 0; i < pdos.size() && i < 7; i++)
            status.pdos[i] = pdos[i];
    }

    // Appends the CRC, low byte first, to the encoded message. The smallest frame is 2 header
    // bytes plus 4 CRC bytes, 6 in all, which is why the receiving code ignores anything shorter;
    // the largest is 2 + 28 + 4 = 34.
    std::vector<uint8_t> frame_of(const SimPdMessage& msg) {
        uint8_t bytes[2 + 4 * SIM_PD_MAX_DATA_OBJECTS + 4];
        size_t n = sim_pd_message_encode(&msg, bytes, sizeof(bytes));
        const uint32_t crc = sim_ucpd_crc32(bytes, n);
        for (int i = 0; i < 4; i++)
            bytes[n++] = (uint8_t)(crc >> (8 * i));
        return std::vector<uint8_t>(bytes, bytes + n);
    }

    // Fills the header as source and DFP with the current tx_id and revision. count must not
    // exceed SIM_PD_MAX_DATA_OBJECTS; objects may be null when count is 0.
    SimPdMessage message(uint8_t type, uint8_t count, const uint32_t* objects) {
        SimPdMessage msg{};
        msg.header.type = type;
        msg.header.data_role = 1;
        msg.header.power_role = 1;
        msg.header.revision = rev_field;
        msg.header.message_id = tx_id;
        msg.header.object_count = count;
        for (uint8_t i = 0; i < count; i++)
            msg.objects[i] = objects[i];
        return msg;
    }

    /* Waits for the sink's GoodCRC of message `id`; other frames stay in the inbox. */
    bool wait_good_crc(uint8_t id) {
        std::unique_lock<std::mutex> lk(m);
        // Fixed once before the loop, so wakeups for other frames do not prolong the wait.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoodCrcRealWaitMs);
        for (;;) {
            for (auto it = inbox.begin(); it != inbox.end(); ++it) {
                // Skipped entries are left for the worker. It cannot take them meanwhile, because
                // it pops the inbox only while holding proto, which the sender holds here.
                if (it->hard_reset || it->ordset != UCPD_ORDSET_SOP || it->bytes.size() < 6)
                    continue;
                const size_t n = it->bytes.size() - 4;
                const uint8_t* b = it->bytes.data();
                const uint32_t crc = (uint32_t)b[n] | ((uint32_t)b[n + 1] << 8) |
                                     ((uint32_t)b[n + 2] << 16) | ((uint32_t)b[n + 3] << 24);
                SimPdMessage msg;
                if (crc != sim_ucpd_crc32(b, n) || !sim_pd_message_decode(b, n, &msg))
                    continue;
                // The object count has to be checked along with the type: type 1 without objects
                // is GoodCRC, with objects it is Source_Capabilities.
                if (msg.header.object_count != 0 || msg.header.type != SimPdCtrlGoodCrc ||
                    msg.header.extended)
                    continue;
                // msg is a decoded copy, so the entry can go now. m is released around add_log(),
                // which locks it itself; the inbox may change in that gap, so the iterators are
                // not used again.
                inbox.erase(it);
                lk.unlock();
                add_log(true, false, &msg);
                lk.lock();
                // A GoodCRC for another id is used up and logged, but it does not count; the wait
                // goes on to the same deadline.
                if (msg.header.message_id == id)
                    return true;
                break;
            }
            if (cv.wait_until(lk, until) == std::cv_status::timeout)
                return false;
        }
    }

    /* Sends a message and waits for its GoodCRC, trying again as the protocol allows. */
    bool transmit(uint8_t type, uint8_t count, const uint32_t* objects) {
        // Built once, before the loop, so all attempts carry the same message id and the receiver
        // can tell a repeat from a new message.
        const SimPdMessage msg = message(type, count, objects);
        const std::vector<uint8_t> frame = frame_of(msg);
        // kRetries counts the repeats after the first transmission: with 2, attempts 0, 1 and 2
        // make three transmissions at most.
        for (uint32_t attempt = 0; attempt <= kRetries; attempt++) {
            add_log(false, false, &msg);
            std::vector<uint8_t> wire = frame;
            // Flips one bit just behind the two header bytes: in an object of a data message, in
            // the CRC of a control message. Either way content and CRC no longer agree. Each
            // attempt starts from a fresh copy of the frame, so the damage does not carry over.
            if (corrupt > 0)
                wire[2] ^= 0x10;
            const SimUcpdRx rx = sim_ucpd_far_end_send(UCPD_ORDSET_SOP, wire.data(), wire.size());
            if (corrupt > 0 && rx != SimUcpdRx::NotHeard)
                corrupt--;
            // With nobody listening a repeat is pointless, so this gives up at once; the
            // corruption count is left untouched as well.
            if (rx == SimUcpdRx::NotHeard)
                return false;
            if (rx == SimUcpdRx::Received && wait_good_crc(msg.header.message_id)) {
                // Moves on only after the acknowledgement and wraps from 7 to 0, as the id has
                // three bits. After a failure the next message uses the same id again.
                tx_id = (uint8_t)((tx_id + 1) & 7u);
                return true;
            }
        }
        return false;
    }

    // Answers with the sink's message id in place of tx_id. It is sent once, without waiting for
    // an acknowledgement, and leaves tx_id as it is.
    void send_good_crc(uint8_t id) {
        SimPdMessage msg = message(SimPdCtrlGoodCrc, 0, nullptr);
        msg.header.message_id = id;
        const std::vector<uint8_t> frame = frame_of(msg);
        add_log(false, false, &msg);
        sim_ucpd_far_end_send(UCPD_ORDSET_SOP, frame.data(), frame.size());
    }

    // One round of capabilities, itself up to three transmissions; caps_sent counts rounds. A
    // failed round plans the next: attempt 48 still plans 49, while for 49 the test 50 < 50 fails
    // and the source stays quiet until a new plug or hard reset.
    void send_caps(uint32_t attempt) {
        {
            std::lock_guard<std::mutex> lk(m);
            status.caps_sent++;
        }
        if (transmit(SimPdDataSourceCapabilities, (uint8_t)pdos.size(), pdos.data()))
            return;
        if (attempt + 1 < kCapsCount) {
            Timed t{};
            t.step = Step::SendCaps;
            t.attempt = attempt + 1;
            schedule(kCapsRepeatMs, t);
        }
    }

    /* The sink's Request: valid when it names an offered object within its limits. */
    void handle_request(uint32_t rdo_word) {
        {
            std::lock_guard<std::mutex> lk(m);
            status.requests++;
        }
        const uint8_t position = (uint8_t)(rdo_word >> 28);
        // Positions count from 1, so 0 is refused, and this test must come before pdos is indexed.
        // With the 5v9v profile, a word whose top four bits are 2 selects pdos[1], the 9 V object.
        bool valid = position >= 1 && position <= pdos.size();
        uint32_t mv = 0, ma = 0;
        if (valid) {
            const SimPdPdo pdo = sim_pd_pdo_decode(pdos[position - 1]);
            const SimPdRdo rdo = sim_pd_rdo_decode(rdo_word, pdo.pps);
            // For a programmable object the sink chooses the voltage: an output field of 250 means
            // 250 x 20 = 5000 mV, inside the offered 3300 to 11000. A current of 0 is refused
            // here.
            if (pdo.pps) {
                mv = rdo.output_mv;
                ma = rdo.operating_ma;
                valid = mv >= pdo.min_mv && mv <= pdo.max_mv && ma <= pdo.current_ma && ma > 0;
            } else {
                // A fixed object dictates the voltage, and only the operating current is compared:
                // for 9 V, 2000 mA passes and 2010 mA does not. The request's max_ma is not looked
                // at.
                mv = pdo.max_mv;
                ma = rdo.operating_ma;
                valid = pdo.fixed && ma <= pdo.current_ma;
            }
        }
        // An invalid request is rejected whatever answer is set, so the Wait below is given to
        // valid requests only.
        if (!valid || answer == SimUsbSourceAnswerReject) {
            transmit(SimPdCtrlReject, 0, nullptr);
            return;
        }
        if (answer == SimUsbSourceAnswerWait) {
            transmit(SimPdCtrlWait, 0, nullptr);
            return;
        }
        // Without an acknowledged Accept no transition is planned, and voltage and contract stay
        // as they were.
        if (!transmit(SimPdCtrlAccept, 0, nullptr))
            return;
        Timed t{};
        t.step = Step::Transition;
        t.vbus_mv = mv;
        t.limit_ma = ma;
        t.rdo = rdo_word;
        t.position = position;
        schedule(kTransitionMs, t);
    }

    // Runs on the worker with proto held. A frame that fails the length, ordered set, CRC or
    // decoding test is dropped without a log entry or GoodCRC, so to the sink it looks lost.
    void handle_sink_frame(const SinkFrame& f) {
        if (f.hard_reset) {
            add_log(true, true, nullptr);
            {
                std::lock_guard<std::mutex> lk(m);
                status.sink_hard_resets++;
            }
            // The reset is logged and counted in any case, but VBUS is cycled only for a plugged
            // PD profile.
            if (is_pd(profile) && plugged_now())
                begin_hard_reset();
            return;
        }
        if (f.ordset != UCPD_ORDSET_SOP || f.bytes.size() < 6)
            return;
        const size_t n = f.bytes.size() - 4;
        const uint8_t* b = f.bytes.data();
        const uint32_t crc = (uint32_t)b[n] | ((uint32_t)b[n + 1] << 8) |
                             ((uint32_t)b[n + 2] << 16) | ((uint32_t)b[n + 3] << 24);
        SimPdMessage msg;
        if (crc != sim_ucpd_crc32(b, n) || !sim_pd_message_decode(b, n, &msg))
            return;
        add_log(true, false, &msg);
        const SimPdHeader& h = msg.header;
        // Tested before send_good_crc(), because a GoodCRC must not itself be acknowledged.
        if (!h.extended && h.object_count == 0 && h.type == SimPdCtrlGoodCrc)
            return; /* nothing of ours waits for it any more */
        if (!is_pd(profile) || !plugged_now())
            return;
        // Sent even for a repeat: the sink repeats a message when it missed the first GoodCRC, and
        // would go on doing so without a new one.
        send_good_crc(h.message_id);
        if ((int)h.message_id == last_rx_id)
            return; /* a repeat of what was already handled */
        last_rx_id = h.message_id;
        /* Both ends speak the lower revision. */
        if (h.revision >= SimPdRevision20 && h.revision < rev_field)
            rev_field = h.revision;
        // Extended messages are acknowledged and take part in the revision choice above, but their
        // content is not evaluated.
        if (h.extended)
            return;
        if (h.object_count > 0) {
            if (h.type == SimPdDataRequest && h.object_count == 1)
                handle_request(msg.objects[0]);
            else if (h.type == SimPdDataSinkCapabilities) {
                std::lock_guard<std::mutex> lk(m);
                status.sink_cap_count = h.object_count;
                memset(status.sink_caps, 0, sizeof(status.sink_caps));
                memcpy(status.sink_caps, msg.objects, 4u * h.object_count);
            }
        }
        /* Control messages of the sink (Not_Supported, Reject) are only logged. */
    }

    bool plugged_now() {
        std::lock_guard<std::mutex> lk(m);
        return plugged;
    }

    // Serves resets from either side. If every step runs on its tick, VBUS goes off after 30 ms,
    // returns at 30 + 700 = 730 ms, and the capabilities follow at 880 ms. restart_protocol()
    // comes first because it would wipe a step planned before it.
    void begin_hard_reset() {
        restart_protocol();
        Timed t{};
        t.step = Step::VbusOff;
        schedule(kHardResetOffMs, t);
    }

    void run_timed(const Timed& t) {
        if (t.generation != generation)
            return;
        switch (t.step) {
        case Step::SendCaps:
            send_caps(t.attempt);
            break;
        case Step::VbusOff: {
            // The cable still counts as plugged at 0 mV, so only the voltage tells a reset from an
            // unplug.
            set_power(true, 0, 0);
            Timed next{};
            next.step = Step::VbusOn;
            schedule(kRecoverMs, next);
            break;
        }
        case Step::VbusOn: {
            // Back to what the pull-up alone promises, 3000 mA at level 3 for example; the
            // negotiated limit ended with the contract.
            set_power(true, 5000, rp_current_ma(rp_level));
            Timed next{};
            next.step = Step::SendCaps;
            schedule(kFirstCapsMs, next);
            break;
        }
        // The braces end the lock before set_power(), which takes m itself. The contract is
        // recorded first, so listeners already find it in the status, and PS_RDY goes out only
        // after the voltage has changed.
        case Step::Transition: {
            std::lock_guard<std::mutex> lk(m);
            status.pd_contract = true;
            status.contract_position = t.position;
            status.contract_rdo = t.rdo;
        }
            set_power(true, t.vbus_mv, t.limit_ma);
            transmit(SimPdCtrlPsRdy, 0, nullptr);
            break;
        }
    }

    /* ---- the source's thread ---- */
    bool due_locked() const {
        return !timed.empty() && timed.begin()->first <= host_time_tick64();
    }

    void worker() {
        pthread_setname_np(pthread_self(), "sim-usbsource");
        for (;;) {
            {
                // Waits without proto, so outside operations can run while the worker is idle.
                std::unique_lock<std::mutex> lk(m);
                while (inbox.empty() && !due_locked()) {
                    busy = false;
                    idle_cv.notify_all();
                    // With no step planned, only a notification can bring work. Otherwise the tick
                    // is looked at every millisecond, since it can advance without anyone
                    // notifying cv.
                    if (timed.empty())
                        cv.wait(lk);
                    else
                        cv.wait_for(lk, std::chrono::milliseconds(1));
                }
            }
            // Taken after m was released, to keep the order proto before m. In between, another
            // thread may have consumed the frame or cleared the plan, so both are checked again
            // below and the round may find nothing to do.
            std::lock_guard<std::recursive_mutex> p(proto);
            SinkFrame frame;
            bool have_frame = false, have_timed = false;
            Timed t{};
            {
                std::lock_guard<std::mutex> lk(m);
                // Set under the same lock that removes the item, so busy_probe() cannot see an
                // empty inbox and an idle worker while the item is still to be handled.
                busy = true;
                // Messages go before due steps, one item per round.
                if (!inbox.empty()) {
                    frame = std::move(inbox.front());
                    inbox.pop_front();
                    have_frame = true;
                } else if (due_locked()) {
                    t = timed.begin()->second;
                    timed.erase(timed.begin());
                    have_timed = true;
                }
            }
            if (have_frame)
                handle_sink_frame(frame);
            else if (have_timed)
                run_timed(t);
        }
    }

    /* ---- operations from outside ---- */
    struct Op {
        // Holds proto for the length of an outside operation and counts it in active_ops, so
        // sim_usb_source_wait_idle() does not report idle in the middle of one.
        Source* s;
        std::lock_guard<std::recursive_mutex> guard;
        explicit Op(Source* source) : s(source), guard(source->proto) {
            std::lock_guard<std::mutex> lk(s->m);
            s->active_ops++;
        }
        ~Op() {
            std::lock_guard<std::mutex> lk(s->m);
            s->active_ops--;
            s->idle_cv.notify_all();
        }
    };

    /* ---- the state file (under proto) ---- */
    std::string state_path;

    void save_state() {
        if (state_path.empty())
            return;
        // Written beside the real file and then renamed over it, so a reader finds either the old
        // line or the new one, not half of it.
        const std::string tmp = state_path + ".tmp";
        FILE* f = fopen(tmp.c_str(), "w");
        if (!f)
            return;
        // Indexed by the answer value, so the order must match SimUsbSourceAnswer. The whole line
        // has to stay in step with the fscanf format in sim_usb_source_start().
        static const char* const answers[] = {"accept", "reject", "wait"};
        fprintf(
            f,
            "%s %s revision %u cc %s answer %s\n",
            plugged_now() ? "on" : "off",
            sim_usb_source_profile_name(profile),
            (unsigned)revision_major,
            both_lines ? "both" : (orientation == 2 ? "2" : "1"),
            answers[answer]
        );
        fclose(f);
        rename(tmp.c_str(), state_path.c_str());
    }

    // Also works with a cable already plugged, replacing its profile. The CC lines and status are
    // set before set_power(), so listeners see the new state; the capabilities are planned after
    // restart_protocol(), which would drop them.
    void plug(SimUsbSourceProfile p) {
        Op op(this);
        profile = p;
        restart_protocol();
        make_pdos();
        // Level 2 stands for 1500 mA in rp_current_ma(), level 3 for 3000 mA.
        rp_level = p == SimUsbSourceProfileTypeC1A5 ? 2 : 3;
        const uint8_t rp = rp_level;
        if (both_lines)
            sim_ucpd_set_cc(rp, rp);
        else if (orientation == 2)
            sim_ucpd_set_cc(0, rp);
        else
            sim_ucpd_set_cc(rp, 0);
        {
            std::lock_guard<std::mutex> lk(m);
            status.profile = p;
            status.revision_major = revision_major;
            status.rp_level = rp;
        }
        set_power(true, 5000, rp_current_ma(rp));
        if (is_pd(p)) {
            Timed t{};
            t.step = Step::SendCaps;
            schedule(kFirstCapsMs, t);
        }
        save_state();
    }

    // profile and the cable settings are kept, so the saved line says "off" but still names them.
    void unplug() {
        Op op(this);
        restart_protocol();
        rp_level = 0;
        sim_ucpd_set_cc(0, 0);
        {
            std::lock_guard<std::mutex> lk(m);
            status.rp_level = 0;
        }
        set_power(false, 0, 0);
        save_state();
    }
};

Source& source() {
    static Source& s = *new Source;
    return s;
}

} // namespace

// False as well in the VBUS gap of a hard reset, although the cable is plugged then.
bool sim_usb_source_vbus_present(void) {
    Source& s = source();
    std::lock_guard<std::mutex> lk(s.m);
    return s.plugged && s.vbus_mv > 0;
}

uint32_t sim_usb_source_vbus_mv(void) {
    Source& s = source();
    std::lock_guard<std::mutex> lk(s.m);
    return s.plugged ? s.vbus_mv : 0;
}

uint32_t sim_usb_source_current_limit_ma(void) {
    Source& s = source();
    std::lock_guard<std::mutex> lk(s.m);
    return s.plugged ? s.limit_ma : 0;
}

// Called on later changes only, not for the present state. Adding the same pair twice makes it
// called twice.
void sim_usb_source_add_listener(SimUsbSourceListener l, void* ctx) {
    if (!l)
        return;
    Source& s = source();
    std::lock_guard<std::mutex> lk(s.m);
    s.listeners.push_back({l, ctx});
}

const char* sim_usb_source_profile_name(SimUsbSourceProfile profile) {
    // Listed in the order of the profile values; these names are also what the state file holds.
    static const char* const names[SimUsbSourceProfileCount] = {
        "5v", "5v9v", "pps", "typec1.5", "typec3"};
    return (unsigned)profile < SimUsbSourceProfileCount ? names[profile] : "?";
}

bool sim_usb_source_profile_from_name(const char* name, SimUsbSourceProfile* profile) {
    if (!name)
        return false;
    for (int i = 0; i < SimUsbSourceProfileCount; i++) {
        if (strcmp(name, sim_usb_source_profile_name((SimUsbSourceProfile)i)) == 0) {
            *profile = (SimUsbSourceProfile)i;
            return true;
        }
    }
    return false;
}

void sim_usb_source_plug(SimUsbSourceProfile profile) {
    if ((unsigned)profile >= SimUsbSourceProfileCount)
        return;
    source().plug(profile);
}

void sim_usb_source_unplug(void) {
    source().unplug();
}

void sim_usb_source_set_answer(SimUsbSourceAnswer answer) {
    Source& s = source();
    std::lock_guard<std::recursive_mutex> p(s.proto);
    s.answer = answer;
    s.save_state();
}

void sim_usb_source_set_revision(uint8_t major) {
    Source& s = source();
    std::lock_guard<std::recursive_mutex> p(s.proto);
    // Takes hold later: rev_field follows at the next plug, unplug or hard reset, the offered
    // objects at the next plug.
    s.revision_major = major >= 3 ? 3 : 2;
    s.save_state();
}

void sim_usb_source_set_orientation(uint8_t line, bool both) {
    Source& s = source();
    std::lock_guard<std::recursive_mutex> p(s.proto);
    // Like the both flag, it reaches the CC lines only at the next plug().
    s.orientation = line == 2 ? 2 : 1;
    s.both_lines = both;
    s.save_state();
}

void sim_usb_source_hard_reset(void) {
    Source& s = source();
    Source::Op op(&s);
    if (!is_pd(s.profile) || !s.plugged_now())
        return;
    s.add_log(false, true, nullptr);
    sim_ucpd_far_end_hard_reset();
    s.begin_hard_reset();
}

// True only when the sink acknowledged the message. The call blocks meanwhile: three attempts of
// 300 ms can take about 900 ms of real time.
bool sim_usb_source_send_control(uint8_t type) {
    Source& s = source();
    Source::Op op(&s);
    if (!is_pd(s.profile) || !s.plugged_now())
        return false;
    return s.transmit(type, 0, nullptr);
}

// Counts transmissions the far end hears, not messages: 1 spoils the first attempt and leaves the
// repeat intact, 3 covers all attempts of one message.
void sim_usb_source_corrupt_next(uint32_t count) {
    Source& s = source();
    std::lock_guard<std::recursive_mutex> p(s.proto);
    s.corrupt = count;
}

void sim_usb_source_get_status(SimUsbSourceStatus* status) {
    Source& s = source();
    std::lock_guard<std::mutex> lk(s.m);
    *status = s.status;
    // These three live outside the stored status and are filled in here, under the same lock, so
    // they belong to one moment.
    status->plugged = s.plugged;
    status->vbus_mv = s.plugged ? s.vbus_mv : 0;
    status->current_limit_ma = s.plugged ? s.limit_ma : 0;
}

// Copies from the oldest entry on; when max is smaller than the log, the newest entries are the
// ones left out.
size_t sim_usb_source_log(SimUsbSourceLogEntry* entries, size_t max) {
    Source& s = source();
    std::lock_guard<std::mutex> lk(s.m);
    size_t n = 0;
    for (const auto& e : s.log) {
        if (n >= max)
            break;
        entries[n++] = e;
    }
    return n;
}

void sim_usb_source_log_clear(void) {
    Source& s = source();
    std::lock_guard<std::mutex> lk(s.m);
    s.log.clear();
}

bool sim_usb_source_start(const char* data_dir, char* error, size_t error_size) {
    Source& s = source();
    const std::string path = std::string(data_dir ? data_dir : ".") + "/usb_source.txt";
    FILE* f = fopen(path.c_str(), "r");
    char plugged[8] = "", profile_name[16] = "", cc[8] = "", answer[8] = "";
    unsigned revision = 3;
    bool parsed = true;
    if (f) {
        // The widths 7 and 15 leave room for the terminating zero in the 8 and 16 byte buffers;
        // fewer than five fields read makes the file invalid.
        parsed = fscanf(
                     f,
                     "%7s %15s revision %u cc %7s answer %7s",
                     plugged,
                     profile_name,
                     &revision,
                     cc,
                     answer
                 ) == 5;
        // A missing file is no error: the defaults stay and no cable is plugged. Other failures to
        // open it are reported.
        fclose(f);
    } else if (errno != ENOENT) {
        snprintf(error, error_size, "%s: %s", path.c_str(), strerror(errno));
        return false;
    }
    SimUsbSourceProfile profile = SimUsbSourceProfile5v9v;
    if (f && (!parsed || !sim_usb_source_profile_from_name(profile_name, &profile))) {
        snprintf(error, error_size, "%s: not a cable state", path.c_str());
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> p(s.proto);
        if (f) {
            s.revision_major = revision >= 3 ? 3 : 2;
            s.both_lines = strcmp(cc, "both") == 0;
            s.orientation = strcmp(cc, "2") == 0 ? 2 : 1;
            s.answer = strcmp(answer, "reject") == 0 ? SimUsbSourceAnswerReject
                       : strcmp(answer, "wait") == 0 ? SimUsbSourceAnswerWait
                                                     : SimUsbSourceAnswerAccept;
            s.profile = profile;
        }
        // Until this is set save_state() does nothing, so settings changed before the start are
        // not written at that time.
        s.state_path = path;
    }
    // Comes after the settings are stored, since plug() reads the revision and the orientation
    // from them.
    if (f && strcmp(plugged, "on") == 0)
        s.plug(profile);
    return true;
}

// Steps planned for a later tick do not count as work, so this can answer true in the middle of a
// hard reset's VBUS gap. False means max_real_ms ran out first.
bool sim_usb_source_wait_idle(uint32_t max_real_ms) {
    Source& s = source();
    std::unique_lock<std::mutex> lk(s.m);
    return s.idle_cv.wait_for(lk, std::chrono::milliseconds(max_real_ms), [&s] {
        return !s.busy && s.active_ops == 0 && s.inbox.empty() && !s.due_locked();
    });
}
