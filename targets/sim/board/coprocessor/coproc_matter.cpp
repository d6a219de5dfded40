/* The Matter persona. Frames arrive on the simulator's thread, control rows on theirs. */

#include "coproc_matter.h"

#include "coproc_sim.h"

#include <cctype>
#include <cstdio>
#include <mutex>

namespace {

// Frames on this channel carry a kind, an index (0 is the one switch) and a value; the enum below
// gives the kinds.
constexpr uint8_t kChannelMatter = 7;
constexpr size_t kFramesKept = 64;
enum : uint8_t { Update = 0, Request = 1, Reset = 2 };

struct Persona {
    std::mutex mutex;
    uint32_t seen_resets = 0;
    bool commissioned = false;
    bool on = false;
    // When off, a Request still moves the switch but gets no Update back.
    bool echo = false;
    std::vector<std::string> frames; /* the device's, oldest first */
};

// Allocated once and not deleted, so a frame that arrives while the process exits still finds a
// live mutex and list.
Persona& matter = *new Persona;

std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

// Call with the mutex held, before reading or changing the switch: a change made first would be
// undone by the next look at the reset count. Several resets between two looks act as one, and
// commissioned is left alone.
void follow_resets_locked() {
    const uint32_t resets = coproc_sim_status().resets;
    if (resets == matter.seen_resets)
        return;
    matter.seen_resets = resets;
    matter.on = false;
}

// Logs the frame whatever its size, then acts on 3-byte ones. For example 01 00 01 is kept as
// "010001", turns the switch on and, with echo on, is answered with 00 00 01. The answer is built
// under the lock and sent after it is released.
void on_frame(void*, const uint8_t* data, size_t size) {
    uint8_t answer[3];
    bool send = false;
    {
        std::lock_guard<std::mutex> guard(matter.mutex);
        follow_resets_locked();
        if (matter.frames.size() == kFramesKept)
            matter.frames.erase(matter.frames.begin());
        matter.frames.push_back(hex(data, size));
        if (size != 3)
            return;
        if (data[0] == Request && data[1] == 0) {
            matter.on = data[2] != 0;
            if (matter.echo) {
                answer[0] = Update;
                answer[1] = 0;
                answer[2] = matter.on ? 1 : 0;
                send = true;
            }
        } else if (data[0] == Reset) {
            matter.commissioned = false;
            matter.on = false;
        }
    }
    if (send)
        coproc_sim_channel_send(kChannelMatter, answer, sizeof(answer));
}

ControlReply reply(bool ok, const std::string& text) {
    ControlReply r;
    r.ok = ok;
    r.text = text;
    return r;
}

const char* const kUsage =
    "usage: matter [commission|decommission|switch on|off|echo on|off|inject <hex>]";

} // namespace

void coproc_matter_start(void) {
    {
        std::lock_guard<std::mutex> guard(matter.mutex);
        // Resets counted before the start are taken as seen, so the first frame does not act on
        // them.
        matter.seen_resets = coproc_sim_status().resets;
    }
    coproc_sim_set_channel_handler(kChannelMatter, on_frame, nullptr);
}

// Queries and plain state changes return from inside the lock. "switch" and "inject" fill `send`
// there, and the frame goes out after the lock is released.
ControlReply coproc_matter_control(const std::vector<std::string>& a) {
    std::vector<uint8_t> send;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(matter.mutex);
        follow_resets_locked();
        if (a.empty()) {
            text = std::string("commissioned ") + (matter.commissioned ? "yes" : "no") + " switch " +
                   (matter.on ? "on" : "off") + " echo " + (matter.echo ? "on" : "off") + " frames";
            for (const std::string& f : matter.frames)
                text += " " + f;
            return reply(true, text);
        }
        if (a.size() == 1 && (a[0] == "commission" || a[0] == "decommission")) {
            matter.commissioned = a[0] == "commission";
            if (!matter.commissioned)
                matter.on = false;
            return reply(true, matter.commissioned ? "commissioned" : "decommissioned");
        }
        if (a.size() == 2 && a[0] == "echo" && (a[1] == "on" || a[1] == "off")) {
            matter.echo = a[1] == "on";
            return reply(true, "echo " + a[1]);
        }
        if (a.size() == 2 && a[0] == "switch" && (a[1] == "on" || a[1] == "off")) {
            if (!matter.commissioned)
                return reply(false, "not commissioned");
            matter.on = a[1] == "on";
            send = {Update, 0, (uint8_t)(matter.on ? 1 : 0)};
            text = "switch " + a[1];
        } else if (a.size() == 2 && a[0] == "inject") {
            const std::string& h = a[1];
            // Two digits make a byte, so the limit is 1019 bytes or 2038 digits.
            if (h.empty() || h.size() % 2 != 0 || h.size() > 2 * 1019)
                return reply(false, "bad hex: " + h);
            for (size_t i = 0; i < h.size(); i += 2) {
                unsigned v;
                // Both characters are tested because sscanf alone would also take a blank, a sign
                // or a single digit, as in "+1" or "1g". The even length keeps h[i + 1] inside the
                // string.
                if (!isxdigit((unsigned char)h[i]) || !isxdigit((unsigned char)h[i + 1]) ||
                    sscanf(h.c_str() + i, "%2x", &v) != 1)
                    return reply(false, "bad hex: " + h);
                send.push_back((uint8_t)v);
            }
            text = "sent " + std::to_string(send.size()) + " bytes";
        } else {
            return reply(false, kUsage);
        }
    }
    if (!coproc_sim_channel_send(kChannelMatter, send.data(), send.size()))
        return reply(false, "link not running");
    return reply(true, text);
}
