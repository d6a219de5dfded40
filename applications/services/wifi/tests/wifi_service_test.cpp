/* The Wi-Fi service on "WifiSrv" over the intercom service, the USART1 model and the co-processor
 * simulator, with a scripted radio of the test's own on channels 1 and 2 (so every byte of a
 * request and answer is the test's to check or forge), storage on an in-memory medium and the
 * TCP/IP stack, all on manual time. Each test runs in a process of its own (the services are
 * never freed). */

#include "intercom_test_link.h"
#include "storage_test_medium.h"

#include <wifi.h>
#include <wifi_i.h> /* the service's event loop, to hold it */

#include <intercom.h>
#include <network.h>
#include "network_test_hook.h"

#include <coproc_sim.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/record.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <lwip/netif.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

extern "C" int32_t storage_srv(void* context);

using namespace link_test;

namespace {

const char* const kSettingsPath = "/ext/apps_data/wifi/settings.json";

/* The radio as the test scripts it: it records every request, answers each with the type asked
 * and the status scripted for that type (Ok by default), and counts data frames. */
struct FakeRadio {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> requests;
    std::map<uint8_t, WifiStatus> status_for;
    bool silent = false;
    bool mismatch_next = false;
    WifiState state = WifiStateDeinit;
    std::vector<WifiScanResult> networks;
    int reported_count = -1; /* the count byte of a scan answer; -1: the networks held */
    WifiInfo info = {};      /* GetInfo: everything but the state */
    uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    size_t data_frames = 0;

    size_t request_count() {
        std::lock_guard<std::mutex> guard(mutex);
        return requests.size();
    }
    std::vector<uint8_t> request(size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return requests.at(i);
    }
    std::vector<uint8_t> last_request() {
        std::lock_guard<std::mutex> guard(mutex);
        return requests.back();
    }
    size_t frames() {
        std::lock_guard<std::mutex> guard(mutex);
        return data_frames;
    }
    void set_silent(bool on) {
        std::lock_guard<std::mutex> guard(mutex);
        silent = on;
    }
};

FakeRadio& radio = *new FakeRadio;

void radio_on_request(void*, const uint8_t* data, size_t size) {
    WifiResponse response;
    memset(&response, 0, sizeof(response));
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        radio.requests.emplace_back(data, data + size);
        if (radio.silent || size != sizeof(WifiRequest))
            return;
        const WifiRequestType type = (WifiRequestType)data[0];
        auto scripted = radio.status_for.find(type);
        const WifiStatus status = scripted == radio.status_for.end() ? WifiStatusOk : scripted->second;
        response.type = type;
        response.status = status;
        switch (type) {
        case WifiRequestTypeInit:
            memcpy(response.hw_address.bytes, radio.mac, 6);
            break;
        case WifiRequestTypeScan: {
            const size_t n = std::min(radio.networks.size(), (size_t)WIFI_SCAN_MAX);
            memcpy(response.scan.results, radio.networks.data(), n * sizeof(WifiScanResult));
            response.scan.count = (uint8_t)(radio.reported_count < 0 ? n : (size_t)radio.reported_count);
            break;
        }
        case WifiRequestTypeGetInfo:
            response.info = radio.info;
            response.info.state = radio.state;
            break;
        default:
            break;
        }
        if (status == WifiStatusOk) {
            if (type == WifiRequestTypeInit)
                radio.state = WifiStateDown;
            else if (type == WifiRequestTypeDeinit)
                radio.state = WifiStateDeinit;
            else if (type == WifiRequestTypeConnect)
                radio.state = WifiStateUp;
            else if (type == WifiRequestTypeDisconnect)
                radio.state = WifiStateDown;
        }
        if (radio.mismatch_next) {
            radio.mismatch_next = false;
            response.type = (WifiRequestType)((type + 1) % 6);
        }
    }
    coproc_sim_channel_send(IntercomChannelWifi, reinterpret_cast<const uint8_t*>(&response), sizeof(response));
}

void radio_on_data(void*, const uint8_t*, size_t) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    radio.data_frames++;
}

std::vector<uint8_t> bytes_of(const WifiResponse& response) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&response);
    return std::vector<uint8_t>(p, p + sizeof(response));
}

void radio_send(const std::vector<uint8_t>& frame) {
    ASSERT_TRUE(coproc_sim_channel_send(IntercomChannelWifi, frame.data(), frame.size()));
    ASSERT_TRUE(coproc_sim_wait_sent(5000));
}

/* A firmware thread running `fn` while the main thread moves time; `ticks()` is how long `fn`
 * took. Network users get their thread's netconn semaphore. */
class Call {
  public:
    explicit Call(std::function<void()> fn, bool network = false) : fn_(std::move(fn)), network_(network) {
        thread_ = ruvo_thread_alloc_ex(
            "TestCall", 16384,
            [](void* context) -> int32_t {
                Call* call = static_cast<Call*>(context);
                if (call->network_) {
                    ruvo_record_open(RECORD_NETWORK);
                    network_init_current_thread();
                }
                call->started_ = ruvo_get_tick();
                call->fn_();
                call->ended_ = ruvo_get_tick();
                if (call->network_) {
                    network_deinit_current_thread();
                    ruvo_record_close(RECORD_NETWORK);
                }
                call->done_ = true;
                return 0;
            },
            this
        );
        ruvo_thread_start(thread_);
    }
    ~Call() {
        if (!done_)
            return; /* still blocked: the process ends with the test */
        EXPECT_TRUE(wait_real([&] { return ruvo_thread_get_state(thread_) == RuvoThreadStateStopped; }));
        ruvo_thread_free(thread_);
    }
    bool done() const { return done_; }
    /* Manual time fires every timed wait at its exact tick even when moved several at once, so
     * a bound that must run out passes in steps of `step` once `warmup` ticks have gone one at a
     * time (an answer from the far end comes in real time). The call's own ticks stay exact. */
    bool wait(uint32_t max_ticks, uint32_t step = 1, uint32_t warmup = 0) {
        for (uint32_t t = 0; t < max_ticks && !done_;) {
            const uint32_t n = t < warmup ? 1 : std::min(step, max_ticks - t);
            host_time_advance(n);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            t += n;
        }
        return done_;
    }
    uint32_t ticks() const { return ended_ - started_; }

  private:
    std::function<void()> fn_;
    bool network_;
    RuvoThread* thread_ = nullptr;
    std::atomic<bool> done_{false};
    uint32_t started_ = 0, ended_ = 0;
};

WifiCredentials credentials(const char* ssid, const char* passphrase, WifiSecurityMode mode) {
    WifiCredentials c;
    memset(&c, 0, sizeof(c));
    wifi_copy_text(c.ssid, sizeof(c.ssid), ssid);
    wifi_copy_text(c.passphrase, sizeof(c.passphrase), passphrase);
    c.security_mode = mode;
    return c;
}

WifiIpConfig static_ip(std::array<uint8_t, 4> address, std::array<uint8_t, 4> gateway, std::array<uint8_t, 4> mask) {
    WifiIpConfig ip;
    memset(&ip, 0, sizeof(ip));
    ip.mgmt = WifiIpManagementStatic;
    ip.type = WifiIpTypeV4;
    memcpy(ip.ip4.address.bytes, address.data(), 4);
    memcpy(ip.ip4.gateway.bytes, gateway.data(), 4);
    memcpy(ip.ip4.mask.bytes, mask.data(), 4);
    return ip;
}

const WifiIpConfig kStatic = static_ip({10, 0, 2, 30}, {10, 0, 2, 2}, {255, 255, 255, 0});

std::string host_file(const std::string& volume_path) {
    std::ifstream in(storage_test::medium().dir + volume_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Modification time in nanoseconds; 0 when the file is missing. */
int64_t host_mtime(const std::string& volume_path) {
    struct stat st;
    if (stat((storage_test::medium().dir + volume_path).c_str(), &st) != 0)
        return 0;
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

class WifiService : public testing::Test {
  protected:
    /* `settings`: the settings file's text before the start, null for none. */
    /* `boot_ms`: how long the co-processor takes before it asks for the link's first sync; the
     * service starts at once when it is given, else once the link is up. */
    void start(const char* settings = nullptr, int boot_ms = -1) {
        storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
        if (settings != nullptr) {
            const std::string path = storage_test::medium().dir + kSettingsPath;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::ofstream(path, std::ios::binary) << settings;
        }
        RuvoThread* storage = ruvo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        ruvo_thread_set_appid(storage, "storage");
        ruvo_thread_start(storage);
        network_test_start_hook();
        /* "WL" comes after the USB interface; this test has none, only its record. */
        ruvo_record_create("usb_network", &radio);

        coproc_sim_set_boot_time(boot_ms < 0 ? 0 : (uint32_t)boot_ms);
        coproc_sim_set_channel_handler(IntercomChannelWifi, radio_on_request, nullptr);
        coproc_sim_set_channel_handler(IntercomChannelWifiData, radio_on_data, nullptr);
        intercom = start_intercom(boot_ms < 0);
        ASSERT_NE(intercom, nullptr);
        /* A loaded host can make the link's first sync attempts run out (each logs an error);
         * the cases look at what follows. */
        link_errors = log_count("[E]");

        RuvoThread* srv = ruvo_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr);
        ruvo_thread_set_appid(srv, "wifi");
        ruvo_thread_start(srv);
        ASSERT_TRUE(advance_until([] { return ruvo_record_exists(RECORD_WIFI); }, 5000)) << log_text();
        wifi = (Wifi*)ruvo_record_open(RECORD_WIFI);
    }

    /* Error records since the link came up. */
    size_t errors_since_link() const {
        return log_count("[E]") - link_errors;
    }

    /* The startup thread has ended with `line`. */
    void started(const char* line = "Disabled in settings") {
        ASSERT_TRUE(advance_until([&] { return log_count(line) == 1; }, 20000)) << log_text();
        advance(50);
    }

    /* `step` and `warmup` as for Call::wait: for calls whose bound is to run out. */
    WifiStatus run(const std::function<WifiStatus()>& fn, uint32_t max_ticks = 20000, uint32_t step = 1,
                   uint32_t warmup = 0) {
        WifiStatus status = WifiStatusOk;
        Call call([&] { status = fn(); });
        EXPECT_TRUE(call.wait(max_ticks, step, warmup)) << "call did not return";
        last_ticks = call.ticks();
        return status;
    }

    void init() {
        ASSERT_EQ(run([&] { return wifi_init(wifi); }), WifiStatusOk);
    }

    void join(const WifiCredentials& c, const WifiIpConfig& ip = kStatic) {
        ASSERT_EQ(run([&] { return wifi_connect(wifi, &c, &ip); }), WifiStatusOk);
    }

    Wifi* wifi = nullptr;
    Intercom* intercom = nullptr;
    size_t link_errors = 0;
    uint32_t last_ticks = 0;
};

const WifiCredentials kLab = credentials("ZoltLab", "zolt-desk-2026", WifiSecurityModeWpa2);

TEST_F(WifiService, AConnectSendsItsImageByteForByteAndAnIdenticalOneWritesNothing) {
    start();
    started();
    init();
    const size_t before = radio.request_count();
    join(kLab);
    ASSERT_EQ(radio.request_count(), before + 1);

    /* Laid out by hand from the wire table, apart from the service's own structs. */
    std::vector<uint8_t> golden(168, 0);
    golden[0] = 3;
    memcpy(&golden[4], "ZoltLab", 7);
    memcpy(&golden[38], "zolt-desk-2026", 14);
    golden[102] = 2;
    golden[104] = 0; /* static */
    golden[105] = 0; /* IPv4 */
    const uint8_t addresses[12] = {10, 0, 2, 30, 10, 0, 2, 2, 255, 255, 255, 0};
    memcpy(&golden[108], addresses, sizeof(addresses));
    EXPECT_EQ(radio.last_request(), golden);

    /* Other requests carry the type and whatever bytes the last connect left. */
    WifiInfo info;
    ASSERT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
    std::vector<uint8_t> get_info = golden;
    get_info[0] = 5;
    EXPECT_EQ(radio.last_request(), get_info);

    /* Saved once; the same join again leaves the file alone, another passphrase rewrites it. */
    const std::string text = host_file(kSettingsPath);
    WifiSettings saved;
    ASSERT_TRUE(wifi_settings_parse(text.data(), text.size(), &saved)) << text;
    EXPECT_EQ(memcmp(&saved.credentials, &kLab, sizeof(kLab)), 0);
    EXPECT_EQ(memcmp(&saved.ip_config, &kStatic, sizeof(kStatic)), 0);
    EXPECT_TRUE(saved.enabled);
    const int64_t stamp = host_mtime(kSettingsPath);
    ASSERT_NE(stamp, 0);
    ASSERT_EQ(run([&] { return wifi_disconnect(wifi); }), WifiStatusOk);
    join(kLab);
    advance(50);
    EXPECT_EQ(host_mtime(kSettingsPath), stamp);
    ASSERT_EQ(run([&] { return wifi_disconnect(wifi); }), WifiStatusOk);
    const WifiCredentials other = credentials("ZoltLab", "another-one", WifiSecurityModeWpa2);
    join(other);
    advance(50);
    const std::string again = host_file(kSettingsPath);
    ASSERT_TRUE(wifi_settings_parse(again.data(), again.size(), &saved)) << again;
    EXPECT_EQ(std::string(saved.credentials.passphrase), "another-one");
}

TEST_F(WifiService, AScanGivesAtMostTheRoomAskedForAndNeverMoreThanTheAnswerHolds) {
    start();
    started();
    init();
    std::vector<WifiScanResult> all;
    for (int i = 0; i < 28; i++) {
        WifiScanResult r;
        memset(&r, 0, sizeof(r));
        wifi_copy_text(r.ssid, sizeof(r.ssid), ("Net" + std::to_string(i)).c_str());
        r.security_mode = (WifiSecurityMode)(i % WifiSecurityModeCount);
        r.rssi = (uint8_t)(40 + i);
        all.push_back(r);
    }
    const struct {
        size_t networks;
        int reported; /* the answer's count byte; -1: the networks held */
        size_t max_count;
        size_t expected;
    } cases[] = {
        {12, -1, 5, 5}, {12, -1, 28, 12}, {12, -1, 12, 12}, {12, -1, 1, 1},
        {0, -1, 5, 0},  {28, -1, 28, 28}, {28, 200, 28, 28}, {28, 255, 40, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.networks << " networks, count " << c.reported << ", max " << c.max_count);
        {
            std::lock_guard<std::mutex> guard(radio.mutex);
            radio.networks.assign(all.begin(), all.begin() + (long)c.networks);
            radio.reported_count = c.reported;
        }
        std::vector<WifiScanResult> results(40);
        memset(results.data(), 0xEE, results.size() * sizeof(WifiScanResult));
        size_t count = 999;
        ASSERT_EQ(run([&] { return wifi_scan(wifi, results.data(), &count, c.max_count); }), WifiStatusOk);
        EXPECT_EQ(count, c.expected);
        for (size_t i = 0; i < c.expected; i++)
            EXPECT_EQ(memcmp(&results[i], &all[i], sizeof(WifiScanResult)), 0) << i;
        for (size_t i = c.expected; i < results.size(); i++)
            EXPECT_EQ(results[i].rssi, 0xEE) << "written past the count at " << i;
    }

    /* A failed scan stores nothing. */
    radio.status_for[WifiRequestTypeScan] = WifiStatusNotInitialized;
    WifiScanResult one;
    memset(&one, 0xEE, sizeof(one));
    size_t count = 999;
    EXPECT_EQ(run([&] { return wifi_scan(wifi, &one, &count, 1); }), WifiStatusNotInitialized);
    EXPECT_EQ(count, 999u);
    EXPECT_EQ(one.rssi, 0xEE);
}

TEST_F(WifiService, GetInfoReportsTheAddressesOfWlNotTheRadiosOwnView) {
    start();
    started();
    init();
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        wifi_copy_text(radio.info.ssid, sizeof(radio.info.ssid), "ZoltLab");
        radio.info.securiy_mode = WifiSecurityModeWpa2;
        radio.info.ip_config = static_ip({192, 168, 7, 7}, {192, 168, 7, 1}, {255, 255, 0, 0});
        radio.info.ip_config.mgmt = WifiIpManagementDynamic;
    }
    join(kLab);
    WifiInfo info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
    EXPECT_EQ(std::string(info.ssid), "ZoltLab");
    EXPECT_EQ(info.securiy_mode, WifiSecurityModeWpa2);
    EXPECT_EQ(info.state, WifiStateUp);
    EXPECT_EQ(info.ip_config.mgmt, WifiIpManagementStatic);
    EXPECT_EQ(info.ip_config.type, WifiIpTypeV4);
    EXPECT_EQ(memcmp(&info.ip_config.ip4, &kStatic.ip4, sizeof(kStatic.ip4)), 0)
        << (int)info.ip_config.ip4.address.bytes[0] << "." << (int)info.ip_config.ip4.address.bytes[3];

    /* Down again: still the interface's view, never the radio's. */
    ASSERT_EQ(run([&] { return wifi_disconnect(wifi); }), WifiStatusOk);
    ASSERT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
    EXPECT_EQ(info.state, WifiStateDown);
    EXPECT_NE(info.ip_config.ip4.address.bytes[0], 192);
}

TEST_F(WifiService, WlTakesTheRadiosHardwareAddressAndTheLinksFrameSize) {
    start();
    started();
    auto find_wl = [] {
        for (struct netif* n = netif_list; n != nullptr; n = n->next)
            if (n->name[0] == 'W' && n->name[1] == 'L')
                return n;
        return (struct netif*)nullptr;
    };
    init();
    LOCK_TCPIP_CORE();
    struct netif* wl = find_wl();
    ASSERT_NE(wl, nullptr);
    EXPECT_EQ(wl->hwaddr_len, 6);
    EXPECT_EQ(std::vector<uint8_t>(wl->hwaddr, wl->hwaddr + 6), std::vector<uint8_t>(radio.mac, radio.mac + 6));
    EXPECT_EQ(wl->mtu, 1005);
    EXPECT_EQ(wl->flags & (NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP), 0x2A);
    EXPECT_EQ(netif_default, wl);
    EXPECT_FALSE(netif_is_up(wl));
    UNLOCK_TCPIP_CORE();
    join(kLab);
    LOCK_TCPIP_CORE();
    EXPECT_TRUE(netif_is_up(wl));
    EXPECT_TRUE(netif_is_link_up(wl));
    UNLOCK_TCPIP_CORE();
    ASSERT_EQ(run([&] { return wifi_deinit(wifi); }), WifiStatusOk);
    LOCK_TCPIP_CORE();
    EXPECT_FALSE(netif_is_up(wl));
    EXPECT_FALSE(netif_is_link_up(wl));
    UNLOCK_TCPIP_CORE();
}

TEST_F(WifiService, RogueShortAndMismatchedFramesLeaveTheServiceWorking) {
    start();
    started();
    init();
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        wifi_copy_text(radio.info.ssid, sizeof(radio.info.ssid), "Real");
    }
    auto get_info_works = [&] {
        WifiInfo info;
        memset(&info, 0, sizeof(info));
        EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
        EXPECT_EQ(std::string(info.ssid), "Real");
        EXPECT_EQ(info.state, WifiStateDown);
    };

    /* Unrequested answers, one of each type, and one of a type that does not exist. */
    for (int type : {0, 1, 2, 3, 4, 5, 200}) {
        WifiResponse rogue;
        memset(&rogue, 0, sizeof(rogue));
        rogue.type = (WifiRequestType)type;
        rogue.scan.count = 28;
        wifi_copy_text(rogue.info.ssid, sizeof(rogue.info.ssid), "Rogue");
        radio_send(bytes_of(rogue));
        ASSERT_TRUE(advance_until(
            [&] { return log_count("BUG: Rogue response of type " + std::to_string(type)) == 1; }, 1000
        )) << type;
    }
    get_info_works();

    /* Frames of the wrong size, idle and while a request waits for its answer. */
    for (size_t size : {1, 100, 1015, 1017, 1019}) {
        radio_send(std::vector<uint8_t>(size, 0x05));
        ASSERT_TRUE(advance_until(
            [&] { return log_count("Frame of " + std::to_string(size) + " bytes on the control channel") == 1; }, 1000
        ));
    }
    radio.set_silent(true);
    WifiInfo info;
    memset(&info, 0, sizeof(info));
    WifiStatus status = WifiStatusError;
    {
        Call call([&] { status = wifi_get_info(wifi, &info); });
        ASSERT_TRUE(advance_until([&] { return radio.request_count() > 0 && radio.last_request()[0] == 5; }, 1000));
        radio_send(std::vector<uint8_t>(100, 0x05));
        advance(100);
        EXPECT_FALSE(call.done());
        /* The right answer still completes it. */
        WifiResponse answer;
        memset(&answer, 0, sizeof(answer));
        answer.type = WifiRequestTypeGetInfo;
        answer.info.state = WifiStateDown;
        wifi_copy_text(answer.info.ssid, sizeof(answer.info.ssid), "Late but right");
        radio_send(bytes_of(answer));
        ASSERT_TRUE(call.wait(1000));
    }
    EXPECT_EQ(status, WifiStatusOk);
    EXPECT_EQ(std::string(info.ssid), "Late but right");
    radio.set_silent(false);
    get_info_works();

    /* An answer of another type is no answer: nothing of it reaches the caller, and with no
     * right one the request ends at its bound. */
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        radio.mismatch_next = true;
    }
    memset(&info, 0, sizeof(info));
    const size_t rogue_before = log_count("BUG: Rogue response");
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }, WIFI_ANSWER_TIMEOUT_MS + 1000, 20, 3000),
              WifiStatusError);
    EXPECT_GE(last_ticks, WIFI_ANSWER_TIMEOUT_MS);
    EXPECT_EQ(log_count("Response of type 0 to request 5 dropped"), 1u) << log_text();
    EXPECT_EQ(info.ssid[0], 0);
    EXPECT_EQ(log_count("BUG: Rogue response"), rogue_before);
    get_info_works();

    /* A mismatched scan answer while a scan waits writes nothing into the caller's results. */
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        radio.mismatch_next = true;
        radio.networks.assign(3, WifiScanResult{});
    }
    std::vector<WifiScanResult> results(4);
    memset(results.data(), 0xEE, results.size() * sizeof(WifiScanResult));
    size_t count = 999;
    EXPECT_EQ(run([&] { return wifi_scan(wifi, results.data(), &count, 4); }, WIFI_ANSWER_TIMEOUT_MS + 1000, 20,
                  3000),
              WifiStatusError);
    EXPECT_EQ(count, 999u);
    EXPECT_EQ(results[0].rssi, 0xEE);
    get_info_works();
    EXPECT_EQ(errors_since_link(), 0u) << log_text();
}

TEST_F(WifiService, ASilentRadioEndsEveryCallAtItsBoundAndNotBefore) {
    start();
    started();
    radio.set_silent(true);
    WifiInfo info;
    WifiScanResult results[4];
    size_t count = 0;
    const WifiIpConfig v6 = [] {
        WifiIpConfig ip = kStatic;
        ip.type = WifiIpTypeV6;
        return ip;
    }();
    const struct {
        const char* name;
        std::function<WifiStatus()> fn;
    } calls[] = {
        {"init", [&] { return wifi_init(wifi); }},
        {"deinit", [&] { return wifi_deinit(wifi); }},
        {"scan", [&] { return wifi_scan(wifi, results, &count, 4); }},
        {"connect", [&] { return wifi_connect(wifi, &kLab, &kStatic); }},
        {"disconnect", [&] { return wifi_disconnect(wifi); }},
        {"get_info", [&] { return wifi_get_info(wifi, &info); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const size_t asked = radio.request_count();
        EXPECT_EQ(run(c.fn, WIFI_ANSWER_TIMEOUT_MS + 1000, 20), WifiStatusError);
        EXPECT_GE(last_ticks, WIFI_ANSWER_TIMEOUT_MS);
        EXPECT_LE(last_ticks, WIFI_ANSWER_TIMEOUT_MS + 20);
        EXPECT_EQ(radio.request_count(), asked + 1);
    }
    EXPECT_EQ(log_count("No answer to request"), 6u);

    /* IPv6 is refused at once, without a word to the radio. */
    const size_t asked = radio.request_count();
    EXPECT_EQ(run([&] { return wifi_connect(wifi, &kLab, &v6); }), WifiStatusNotValidForThisCommand);
    EXPECT_LE(last_ticks, 1u);
    EXPECT_EQ(radio.request_count(), asked);

    /* A second caller waits its turn behind the first, then its own bound. */
    WifiStatus first = WifiStatusOk, second = WifiStatusOk;
    WifiInfo info2;
    {
        Call a([&] { first = wifi_get_info(wifi, &info); });
        advance(5);
        Call b([&] { second = wifi_get_info(wifi, &info2); });
        ASSERT_TRUE(a.wait(WIFI_ANSWER_TIMEOUT_MS + 100, 20));
        EXPECT_FALSE(b.done());
        ASSERT_TRUE(b.wait(WIFI_ANSWER_TIMEOUT_MS + 100, 20));
        EXPECT_GE(b.ticks(), 2 * WIFI_ANSWER_TIMEOUT_MS - 10);
        EXPECT_LE(b.ticks(), 2 * WIFI_ANSWER_TIMEOUT_MS + 40);
    }
    EXPECT_EQ(first, WifiStatusError);
    EXPECT_EQ(second, WifiStatusError);

    /* An answer after its bound finds nothing in flight and is dropped; the next call gets its
     * own answer. */
    WifiResponse late;
    memset(&late, 0, sizeof(late));
    late.type = WifiRequestTypeGetInfo;
    wifi_copy_text(late.info.ssid, sizeof(late.info.ssid), "Too late");
    radio_send(bytes_of(late));
    ASSERT_TRUE(advance_until([] { return log_count("BUG: Rogue response of type 5") == 1; }, 1000));
    radio.set_silent(false);
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
    EXPECT_EQ(info.ssid[0], 0);
    EXPECT_LT(last_ticks, WIFI_ANSWER_TIMEOUT_MS);
}

/* A late answer and the next request of its type reach the service thread together (it was busy):
 * the answer finds no request on the link yet and is dropped; the request goes out and gets its
 * own answer. */
TEST_F(WifiService, ALateAnswerIsNotTakenByTheNextRequestBeforeThatIsSent) {
    start();
    started();
    init();
    radio.set_silent(true);
    WifiInfo info;
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }, WIFI_ANSWER_TIMEOUT_MS + 1000, 20), WifiStatusError);

    /* The service thread held at the mailbox (as by a receive that takes long) while the late
     * answer lands there and the next caller hands its request over. */
    static std::atomic<bool> held, release;
    held = false;
    release = false;
    RuvoThread* holder = ruvo_thread_alloc_ex(
        "TestHolder", 4096,
        [](void* context) -> int32_t {
            Wifi* w = static_cast<Wifi*>(context);
            ruvo_check(ruvo_mutex_acquire(w->mailbox_mutex, RuvoWaitForever) == RuvoStatusOk);
            WifiResponse late;
            memset(&late, 0, sizeof(late));
            late.type = WifiRequestTypeGetInfo;
            wifi_copy_text(late.info.ssid, sizeof(late.info.ssid), "Too late");
            w->mailbox = late;
            w->mailbox_full = true;
            ruvo_event_loop_set_custom_event(w->event_loop, 1U << 1); /* the answer's event */
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ruvo_check(ruvo_mutex_release(w->mailbox_mutex) == RuvoStatusOk);
            return 0;
        },
        wifi
    );
    ruvo_thread_start(holder);
    ASSERT_TRUE(wait_real([] { return held.load(); }));
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        radio.silent = false;
        wifi_copy_text(radio.info.ssid, sizeof(radio.info.ssid), "Own answer");
    }
    const size_t asked = radio.request_count();
    memset(&info, 0, sizeof(info));
    WifiStatus status = WifiStatusError;
    {
        Call call([&] { status = wifi_get_info(wifi, &info); });
        ASSERT_TRUE(wait_real([&] { return wifi->submitted_message.load() != nullptr; }));
        release = true;
        ASSERT_TRUE(call.wait(2000));
    }
    ASSERT_TRUE(wait_real([&] { return ruvo_thread_get_state(holder) == RuvoThreadStateStopped; }));
    ruvo_thread_free(holder);
    EXPECT_EQ(status, WifiStatusOk);
    EXPECT_EQ(std::string(info.ssid), "Own answer");
    EXPECT_EQ(radio.request_count(), asked + 1);
    EXPECT_EQ(log_count("BUG: Rogue response of type 5"), 1u) << log_text();
}

TEST_F(WifiService, AJoinWithoutAnAddressFromDhcpIsAnErrorAtItsBound) {
    start();
    started();
    init();
    WifiIpConfig dhcp;
    memset(&dhcp, 0, sizeof(dhcp));
    dhcp.mgmt = WifiIpManagementDynamic;
    dhcp.type = WifiIpTypeV4;
    /* Nobody on the LAN answers DHCP. */
    EXPECT_EQ(run([&] { return wifi_connect(wifi, &kLab, &dhcp); }, WIFI_DHCP_TIMEOUT_MS + 2000, 20, 3000),
              WifiStatusError);
    EXPECT_GE(last_ticks, WIFI_DHCP_TIMEOUT_MS);
    EXPECT_LE(last_ticks, WIFI_DHCP_TIMEOUT_MS + 1100);
    EXPECT_EQ(log_count("No address from DHCP"), 1u) << log_text();
    /* The client kept asking meanwhile, and the service still answers. */
    EXPECT_GT(radio.frames(), 1u);
    WifiInfo info;
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
    EXPECT_EQ(info.state, WifiStateUp);
}

TEST_F(WifiService, AStartBeforeTheLinkIsUpWaitsForIt) {
    /* The link's first sync comes late (a slow co-processor, a loaded machine): the startup's
     * first request waits for it within the request's bound. */
    start(nullptr, 3000);
    started();
    EXPECT_EQ(log_count("Failed to get info"), 0u) << log_text();
    WifiInfo info;
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
}

TEST_F(WifiService, AHeldCtsDelaysARequestWithoutLosingIt) {
    start();
    started();
    init();
    const size_t asked = radio.request_count();
    coproc_sim_hold_cts(true);
    WifiInfo info;
    WifiStatus status = WifiStatusError;
    {
        Call call([&] { status = wifi_get_info(wifi, &info); });
        /* Below the link's own limit for a frame that cannot leave. */
        advance(600);
        EXPECT_EQ(radio.request_count(), asked);
        EXPECT_FALSE(call.done());
        coproc_sim_hold_cts(false);
        ASSERT_TRUE(call.wait(2000));
        EXPECT_LT(call.ticks(), 1000u);
    }
    EXPECT_EQ(status, WifiStatusOk);
    EXPECT_EQ(radio.request_count(), asked + 1);
    EXPECT_EQ(errors_since_link(), 0u) << log_text();
}

TEST_F(WifiService, AHeldLinkFailsTheSendWithinItsBound) {
    start();
    started();
    init();
    /* The link's own alarm is what follows a frame stuck this long; here only the service's bound
     * is under test. */
    intercom_error_handling_disable(intercom);
    coproc_sim_hold_cts(true);
    /* A frame of another channel takes the link and cannot leave. */
    run_in_thread([&] {
        const uint8_t light[4] = {1, 2, 3, 4};
        EXPECT_EQ(intercom_tx(intercom, IntercomChannelStatusLights, light, sizeof(light), 0), 4u);
    });
    const size_t asked = radio.request_count();
    WifiInfo info;
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }, WIFI_ANSWER_TIMEOUT_MS + 1000, 20), WifiStatusError);
    EXPECT_GE(last_ticks, WIFI_ANSWER_TIMEOUT_MS);
    EXPECT_LE(last_ticks, WIFI_ANSWER_TIMEOUT_MS + 100);
    EXPECT_EQ(log_count("Failed to send request 5"), 1u) << log_text();
    coproc_sim_hold_cts(false);
    ASSERT_TRUE(coproc_sim_wait_sent(5000));
    advance(50);
    /* Nothing of the failed request reached the radio, and the next one goes through. */
    EXPECT_EQ(radio.request_count(), asked);
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
    EXPECT_EQ(radio.request_count(), asked + 1);
}

/* Datagrams through "WL" (broadcast, so no address resolution holds them) and, beside them, a
 * ping-pong on the stack's loopback interface: the TCP/IP thread that carries the other
 * interfaces must keep working while the Wi-Fi link is held. */
TEST_F(WifiService, AHeldCtsWhileWlSendsDropsFramesAndTheStackKeepsServing) {
    start();
    started();
    init();
    join(kLab);
    advance(100);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{0}, failed{0};
    Call blaster(
        [&] {
            int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in to = {};
            to.sin_len = sizeof(to);
            to.sin_family = AF_INET;
            to.sin_port = lwip_htons(9);
            to.sin_addr.s_addr = lwip_htonl(0x0A0002FF); /* 10.0.2.255 */
            const char payload[64] = "hello";
            while (!stop) {
                if (lwip_sendto(s, payload, sizeof(payload), 0, (struct sockaddr*)&to, sizeof(to)) > 0)
                    sent++;
                else
                    failed++;
                ruvo_delay_tick(10);
            }
            lwip_close(s);
        },
        true
    );
    ASSERT_TRUE(advance_until([&] { return radio.frames() >= 5; }, 2000));

    coproc_sim_hold_cts(true);
    const uint32_t held_at = ruvo_get_tick();
    /* One frame stuck on the wire, the sender already waiting behind it. */
    advance(150);
    std::atomic<uint32_t> answered{0}, slowest{0};
    {
        Call pinger(
            [&] {
                int a = lwip_socket(AF_INET, SOCK_DGRAM, 0);
                int b = lwip_socket(AF_INET, SOCK_DGRAM, 0);
                struct sockaddr_in at = {};
                at.sin_len = sizeof(at);
                at.sin_family = AF_INET;
                at.sin_port = lwip_htons(7007);
                at.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
                EXPECT_EQ(lwip_bind(b, (struct sockaddr*)&at, sizeof(at)), 0);
                int timeout = 500;
                lwip_setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
                for (int i = 0; i < 5; i++) {
                    const uint32_t t0 = ruvo_get_tick();
                    char buf[16];
                    lwip_sendto(a, "ping", 4, 0, (struct sockaddr*)&at, sizeof(at));
                    if (lwip_recv(b, buf, sizeof(buf), 0) == 4) {
                        answered++;
                        slowest = std::max<uint32_t>(slowest, ruvo_get_tick() - t0);
                    }
                }
                lwip_close(a);
                lwip_close(b);
            },
            true
        );
        /* Within the hold, kept under the link's own limit for a stuck frame. */
        ASSERT_TRUE(pinger.wait(650)) << "the stack stood still";
    }
    EXPECT_EQ(answered.load(), 5u);
    EXPECT_LE(slowest.load(), 250u);
    const size_t frames_held = radio.frames();
    if (ruvo_get_tick() < held_at + 850)
        advance(held_at + 850 - ruvo_get_tick());
    EXPECT_GE(log_count("Link busy, frame dropped"), 1u) << log_text();
    /* At a limited rate: one line for the whole hold. */
    EXPECT_EQ(log_count("Link busy, frame dropped"), 1u);
    EXPECT_GT(failed.load(), 0u);
    coproc_sim_hold_cts(false);

    /* Frames flow again and the control channel answers. */
    ASSERT_TRUE(advance_until([&] { return radio.frames() >= frames_held + 5; }, 2000));
    stop = true;
    ASSERT_TRUE(blaster.wait(2000));
    WifiInfo info;
    EXPECT_EQ(run([&] { return wifi_get_info(wifi, &info); }), WifiStatusOk);
    EXPECT_EQ(errors_since_link(), 0u) << log_text();
}

/* The settings file at start: a file that breaks a rule is replaced by the defaults at once and
 * the radio stays off; a good one is applied. */
struct StartCase {
    const char* name;
    const char* file;
    const char* line; /* the startup's last line */
    bool defaults;    /* the file now holds the defaults */
    size_t connects;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class WifiStart : public WifiService, public testing::WithParamInterface<StartCase> {};

TEST_P(WifiStart, TheSettingsFileDecidesTheStart) {
    const StartCase& c = GetParam();
    start(c.file);
    started(c.line);
    const std::string text = host_file(kSettingsPath);
    WifiSettings now;
    ASSERT_TRUE(wifi_settings_parse(text.data(), text.size(), &now)) << text;
    if (c.defaults) {
        WifiSettings zero;
        memset(&zero, 0, sizeof(zero));
        EXPECT_EQ(memcmp(&now.credentials, &zero.credentials, sizeof(zero.credentials)), 0);
        EXPECT_EQ(memcmp(&now.ip_config, &zero.ip_config, sizeof(zero.ip_config)), 0);
        EXPECT_FALSE(now.enabled);
        EXPECT_EQ(log_count("Failed to load settings, using defaults"), 1u);
    } else {
        EXPECT_EQ(text, c.file);
        EXPECT_EQ(log_count("Failed to load settings"), 0u);
    }
    size_t connects = 0;
    for (size_t i = 0; i < radio.request_count(); i++)
        connects += radio.request(i)[0] == WifiRequestTypeConnect;
    EXPECT_EQ(connects, c.connects);
}

const StartCase kStartCases[] = {
    {"none", nullptr, "Disabled in settings", true, 0},
    {"version1",
     R"({"version":1,"enabled":true,"credentials":{"ssid":"ZoltLab","psk":"zolt-desk-2026","security":"wpa2"},)"
     R"("ip":{"type":"ipv4","mgmt":"static","settings":{"address":"10.0.2.30","netmask":"255.255.255.0","gateway":"10.0.2.2"}}})",
     "Disabled in settings", true, 0},
    {"wpa2_without_psk",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"ZoltLab","security":"wpa2"},"ip":{"type":"ipv4","mgmt":"dhcp"}})",
     "Disabled in settings", true, 0},
    {"upper_case_security",
     "{\n\t\"version\":\t0,\n\t\"enabled\":\ttrue,\n\t\"credentials\":\t{\n\t\t\"ssid\":\t\"ZoltLab\",\n\t\t\"psk\":\t"
     "\"zolt-desk-2026\",\n\t\t\"security\":\t\"WPA2\"\n\t},\n\t\"ip\":\t{\n\t\t\"type\":\t\"ipv4\",\n\t\t\"mgmt\":\t"
     "\"static\",\n\t\t\"settings\":\t{\n\t\t\t\"address\":\t\"10.0.2.30\",\n\t\t\t\"netmask\":\t\"255.255.255.0\",\n\t\t\t"
     "\"gateway\":\t\"10.0.2.2\"\n\t\t}\n\t}\n}",
     "IP: 10.0.2.30", false, 1},
};

INSTANTIATE_TEST_SUITE_P(Files, WifiStart, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) {
    return run_each_test_in_own_process(argc, argv);
}
