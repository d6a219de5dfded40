/* The slirp backend's own servers: DNS from a name table and SNTP from the LAN's clock. */

#include "wifi_lan.h"

#include <freertos_host.h>

#include <cctype>
#include <cstring>
#include <array>
#include <map>
#include <mutex>

#include <time.h>

namespace {

const uint8_t kGateway[4] = {10, 0, 2, 2};
constexpr uint64_t kNtpEpochOffset = 2208988800ULL; /* 1900 to 1970, seconds */

// The mutex covers the name table and the clock settings together, as they can be changed while
// requests are being answered. `epoch_ms` and `tick_at_set` mean something only while `fixed_time`
// is true.
struct Answers {
    std::mutex mutex;
    std::map<std::string, std::array<uint8_t, 4>> hosts;
    bool fixed_time = false;
    uint64_t epoch_ms = 0;
    uint64_t tick_at_set = 0;
};

Answers& answers = *new Answers;

std::string lower(std::string s) {
    for (char& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// Matches "test" itself and names with something before ".test", so "a.test" passes while "mytest"
// and a bare ".test" do not.
bool ends_with_test(const std::string& name) {
    return name == "test" || (name.size() > 5 && name.compare(name.size() - 5, 5, ".test") == 0);
}

uint64_t now_ms() {
    std::lock_guard<std::mutex> guard(answers.mutex);
    if (answers.fixed_time)
        return answers.epoch_ms + (host_time_tick64() - answers.tick_at_set);
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000ULL + (uint64_t)ts.tv_nsec / 1000000ULL;
}

// Writes whole seconds since 1900 and then a binary fraction, both big-endian. For ms = 500 the
// seconds are 2208988800 and the fraction is half of 2^32, 0x80000000. The seconds are cut to 32
// bits, as the NTP format wraps.
void put_ntp(uint8_t* out, uint64_t ms) {
    const uint32_t seconds = (uint32_t)(ms / 1000 + kNtpEpochOffset);
    const uint32_t fraction = (uint32_t)(((ms % 1000) << 32) / 1000);
    for (int i = 0; i < 4; i++) {
        out[i] = (uint8_t)(seconds >> (24 - 8 * i));
        out[4 + i] = (uint8_t)(fraction >> (24 - 8 * i));
    }
}

} // namespace

std::vector<uint8_t> sim_wifi_lan_dns_answer(const uint8_t* q, size_t size) {
    /* One question, a query (QR 0, opcode 0). */
    if (size < 12 || size > 512 || (q[2] & 0xF8) != 0 || q[4] != 0 || q[5] != 1)
        return {};
    std::string name;
    size_t p = 12;
    for (;;) {
        if (p >= size)
            return {};
        const uint8_t len = q[p++];
        if (len == 0)
            break;
        // A label is at most 63 bytes, so this also turns away compression pointers, whose first
        // byte is 0xC0 or more. The name's total length is bounded here as well.
        if (len > 63 || p + len > size || name.size() + len + 1 > 253)
            return {};
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(q + p), len);
        p += len;
    }
    if (p + 4 > size)
        return {};
    const uint16_t qtype = (uint16_t)(q[p] << 8 | q[p + 1]);
    const uint16_t qclass = (uint16_t)(q[p + 2] << 8 | q[p + 3]);
    const size_t question_end = p + 4;
    name = lower(name);

    std::array<uint8_t, 4> addr = {0, 0, 0, 0};
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(answers.mutex);
        // Added names are looked up first, so one under ".test" can have an address other than the
        // gateway's.
        auto it = answers.hosts.find(name);
        if (it != answers.hosts.end()) {
            addr = it->second;
            known = true;
        }
    }
    if (!known && ends_with_test(name)) {
        memcpy(addr.data(), kGateway, 4);
        known = true;
    }
    // Only the header and the question are copied. Extra records after the question, such as EDNS
    // options, are left out, which is why the record counts are zeroed below.
    std::vector<uint8_t> r(q, q + question_end);
    r[2] = (uint8_t)(0x80 | 0x04 | (q[2] & 0x01)); /* response, authoritative, RD as asked */
    r[3] = 0x80;                                    /* recursion available */
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    if (!known) {
        r[3] |= 3; /* NXDOMAIN */
        return r;
    }
    // A known name asked for another type, such as AAAA, gets a reply without error and without
    // answers, so the client does not take the name for missing.
    if (qtype == 1 && qclass == 1) {
        r[7] = 1;
        // 0xC00C points back to the name at offset 12; then come type A, class IN, a 60-second
        // lifetime and four address bytes. For "a.test" the question ends at byte 24 and the reply
        // is 40 bytes long.
        const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, addr[0], addr[1], addr[2], addr[3]};
        r.insert(r.end(), rr, rr + sizeof(rr));
    }
    return r;
}

std::vector<uint8_t> sim_wifi_lan_sntp_answer(const uint8_t* req, size_t size) {
    const uint8_t version = (uint8_t)((req[0] >> 3) & 7);
    const uint8_t mode = (uint8_t)(req[0] & 7);
    if (size < 48 || mode != 3 || version < 1 || version > 4)
        return {};
    std::vector<uint8_t> r(48, 0);
    // One clock reading serves all three server timestamps, so the reply shows no processing time.
    const uint64_t ms = now_ms();
    r[0] = (uint8_t)((version << 3) | 4); /* no leap warning, server */
    r[1] = 1;                             /* stratum: a reference clock */
    r[2] = req[2];
    r[3] = (uint8_t)-20;
    memcpy(&r[12], "ZOLT", 4);
    put_ntp(&r[16], ms);        /* reference */
    // The client matches a reply to its request by this field, so it is returned byte for byte.
    memcpy(&r[24], &req[40], 8); /* originate: the client's transmit */
    put_ntp(&r[32], ms);        /* receive */
    put_ntp(&r[40], ms);        /* transmit */
    return r;
}

void sim_wifi_lan_add_host(const std::string& name, const uint8_t addr[4]) {
    std::lock_guard<std::mutex> guard(answers.mutex);
    // Stored in lower case because lookups are lowered too; adding a name again replaces its
    // address.
    answers.hosts[lower(name)] = {addr[0], addr[1], addr[2], addr[3]};
}

void sim_wifi_lan_set_time(uint64_t epoch_ms) {
    std::lock_guard<std::mutex> guard(answers.mutex);
    answers.fixed_time = true;
    answers.epoch_ms = epoch_ms;
    // Taken under the same lock as the epoch, so a reader cannot pair the new time with the old
    // tick.
    answers.tick_at_set = host_time_tick64();
}

void sim_wifi_lan_use_host_time(void) {
    std::lock_guard<std::mutex> guard(answers.mutex);
    answers.fixed_time = false;
}
