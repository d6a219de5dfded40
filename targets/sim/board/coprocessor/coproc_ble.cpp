/* The BLE radio. Frames arrive on the simulator's thread, control rows on theirs: one mutex, and
 * frames to the device leave after it is released. */

#include "coproc_ble.h"

#include "coproc_sim.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace {

constexpr uint8_t kChannelBle = 5;
// Type, command, service, a zero byte, then the length of the data in four bytes.
constexpr size_t kHeader = 8;
constexpr size_t kServices = 4;

enum : uint8_t { Request = 0, Response = 1, Notification = 2 };
enum : uint8_t { Enable = 0, Disable = 1, GetStatus = 2, ServiceInit = 3, ServiceRead = 4, ServiceWrite = 5, ServiceNotify = 6 };
// The order matters: a ServiceInit compares states with <=, and kStateNames is indexed by these
// values.
enum : uint8_t { StateReset = 0, StateInitialization = 1, StateReady = 2, StateAdvertising = 3, StateConnected = 4 };

const char* const kStateNames[] = {"reset", "initialization", "ready", "advertising", "connected", "error"};

using Key = std::pair<unsigned, unsigned>;

// Everything the radio knows, guarded by its mutex. A co-processor reset clears the state,
// services, values, subscriptions and notifications; the silent switch and the counters carry on
// across it.
struct Radio {
    std::mutex mutex;
    uint32_t seen_resets = 0;
    uint8_t state = StateReset;
    unsigned inited = 0; /* one bit per service */
    // The latest value of each characteristic, keyed by service and index, whether the device or
    // the central wrote it.
    std::map<Key, std::vector<uint8_t>> gatt;
    std::set<Key> subscribed;
    std::vector<std::string> notifications;
    bool silent = false;
    uint32_t frames = 0, dropped = 0, inits = 0;
};

// Allocated and never freed, so no destructor runs at exit while the simulator's thread may still
// deliver a frame.
Radio& radio = *new Radio;

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof(b), "%02x", v);
        out += b;
    }
    return out;
}

// Reads two digits per byte, so "0aff" gives 0A FF. An odd length fails and an empty text gives no
// bytes; a caller that needs some checks for itself.
bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v;
        // sscanf alone would accept a space or a sign as the first of the two characters, so both
        // are checked as digits beforehand.
        if (!isxdigit((unsigned char)text[i]) || !isxdigit((unsigned char)text[i + 1]) ||
            sscanf(text.c_str() + i, "%2x", &v) != 1)
            return false;
        out->push_back((uint8_t)v);
    }
    return true;
}

// Resets are noticed by comparing counts, not by a callback, so whoever takes the mutex to use the
// radio calls this first. Several resets since the last look have the effect of one. The caller
// holds the mutex.
void follow_resets_locked() {
    const uint32_t resets = coproc_sim_status().resets;
    if (resets == radio.seen_resets)
        return;
    radio.seen_resets = resets;
    radio.state = StateReset;
    radio.inited = 0;
    radio.gatt.clear();
    radio.subscribed.clear();
    radio.notifications.clear();
}

// Builds one frame. The answer to GetStatus in the ready state is 01 02 00 00, the length 01 00 00
// 00, then 02.
std::vector<uint8_t> frame(uint8_t type, uint8_t command, uint8_t service, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f(kHeader + data.size(), 0);
    f[0] = type;
    f[1] = command;
    f[2] = service;
    const uint32_t n = (uint32_t)data.size();
    memcpy(&f[4], &n, 4);
    for (size_t i = 0; i < data.size(); i++)
        f[kHeader + i] = data[i];
    return f;
}

/* The records of a ServiceInit or a notification: (index, size, value)...; false when they do not
 * add up. */
bool store_records_locked(unsigned service, const uint8_t* p, size_t n, size_t count, bool notify) {
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
        // The first test makes sure that the size byte can be read before the second one uses it.
        if (at + 2 > n || at + 2 + p[at + 1] > n)
            return false;
        const Key key{service, p[at]};
        std::vector<uint8_t> value(p + at + 2, p + at + 2 + p[at + 1]);
        // Only a connected central that has subscribed sees the notification. This comes before
        // the store below, which moves the value away.
        if (notify && radio.state == StateConnected && radio.subscribed.count(key))
            radio.notifications.push_back(std::to_string(service) + "." + std::to_string(key.second) + " " + hex(value));
        radio.gatt[key] = std::move(value);
        at += 2 + p[at + 1];
    }
    // Bytes left after the last record make the whole body invalid. Two records 00 01 AA and 03 00
    // move at from 0 to 3 to 5, which must equal n.
    return at == n;
}

void on_frame(void*, const uint8_t* data, size_t size) {
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        follow_resets_locked();
        radio.frames++;
        uint32_t n = 0;
        if (size >= kHeader)
            memcpy(&n, data + 4, 4);
        // The size is tested before the subtraction, which would wrap around for a frame shorter
        // than the header. A silent radio counts the frame as dropped and gives no answer.
        if (radio.silent || size < kHeader || n != size - kHeader) {
            radio.dropped++;
            return;
        }
        const uint8_t type = data[0], command = data[1], service = data[2];
        const uint8_t* body = data + kHeader;
        if (type == Request && command == GetStatus) {
            reply = frame(Response, GetStatus, 0, {radio.state});
        } else if (type == Request && command == Enable) {
            // An Enable while a central is connected keeps the connection; from any other state
            // the radio starts to advertise.
            if (radio.state != StateConnected)
                radio.state = StateAdvertising;
            reply = frame(Response, Enable, 0, {});
        } else if (type == Request && command == Disable) {
            // With all four services initialized the mask is 15 and the radio falls back to ready,
            // otherwise to reset.
            radio.state = radio.inited == (1u << kServices) - 1 ? StateReady : StateReset;
            reply = frame(Response, Disable, 0, {});
        } else if (type == Request && command == ServiceInit && service < kServices && n >= 1 &&
                   store_records_locked(service, body + 1, n - 1, body[0], false)) {
            // The condition above has already stored the records; body[0] gave their count, which
            // is why n had to be at least 1. Initializing a service again keeps its bit but still
            // counts in inits.
            radio.inited |= 1u << service;
            radio.inits++;
            // Services 0 to 3 in turn make the mask 1, 3, 7 and 15: the first moves reset to
            // initialization and the last gives ready. A repeated init while advertising or
            // connected leaves the state alone.
            if (radio.inited == (1u << kServices) - 1 && radio.state <= StateInitialization)
                radio.state = StateReady;
            else if (radio.state == StateReset)
                radio.state = StateInitialization;
            reply = frame(Response, ServiceInit, service, {});
        } else if (type == Notification && command == ServiceNotify && service < kServices &&
                   store_records_locked(service, body, n, 1, true)) {
            /* Stored; subscribers saw it. */
        } else {
            // Any other frame, a Response included, gets no answer and shows only in this counter.
            radio.dropped++;
        }
    }
    // A built frame has at least its header, so an empty reply means that there is nothing to
    // answer, as after a notification.
    if (!reply.empty())
        coproc_sim_channel_send(kChannelBle, reply.data(), reply.size());
}

ControlReply reply(bool ok, const std::string& text) {
    ControlReply r;
    r.ok = ok;
    r.text = text;
    return r;
}

// Takes one digit each: service 0 to 3 and characteristic 0 to 9.
bool parse_key(const std::string& s, const std::string& c, Key* key) {
    if (s.size() != 1 || c.size() != 1 || s[0] < '0' || s[0] > '3' || c[0] < '0' || c[0] > '9')
        return false;
    *key = Key{(unsigned)(s[0] - '0'), (unsigned)(c[0] - '0')};
    return true;
}

const char* const kUsage = "usage: ble [central connect|disconnect|read <service> <char>|write <service> <char> <hex>|"
                           "subscribe <service> <char>|notifications|silent [on|off]|inject <hex>]";

} // namespace

void coproc_ble_start(void) {
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        // Starts from the current count, so resets from before this call are not taken for new
        // ones.
        radio.seen_resets = coproc_sim_status().resets;
    }
    coproc_sim_set_channel_handler(kChannelBle, on_frame, nullptr);
}

// Rows that only read or change the radio return from inside the lock. "inject" and "central
// write" instead prepare send and r and fall through to the send at the end, where a link that
// does not run replaces the prepared answer.
ControlReply coproc_ble_control(const std::vector<std::string>& a) {
    std::vector<uint8_t> send;
    ControlReply r;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        follow_resets_locked();
        if (a.empty()) {
            std::string text = std::string("state ") + kStateNames[radio.state] + " services " +
                               std::to_string(__builtin_popcount(radio.inited)) + " frames " +
                               std::to_string(radio.frames) + " dropped " + std::to_string(radio.dropped) +
                               " inits " + std::to_string(radio.inits);
            for (const auto& [key, value] : radio.gatt)
                text += " " + std::to_string(key.first) + "." + std::to_string(key.second) + "=" + hex(value);
            return reply(true, text);
        }
        if (a[0] == "silent" && a.size() <= 2) {
            if (a.size() == 2 && a[1] != "on" && a[1] != "off")
                return reply(false, kUsage);
            radio.silent = a.size() == 1 || a[1] == "on";
            return reply(true, radio.silent ? "silent" : "answering");
        }
        if (a[0] == "inject" && a.size() == 2) {
            // The bytes go out as given, without a header being added, so a row can send the
            // device a malformed frame.
            if (!parse_hex(a[1], &send) || send.empty())
                return reply(false, "bad hex: " + a[1]);
            r = reply(true, "sent " + std::to_string(send.size()) + " bytes");
        } else if (a[0] == "central" && a.size() >= 2) {
            const std::string& what = a[1];
            Key key;
            if (what == "connect" && a.size() == 2) {
                if (radio.state != StateAdvertising)
                    return reply(false, std::string("not advertising: ") + kStateNames[radio.state]);
                radio.state = StateConnected;
                return reply(true, "connected");
            }
            if (what == "disconnect" && a.size() == 2) {
                if (radio.state != StateConnected)
                    return reply(false, "no central");
                // The central's subscriptions end with its connection; stored values and recorded
                // notifications stay.
                radio.state = StateAdvertising;
                radio.subscribed.clear();
                return reply(true, "advertising");
            }
            if (what == "notifications" && a.size() == 2) {
                std::string text = std::to_string(radio.notifications.size());
                for (const std::string& n : radio.notifications)
                    text += "; " + n;
                return reply(true, text);
            }
            if ((what == "read" || what == "subscribe") && a.size() == 4) {
                if (!parse_key(a[2], a[3], &key))
                    return reply(false, kUsage);
                if (radio.state != StateConnected)
                    return reply(false, "no central");
                auto it = radio.gatt.find(key);
                if (it == radio.gatt.end())
                    return reply(false, "no such characteristic");
                if (what == "read")
                    return reply(true, hex(it->second));
                radio.subscribed.insert(key);
                return reply(true, "subscribed");
            }
            if (what == "write" && a.size() == 5) {
                std::vector<uint8_t> value;
                // The limit also keeps the length within the record's single size byte.
                if (!parse_key(a[2], a[3], &key) || !parse_hex(a[4], &value) || value.size() > 60)
                    return reply(false, kUsage);
                if (radio.state != StateConnected)
                    return reply(false, "no central");
                if (!radio.gatt.count(key))
                    return reply(false, "no such characteristic");
                radio.gatt[key] = value;
                // Uses the same record form as the device's own: index, size, value. "central
                // write 1 2 0aff" sends 00 05 01 00, the length 04 00 00 00, then 02 02 0A FF.
                std::vector<uint8_t> record = {(uint8_t)key.second, (uint8_t)value.size()};
                record.insert(record.end(), value.begin(), value.end());
                send = frame(Request, ServiceWrite, (uint8_t)key.first, record);
                r = reply(true, "written");
            } else {
                return reply(false, kUsage);
            }
        } else {
            return reply(false, kUsage);
        }
    }
    if (!coproc_sim_channel_send(kChannelBle, send.data(), send.size()))
        return reply(false, "link not running");
    return r;
}
