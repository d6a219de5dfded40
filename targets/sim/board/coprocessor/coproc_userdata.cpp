/*
 * Serves a 20480-byte storage area over one channel and keeps it in a file that is loaded afresh
 * for each access. The channel handler decodes a fixed-size request, applies the configured fault,
 * and answers with records of the same layout; a read is streamed from a thread of its own. The
 * control command shares the handler's state under one mutex, and a fault it sets stays in force
 * until another replaces it. coproc_userdata_start must come first, since it sets the file path
 * both sides use.
 */
#include "coproc_userdata.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "coproc_sim.h"
#include "crc32/crc32_calc.h"

namespace {

constexpr uint8_t kChannel = 6;
constexpr size_t kArea = 20480;
constexpr size_t kPiece = 512;
// 12 header bytes (command, address and size, four each) plus one piece of 512 make 524.
constexpr size_t kRecord = 524;

// The first five values index kCmdNames, so both must keep the same order.
enum Cmd : uint32_t {
    CmdRead = 0,
    CmdWrite = 1,
    CmdNwpInit = 2,
    CmdNwpDeinit = 3,
    CmdWipe = 4,
    CmdAsk = 5,
    CmdNack = 6,
};

// Nack and Silent strike just the command in fault_cmd; Short, Extra and Malformed change how a
// Read is sent, whatever fault_cmd holds.
enum class Fault : uint8_t { None, Nack, Silent, Short, Extra, Malformed };

struct UserData {
    std::mutex mutex;
    std::string path;
    Fault fault = Fault::None;
    uint32_t fault_cmd = 0;
    // For Short the total number of bytes to send, for Extra the number added past the end of the
    // area.
    size_t fault_bytes = 0;
    uint32_t requests = 0;
    uint32_t writes = 0;
    std::string last = "-";
};

UserData& ud() {
    // Not deleted at exit, so a message handled while statics are being destroyed still finds the
    // mutex.
    static UserData* u = new UserData();
    return *u;
}

const char* const kCmdNames[] = {"Read", "Write", "NwpInit", "NwpDeinit", "UserDataWipe"};

bool cmd_from_name(const std::string& name, uint32_t* cmd) {
    for (uint32_t i = 0; i < 5; i++) {
        if (strcasecmp(name.c_str(), kCmdNames[i]) == 0) {
            *cmd = i;
            return true;
        }
    }
    return false;
}

// A linear congruential generator: the same seed gives the same bytes. Bits 16 to 23 are taken
// because the lowest bits of such a generator repeat after short periods.
std::vector<uint8_t> pattern(uint32_t seed) {
    std::vector<uint8_t> area(kArea);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < kArea; i++) {
        x = x * 1103515245u + 12345u;
        area[i] = (uint8_t)(x >> 16);
    }
    return area;
}

// Call with the mutex held. A missing file or one of another length reads as pattern(0), so
// callers can index all of kArea.
std::vector<uint8_t> load_locked() {
    UserData& u = ud();
    std::ifstream f(u.path, std::ios::binary);
    std::vector<uint8_t> area((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (area.size() != kArea)
        area = pattern(0);
    return area;
}

void store_locked(const std::vector<uint8_t>& area) {
    UserData& u = ud();
    std::string tmp = u.path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write((const char*)area.data(), (std::streamsize)area.size());
        if (!f)
            return;
    }
    // The block above has closed the stream, so its buffer is flushed before the new file takes
    // the old one's name. A reader sees the old area or the new one, not a mixture.
    rename(tmp.c_str(), u.path.c_str());
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Bytes 4 to 7 stay zero. The payload is copied just when it fits the record: a size of 4096 in
// 524 bytes copies nothing, which also keeps memcpy from reading past a 512-byte piece.
void send_record(uint32_t cmd, uint32_t size, const uint8_t* data, size_t record_size = kRecord,
                 bool paced = false) {
    std::vector<uint8_t> r(record_size, 0);
    if (record_size >= 12) {
        put32(&r[0], cmd);
        put32(&r[8], size);
        if (data && record_size >= 12 + size)
            memcpy(&r[12], data, size);
    }
    /* Off the simulator's thread a long read keeps the link's outbox short. */
    for (int i = 0; paced && i < 200 && coproc_sim_outbox_frames() > 8; i++)
        coproc_sim_wait_sent(50);
    // After 200 waits the record goes out even with a long outbox, so a stalled link cannot hold
    // the sending thread for ever.
    coproc_sim_channel_send(kChannel, r.data(), r.size());
}

// Works on its own copy of the area and needs no lock. Short with 700 bytes gives two records,
// with sizes 512 and 188.
void send_area(const std::vector<uint8_t>& area, size_t bytes, bool malformed) {
    for (size_t at = 0; at < bytes; at += kPiece) {
        size_t n = bytes - at < kPiece ? bytes - at : kPiece;
        // Whatever the copy below leaves uncovered, a short tail or bytes past the area, stays
        // 0x5A.
        std::vector<uint8_t> piece(kPiece, 0x5A);
        // With Extra and 100 bytes, the 41st piece starts at 20480; without this test kArea - at
        // would reach zero or wrap and the index would lie outside the area.
        if (at < kArea)
            memcpy(piece.data(), &area[at], std::min(n, kArea - at));
        // True for every fourth piece, so a full read of 40 pieces carries 30 bad records, and the
        // good piece still follows each group.
        if (malformed && at % (4 * kPiece) == 0) {
            send_record(CmdRead, (uint32_t)kPiece, piece.data(), 100, true); /* wrong size */
            send_record(42, (uint32_t)kPiece, piece.data(), kRecord, true);  /* unknown command */
            send_record(CmdRead, 4096, piece.data(), kRecord, true);         /* oversized */
        }
        send_record(CmdRead, (uint32_t)n, piece.data(), kRecord, true);
    }
}

void on_message(void*, const uint8_t* data, size_t size) {
    UserData& u = ud();
    std::unique_lock<std::mutex> lock(u.mutex);
    if (size != kRecord) {
        u.last = "bad-size";
        lock.unlock();
        send_record(CmdNack, 0, nullptr);
        return;
    }
    uint32_t cmd = get32(data);
    uint32_t address = get32(data + 4);
    uint32_t data_size = get32(data + 8);
    u.requests++;
    u.last = cmd < 5 ? kCmdNames[cmd] : "unknown";
    Fault fault = u.fault;
    bool hit = fault != Fault::None && (fault == Fault::Short || fault == Fault::Extra ||
                                         fault == Fault::Malformed || u.fault_cmd == cmd);
    // The request is already counted and named by now, so the status line shows it although no
    // answer goes out.
    if (hit && fault == Fault::Silent)
        return;
    if (hit && fault == Fault::Nack) {
        lock.unlock();
        send_record(CmdNack, 0, nullptr);
        return;
    }
    switch (cmd) {
    case CmdRead: {
        // The copy is made under the lock, so a Write arriving during the transfer cannot change
        // the pieces still to come.
        std::vector<uint8_t> area = load_locked();
        size_t bytes = kArea;
        if (fault == Fault::Short)
            bytes = std::min(u.fault_bytes, kArea);
        else if (fault == Fault::Extra)
            bytes = kArea + u.fault_bytes;
        bool malformed = fault == Fault::Malformed;
        lock.unlock();
        // Sent before the thread starts, so the Ask precedes the first Read record.
        send_record(CmdAsk, 0, nullptr);
        /* The pieces go out from a thread of their own: the simulator's thread moves them. */
        std::thread([area, bytes, malformed] { send_area(area, bytes, malformed); }).detach();
        return;
    }
    case CmdWrite: {
        // The last address accepted is 19968. Nothing is added to the address in the comparison,
        // so a huge one cannot wrap into range.
        if (data_size != kPiece || address % kPiece != 0 || address > kArea - kPiece) {
            lock.unlock();
            send_record(CmdNack, 0, nullptr);
            return;
        }
        // The whole area is loaded, patched and stored under one lock, so a fill from the control
        // command cannot be lost in between.
        std::vector<uint8_t> area = load_locked();
        memcpy(&area[address], data + 12, kPiece);
        store_locked(area);
        u.writes++;
        break;
    }
    case CmdWipe:
        store_locked(std::vector<uint8_t>(kArea, 0xFF));
        break;
    case CmdNwpInit:
    case CmdNwpDeinit:
        break;
    default:
        lock.unlock();
        send_record(CmdNack, 0, nullptr);
        return;
    }
    lock.unlock();
    send_record(CmdAsk, 0, nullptr);
}

uint32_t crc32_of(const std::vector<uint8_t>& data) {
    return crc32_calc_buffer(0, data.data(), data.size());
}

const char* fault_name(Fault f) {
    switch (f) {
    case Fault::Nack:
        return "nack";
    case Fault::Silent:
        return "silent";
    case Fault::Short:
        return "short";
    case Fault::Extra:
        return "extra";
    case Fault::Malformed:
        return "malformed";
    default:
        return "none";
    }
}

} // namespace

void coproc_userdata_start(const std::string& data_dir) {
    UserData& u = ud();
    {
        // The path is set before the handler is installed, and a file left by an earlier run is
        // kept.
        std::lock_guard<std::mutex> lock(u.mutex);
        mkdir((data_dir + "/coproc").c_str(), 0755);
        u.path = data_dir + "/coproc/user_data.bin";
        struct stat st;
        if (stat(u.path.c_str(), &st) != 0)
            store_locked(pattern(0));
    }
    coproc_sim_set_channel_handler(kChannel, on_message, nullptr);
}

ControlReply coproc_userdata_control(const std::vector<std::string>& args) {
    ControlReply reply;
    UserData& u = ud();
    std::lock_guard<std::mutex> lock(u.mutex);
    const size_t n = args.size();
    auto number = [](const std::string& s, size_t* v) {
        char* end = nullptr;
        unsigned long x = strtoul(s.c_str(), &end, 10);
        // strtoul turns "-5" into a huge value, which the limit refuses; *end catches trailing
        // characters.
        if (s.empty() || *end || x > 1000000)
            return false;
        *v = x;
        return true;
    };
    if (n == 1) {
        std::vector<uint8_t> area = load_locked();
        bool erased = true;
        for (uint8_t b : area)
            erased = erased && b == 0xFF;
        char text[160];
        snprintf(text, sizeof(text), "crc32 %08x erased %s requests %u writes %u last %s fault %s",
                 crc32_of(area), erased ? "yes" : "no", u.requests, u.writes, u.last.c_str(),
                 fault_name(u.fault));
        reply.text = text;
        return reply;
    }
    size_t value = 0;
    if (n == 3 && args[1] == "fill" && number(args[2], &value)) {
        // The added 1 keeps "fill 0" apart from pattern(0), the content of a fresh area.
        store_locked(pattern((uint32_t)value + 1));
        reply.text = "fill " + args[2];
        return reply;
    }
    // Each branch changes u after its arguments have parsed, so a bad command leaves the previous
    // fault in force.
    if (n >= 3 && args[1] == "fault") {
        uint32_t cmd = 0;
        if (n == 3 && args[2] == "none") {
            u.fault = Fault::None;
        } else if (n == 3 && args[2] == "malformed") {
            u.fault = Fault::Malformed;
        } else if (n == 4 && (args[2] == "nack" || args[2] == "silent") && cmd_from_name(args[3], &cmd)) {
            u.fault = args[2] == "nack" ? Fault::Nack : Fault::Silent;
            u.fault_cmd = cmd;
        } else if (n == 4 && (args[2] == "short" || args[2] == "extra") && number(args[3], &value)) {
            u.fault = args[2] == "short" ? Fault::Short : Fault::Extra;
            u.fault_bytes = value;
        } else {
            reply.ok = false;
        }
        if (reply.ok) {
            reply.text = std::string("fault ") + fault_name(u.fault);
            return reply;
        }
    }
    reply.ok = false;
    reply.text = "usage: coproc userdata [fill <seed>|fault none|nack <cmd>|silent <cmd>|"
                 "short <bytes>|extra <bytes>|malformed]";
    return reply;
}
