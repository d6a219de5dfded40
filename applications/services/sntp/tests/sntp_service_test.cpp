/* The SNTP service on "SntpSrv" with its worker, the networking library on the TCP/IP stack's
 * sockets and a time server of the test's own on the stack's loopback interface (127.0.0.1
 * inside the stack, named by the service's settings file), the RTC model and storage on an
 * in-memory medium, all on manual time. The Wi-Fi service is the one call the SNTP service makes
 * of it, answering the state the test sets. Each test runs in a process of its own (the services
 * are never freed). */

#include "intercom_test_board.h"
#include "storage_test_medium.h"

#include <sntp.h>
#include <wifi.h>

#include <network.h>
#include "network_test_hook.h"
#include <ruvo_hal_random.h>
#include <ruvo_hal_rtc.h>

#include <datetime.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/record.h>
#include <mongoose.h>

#include <filesystem>
#include <fstream>

#include <lwip/sys.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

extern "C" int32_t storage_srv(void* context);

using namespace link_test;

namespace {

constexpr uint16_t kServerPort = 12300;
constexpr uint64_t kSecondsTo1970 = 2208988800ULL;
constexpr uint64_t kLanMs = 1700000000000ULL;

/* The Wi-Fi service as the SNTP service uses it: the state the test sets, and when it was asked. */
struct FakeWifi {
    std::mutex mutex;
    WifiState state = WifiStateUp;
    std::vector<uint32_t> asked;

    std::vector<uint32_t> asked_ticks() {
        std::lock_guard<std::mutex> guard(mutex);
        return asked;
    }
};
FakeWifi& wifi = *new FakeWifi;

enum class Answer { Good, Stratum0, Leap3, WrongOriginate, Mode3, Short40, OtherPort, None };

/* The time server: answers each request as the test says, from the port asked unless told
 * otherwise, and notes the tick of each request. */
struct TimeServer {
    std::mutex mutex;
    Answer answer = Answer::Good;
    uint64_t ms = kLanMs;
    std::vector<uint32_t> requests;
    std::atomic<bool> ready{false};

    std::vector<uint32_t> request_ticks() {
        std::lock_guard<std::mutex> guard(mutex);
        return requests;
    }
    void script(Answer a, uint64_t time_ms) {
        std::lock_guard<std::mutex> guard(mutex);
        answer = a;
        ms = time_ms;
    }
};
TimeServer& server = *new TimeServer;

void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

int32_t time_server_body(void*) {
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    const int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    const int other = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = {};
    at.sin_len = sizeof(at);
    at.sin_family = AF_INET;
    at.sin_port = lwip_htons(kServerPort);
    at.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    ruvo_check(lwip_bind(s, (struct sockaddr*)&at, sizeof(at)) == 0);
    at.sin_port = 0;
    ruvo_check(lwip_bind(other, (struct sockaddr*)&at, sizeof(at)) == 0);
    server.ready = true;
    for (;;) {
        uint8_t req[128];
        struct sockaddr_in from = {};
        socklen_t n = sizeof(from);
        const ssize_t got = lwip_recvfrom(s, req, sizeof(req), 0, (struct sockaddr*)&from, &n);
        if (got < 48)
            continue;
        Answer answer;
        uint64_t ms;
        {
            std::lock_guard<std::mutex> guard(server.mutex);
            server.requests.push_back(ruvo_get_tick());
            answer = server.answer;
            ms = server.ms;
        }
        if (answer == Answer::None)
            continue;
        uint8_t r[48] = {0};
        r[0] = (4 << 3) | 4; /* no warning, version 4, server */
        r[1] = 2;
        const uint32_t secs = (uint32_t)(ms / 1000 + kSecondsTo1970); /* the era is cut off */
        memcpy(r + 24, req + 40, 8);
        put32(r + 32, secs);
        put32(r + 40, secs);
        put32(r + 44, (uint32_t)(((ms % 1000) << 32) / 1000));
        size_t size = sizeof(r);
        switch (answer) {
        case Answer::Stratum0: r[1] = 0; break;
        case Answer::Leap3: r[0] |= 3 << 6; break;
        case Answer::WrongOriginate: r[24] ^= 1; break;
        case Answer::Mode3: r[0] = (4 << 3) | 3; break;
        case Answer::Short40: size = 40; break;
        default: break;
        }
        lwip_sendto(answer == Answer::OtherPort ? other : s, r, size, 0, (struct sockaddr*)&from, n);
    }
    return 0;
}

/* Seconds since 1970 that the RTC holds. */
uint32_t rtc_seconds() {
    uint32_t seconds = 0;
    RuvoThread* t = ruvo_thread_alloc_ex(
        "RtcRead", 2048,
        [](void* context) -> int32_t {
            *static_cast<uint32_t*>(context) = ruvo_hal_rtc_get_timestamp();
            return 0;
        },
        &seconds
    );
    ruvo_thread_start(t);
    EXPECT_TRUE(wait_real([&] { return ruvo_thread_get_state(t) == RuvoThreadStateStopped; }));
    ruvo_thread_free(t);
    return seconds;
}

std::string calendar(uint32_t seconds) {
    DateTime d;
    datetime_timestamp_to_datetime(seconds, &d);
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute, d.second);
    return text;
}

class SntpService : public testing::Test {
  protected:
    void SetUp() override {
        ruvo_log_set_level(RuvoLogLevelDebug);
        ruvo_hal_rtc_init_early();
        ruvo_hal_rtc_init();
        /* The request's transmit time comes from it. */
        ruvo_hal_random_init();

        storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
        const std::string config = storage_test::medium().dir + "/ext/apps_data/sntp/config.json";
        std::filesystem::create_directories(std::filesystem::path(config).parent_path());
        std::ofstream(config, std::ios::binary) << "{\"server\": \"127.0.0.1:" << kServerPort << "\"}";
        RuvoThread* storage = ruvo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        ruvo_thread_set_appid(storage, "storage");
        ruvo_thread_start(storage);
        network_test_start_hook();
        ruvo_record_create(RECORD_WIFI, &wifi);
        RuvoThread* answerer = ruvo_thread_alloc_ex("TimeServer", 8192, time_server_body, nullptr);
        ruvo_thread_start(answerer);
        ASSERT_TRUE(advance_until([] { return server.ready.load(); }, 5000));

        RuvoThread* srv = ruvo_thread_alloc_service("SntpSrv", 1024, sntp_srv, nullptr);
        ruvo_thread_set_appid(srv, "sntp");
        ruvo_thread_start(srv);
        /* Waited for in real time: the timer's five minutes count from this very tick. */
        ASSERT_TRUE(wait_real([] { return log_count("Service started") == 1; })) << log_text();
        started = log_ticks("Service started").at(0);
    }

    /* Moves the tick to `tick` at once (every timed wait still fires at its own tick). */
    void advance_to(uint32_t tick) {
        const uint32_t now = ruvo_get_tick();
        ASSERT_LE(now, tick);
        host_time_advance(tick - now);
    }

    /* The worker of the attempt has ended (its `n`th "Stopping thread"), moving the tick a step at
     * a time while the networking library waits on it. */
    bool attempt_ended(size_t n, uint32_t max_ticks = 5000) {
        return advance_until([&] { return log_count("Stopping thread") >= n; }, max_ticks);
    }

    uint32_t started = 0;
};

TEST_F(SntpService, TheFirstAttemptIsAtFiveMinutesAndAfterASuccessTheNextIsThreeHoursLater) {
    const uint32_t clock_before = rtc_seconds();
    advance_to(started + SNTP_PERIOD_MS - 1);
    EXPECT_TRUE(wifi.asked_ticks().empty());
    EXPECT_TRUE(server.request_ticks().empty());
    host_time_advance(1);
    ASSERT_TRUE(wait_real([] { return server.request_ticks().size() == 1; })) << log_text();
    EXPECT_EQ(wifi.asked_ticks(), std::vector<uint32_t>{started + SNTP_PERIOD_MS});
    EXPECT_EQ(server.request_ticks(), std::vector<uint32_t>{started + SNTP_PERIOD_MS});
    ASSERT_TRUE(advance_until([] { return log_count("SNTP time update successful") == 1; }, 5000)) << log_text();
    const uint32_t success = log_ticks("SNTP time update successful").at(0);

    /* 1700000000000 ms is 2023-11-14 22:13:20 UTC; the clock runs 4 hours ahead. */
    const uint32_t clock = rtc_seconds();
    EXPECT_EQ(calendar(clock - (ruvo_get_tick() - log_ticks("Exact UTC time").at(0)) / 1000), "2023-11-15 02:13:20");
    EXPECT_EQ(log_count("[I][SntpSvc] \033[0mExact UTC time: 2023-11-14 22:13:20.000"), 1u) << log_text();
    /* The clock's earlier value: its start date plus the five minutes (within the tick's second). */
    const std::string text = log_text();
    const size_t at = text.find("[I][SntpSvc] \033[0mTime adjustment from RTC: ");
    ASSERT_NE(at, std::string::npos) << text;
    const long adjustment = strtol(text.c_str() + at + strlen("[I][SntpSvc] \033[0mTime adjustment from RTC: "), nullptr, 10);
    const long expected = (long)(kLanMs / 1000 + SNTP_RTC_OFFSET_S) - (long)(clock_before + SNTP_PERIOD_MS / 1000);
    EXPECT_LE(std::labs(adjustment - expected), 1) << adjustment << " against " << expected;
    EXPECT_EQ(log_count("SNTP time update failed"), 0u);

    /* The five-minute period is gone: nothing until three hours after the success. */
    advance_to(success + SNTP_PERIOD_SUCCESS_MS - 1);
    EXPECT_EQ(wifi.asked_ticks().size(), 1u);
    EXPECT_EQ(server.request_ticks().size(), 1u);
    host_time_advance(1);
    ASSERT_TRUE(wait_real([] { return server.request_ticks().size() == 2; })) << log_text();
    EXPECT_EQ(wifi.asked_ticks().at(1), success + SNTP_PERIOD_SUCCESS_MS);
    EXPECT_EQ(server.request_ticks().at(1), success + SNTP_PERIOD_SUCCESS_MS);
    ASSERT_TRUE(advance_until([] { return log_count("SNTP time update successful") == 2; }, 5000)) << log_text();
    /* And three hours again after that one. */
    const uint32_t second = log_ticks("SNTP time update successful").at(1);
    advance_to(second + SNTP_PERIOD_SUCCESS_MS);
    ASSERT_TRUE(wait_real([] { return server.request_ticks().size() == 3; })) << log_text();
    EXPECT_EQ(server.request_ticks().at(2), second + SNTP_PERIOD_SUCCESS_MS);
}

/* NTP seconds wrap in 2036; a time for the clock's last years is sent in era 1. */
constexpr uint64_t ms_of(uint32_t unix_seconds) {
    return (uint64_t)unix_seconds * 1000;
}

TEST_F(SntpService, AnswersThatFailACheckLeaveTheClockAndTheNextAttemptComesFiveMinutesLater) {
    const struct {
        const char* name;
        Answer answer;
        uint64_t ms;
        const char* line;
        uint32_t close_after; /* ticks from the request to the close */
    } cases[] = {
        {"stratum 0", Answer::Stratum0, kLanMs, "[W][SntpSvc] \033[0mSNTP: kiss-o'-death", 0},
        {"leap 3", Answer::Leap3, kLanMs, "[W][SntpSvc] \033[0mSNTP: server not synchronised", 0},
        {"wrong originate", Answer::WrongOriginate, kLanMs, "[W][SntpSvc] \033[0mSNTP: not an answer to our request", 0},
        {"mode 3", Answer::Mode3, kLanMs, "[W][SntpSvc] \033[0mSNTP: not a server's answer", 0},
        {"40 bytes", Answer::Short40, kLanMs, "[W][SntpSvc] \033[0mSNTP: short answer", 0},
        /* 2099-12-31 20:00:00 UTC is 2100 on the clock, which holds 2000 to 2099. */
        {"2100 after the offset", Answer::Good, ms_of(4102444800U - SNTP_RTC_OFFSET_S),
         "[E][SntpSvc] \033[0mTime out of the clock's range: 4102430400000 ms", 0},
        /* The last second the wire's era 1 can say before its top bit is set again (2104). */
        {"2104", Answer::Good, ms_of(4233462143U), "[E][SntpSvc] \033[0mTime out of the clock's range: 4233462143000 ms", 0},
        {"from another port", Answer::OtherPort, kLanMs, "[W][SntpSvc] \033[0mSNTP timeout", MG_SNTP_TIMEOUT_MS},
        {"no answer", Answer::None, kLanMs, "[W][SntpSvc] \033[0mSNTP timeout", MG_SNTP_TIMEOUT_MS},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n++;
        server.script(c.answer, c.ms);
        const size_t lines = log_count(c.line);
        const uint32_t attempt = started + (uint32_t)n * SNTP_PERIOD_MS;
        advance_to(attempt);
        ASSERT_TRUE(wait_real([&] { return server.request_ticks().size() == n; })) << log_text();
        EXPECT_EQ(server.request_ticks().back(), attempt);
        ASSERT_TRUE(attempt_ended(n)) << log_text();
        ASSERT_EQ(log_count(c.line), lines + 1) << log_text();
        const uint32_t closed = log_ticks(c.line).back();
        EXPECT_GE(closed - attempt, c.close_after);
        EXPECT_LE(closed - attempt, c.close_after + 5);
        /* The clock still runs from its start date. */
        EXPECT_EQ(calendar(rtc_seconds()).substr(0, 14), "2025-01-01 00:");
        EXPECT_EQ(log_count("Exact UTC time"), 0u);
        EXPECT_EQ(log_count("successful"), 0u);
    }
    /* A failed attempt leaves the status idle: every five-minute tick tried, none reported. */
    const std::vector<uint32_t> asked = wifi.asked_ticks();
    ASSERT_EQ(asked.size(), n);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(asked[i], started + (uint32_t)(i + 1) * SNTP_PERIOD_MS);
    EXPECT_EQ(log_count("SNTP time update failed"), 0u);

    /* One second earlier is the clock's last second, and is set. */
    server.script(Answer::Good, ms_of(4102444799U - SNTP_RTC_OFFSET_S));
    advance_to(started + (uint32_t)(n + 1) * SNTP_PERIOD_MS);
    ASSERT_TRUE(advance_until([] { return log_count("SNTP time update successful") == 1; }, 5000)) << log_text();
    const uint32_t since = ruvo_get_tick() - log_ticks("Exact UTC time").at(0);
    EXPECT_EQ(calendar(rtc_seconds() - since / 1000), "2099-12-31 23:59:59");
}

TEST_F(SntpService, WithWifiDownNoWorkerStartsAndOnlyDebugLinesAppear) {
    {
        std::lock_guard<std::mutex> guard(wifi.mutex);
        wifi.state = WifiStateDown;
    }
    const size_t before = log_text().size();
    advance_to(started + 2 * SNTP_PERIOD_MS);
    advance(3000);
    EXPECT_EQ(wifi.asked_ticks().size(), 2u);
    EXPECT_TRUE(server.request_ticks().empty());
    const std::string text = log_text().substr(before);
    EXPECT_EQ(log_count("[D][SntpSvc] \033[0mWifi is not connected"), 2u) << text;
    EXPECT_EQ(text.find("Starting thread"), std::string::npos) << text;
    for (const char* level : {"[I][SntpSvc]", "[W][SntpSvc]", "[E][SntpSvc]"})
        EXPECT_EQ(text.find(level), std::string::npos) << text;
}

} // namespace

/* The SNTP service's one call into the Wi-Fi service. */
extern "C" WifiStatus wifi_get_info(Wifi* w, WifiInfo* info) {
    FakeWifi* fake = reinterpret_cast<FakeWifi*>(w);
    std::lock_guard<std::mutex> guard(fake->mutex);
    memset(info, 0, sizeof(*info));
    info->state = fake->state;
    fake->asked.push_back(ruvo_get_tick());
    return WifiStatusOk;
}

int main(int argc, char** argv) {
    return run_each_test_in_own_process(argc, argv);
}
