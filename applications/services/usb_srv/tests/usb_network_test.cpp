/* The USB link's own rules: the DHCP pool, the settings file's members, the string cut and the
 * receive path's failures. */

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <lwip_test_harness.h>

#include <lwip/pbuf.h>
#include <lwip/tcpip.h>

#include "usb_descriptors.h"
#include "usb_network.h"
#include "usb_network_settings.h"

using lwip_test::LogCapture;
using lwip_test::run_in_thread;

namespace {

// IP4_ADDR packs the four octets in network byte order, the order lwIP keeps addresses in, so they
// can be written here as they are read.
ip4_addr_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    ip4_addr_t out;
    IP4_ADDR(&out, a, b, c, d);
    return out;
}

// Fills a pool of three entries for the device address and answers their last octets in pool
// order. On the way it checks the lease of 86400 s, one day, on each entry. The checks are EXPECT
// because gtest's ASSERT can't be used in a function that returns a value.
std::vector<uint8_t> last_octets(ip4_addr_t device, ip4_addr_t mask) {
    dhcp_entry_t entries[3];
    usb_network_fill_pool(entries, 3, device, mask);
    std::vector<uint8_t> out;
    for (const dhcp_entry_t& e : entries) {
        EXPECT_EQ(e.lease, 86400u);
        EXPECT_EQ(ip4_addr1(&e.addr), ip4_addr1(&device));
        EXPECT_EQ(ip4_addr3(&e.addr), ip4_addr3(&device));
        out.push_back(ip4_addr4(&e.addr));
    }
    return out;
}

} // namespace

// The pool starts at the address after the device's and wraps inside the /24. For device .253 it
// gives .254, passes over .255 and .0, and goes on with .1 and .2.
TEST(UsbNetworkPool, FollowsTheDeviceAndSkipsReservedAddresses) {
    const ip4_addr_t mask24 = ip(255, 255, 255, 0);
    struct Case {
        uint8_t device;
        std::vector<uint8_t> pool;
    };
    const Case cases[] = {
        {20, {21, 22, 23}},
        {1, {2, 3, 4}},
        {254, {1, 2, 3}}, /* never the broadcast .255 nor the network .0 */
        {253, {254, 1, 2}},
        {3, {4, 5, 6}},
    };
    // The cast to int makes a failure print the number; a uint8_t would be streamed as a
    // character.
    for (const Case& c : cases)
        EXPECT_EQ(last_octets(ip(10, 0, 4, c.device), mask24), c.pool) << (int)c.device;
    EXPECT_EQ(last_octets(ip(10, 1, 2, 3), mask24), std::vector<uint8_t>({4, 5, 6}));
}

// Each case applies one JSON text over fresh defaults. A refused member leaves its own default in
// place, and members the text doesn't name keep theirs.
TEST(UsbNetworkSettings, MembersOfTheFile) {
    run_in_thread([] {
        // These two strings sit on both sides of the length limit: 63 characters are taken, 64 are
        // refused whole and not cut. name63 has to outlive the table, as a case's hostname points
        // into its buffer.
        const std::string name63(63, 'a');
        const std::string name64(64, 'a');
        struct Case {
            const char* what;
            std::string json;
            const char* hostname;
            UsbNetworkIp ip;
            UsbNetworkIp netmask;
        };
        const UsbNetworkIp def_ip = {10, 0, 4, 20}, def_mask = {255, 255, 255, 0};
        // The outer object counts as one nesting level, so 31 brackets make 32 levels and pass.
        // With 32 brackets the text is 33 deep and refused as a whole, even the valid host name
        // that stands before the nesting.
        const Case cases[] = {
            {"empty", "", "zididuz", def_ip, def_mask},
            {"unparsable", "{\"ip\": ", "zididuz", def_ip, def_mask},
            {"ip only", "{\"ip\": \"10.1.2.3\"}", "zididuz", {10, 1, 2, 3}, def_mask},
            {"ip out of range", "{\"ip\": \"300.1.1.1\"}", "zididuz", def_ip, def_mask},
            {"ip with five parts", "{\"ip\": \"1.2.3.4.5\"}", "zididuz", def_ip, def_mask},
            {"ip with a sign", "{\"ip\": \"+1.2.3.4\"}", "zididuz", def_ip, def_mask},
            {"netmask", "{\"netmask\": \"255.255.0.0\"}", "zididuz", def_ip, {255, 255, 0, 0}},
            {"non-text members", "{\"ip\": 5, \"netmask\": [], \"hostname\": true}", "zididuz", def_ip,
             def_mask},
            {"host name", "{\"hostname\": \"desk-bar2\"}", "desk-bar2", def_ip, def_mask},
            {"host name of 63", "{\"hostname\": \"" + name63 + "\"}", name63.c_str(), def_ip, def_mask},
            {"host name of 64", "{\"hostname\": \"" + name64 + "\"}", "zididuz", def_ip, def_mask},
            {"host name with a dot", "{\"hostname\": \"a.b\"}", "zididuz", def_ip, def_mask},
            {"empty host name", "{\"hostname\": \"\"}", "zididuz", def_ip, def_mask},
            {"keys in other case", "{\"HostName\": \"upper\", \"IP\": \"10.9.9.9\"}", "upper",
             {10, 9, 9, 9}, def_mask},
            {"nested 32 deep", "{\"hostname\": \"deep\", \"x\": " + std::string(31, '[') +
                 std::string(31, ']') + "}", "deep", def_ip, def_mask},
            {"nested 33 deep", "{\"hostname\": \"deep\", \"x\": " + std::string(32, '[') +
                 std::string(32, ']') + "}", "zididuz", def_ip, def_mask},
        };
        for (const Case& c : cases) {
            // The settings outlive a loop pass. Without this reset the 64-character case would
            // still show the 63-character name that the case before it stored.
            usb_network_settings_defaults();
            usb_settings_apply_json(c.json.data(), c.json.size());
            const UsbNetworkAddress a = usb_network_settings_get_address();
            EXPECT_STREQ(usb_network_settings_get_hostname(), c.hostname) << c.what;
            EXPECT_EQ(memcmp(&a.ip, &c.ip, 4), 0) << c.what;
            EXPECT_EQ(memcmp(&a.netmask, &c.netmask, 4), 0) << c.what;
            const UsbNetworkIp zero = {0, 0, 0, 0};
            EXPECT_EQ(memcmp(&a.gateway, &zero, 4), 0) << c.what;
        }
    });
}

TEST(UsbNetworkSettings, RefusedHostNameIsLogged) {
    // The capture is set up before the settings code runs, so that the refusal's message lands in
    // it.
    LogCapture log;
    run_in_thread([] {
        usb_network_settings_defaults();
        const std::string json = "{\"hostname\": \"no spaces\"}";
        usb_settings_apply_json(json.data(), json.size());
    });
    EXPECT_NE(log.text().find("Hostname refused"), std::string::npos) << log.text();
}

TEST(UsbDescriptors, StringsAreCutAt32Characters) {
    // One header unit and 32 characters fill this array exactly; there is no room for a terminator
    // and none is written.
    uint16_t out[33];
    const char* text = "0123456789abcdefghijklmnopqrstuvwxyzXYZ";
    usb_descriptor_string_fill(out, text);
    // The text has 39 characters, of which 32 stay: 2 * 32 + 2 is 66 bytes, so the header is
    // 0x0342.
    EXPECT_EQ(out[0], 0x0300 | (2 * 32 + 2));
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[1 + i], (uint16_t)(uint8_t)text[i]);
    usb_descriptor_string_fill(out, "0");
    EXPECT_EQ(out[0], 0x0304);
    EXPECT_EQ(out[1], '0');
}

namespace {

// Shared by fake_input and the test below: the frames seen so far, and the result the next call
// gives back.
std::vector<std::vector<uint8_t>> delivered;
err_t input_result = ERR_OK;

// Stands in for the interface's input function and keeps lwIP's ownership rule: on ERR_OK the
// callee owns the buffer and frees it, on an error it stays with the caller. The bytes are copied
// first, across the whole chain, and a refused frame is recorded too.
err_t fake_input(struct pbuf* p, struct netif*) {
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    delivered.push_back(bytes);
    if (input_result == ERR_OK)
        pbuf_free(p);
    return input_result;
}

} // namespace

TEST(UsbNetworkReceive, FramePathTable) {
    lwip_test::start_stack();
    LogCapture log;
    run_in_thread([] {
        ruvo_log_set_level(RuvoLogLevelTrace);
        static UsbNetwork network;
        memset(&network, 0, sizeof(network));
        // The receive path reaches the interface through this pointer, so it is set to the
        // embedded netif_data before the first frame.
        network.netif = &network.netif_data;
        network.netif->input = fake_input;
        const std::vector<uint8_t> frame(60, 0xAB);

        /* Size 0: nothing happens. */
        usb_network_receive(&network, frame.data(), 0);
        EXPECT_TRUE(delivered.empty());

        /* A frame goes in behind the 2-byte pad. */
        usb_network_receive(&network, frame.data(), (uint16_t)frame.size());
        // ASSERT leaves only this lambda when it fails, which keeps the lines below from indexing
        // an empty vector.
        ASSERT_EQ(delivered.size(), 1u);
        // 60 bytes arrive as 62. The pad puts the IP header behind the 14-byte Ethernet header at
        // offset 16, a multiple of 4; its own two bytes are not compared.
        EXPECT_EQ(delivered[0].size(), frame.size() + 2);
        EXPECT_EQ(std::vector<uint8_t>(delivered[0].begin() + 2, delivered[0].end()), frame);

        /* The interface refuses it: logged, the buffer freed. */
        input_result = ERR_MEM;
        usb_network_receive(&network, frame.data(), (uint16_t)frame.size());
        input_result = ERR_OK;

        /* No network object. */
        usb_network_receive(nullptr, frame.data(), (uint16_t)frame.size());

        /* No pool buffer left. */
        std::vector<struct pbuf*> held;
        // Takes buffers until lwIP has none to give. They have to be kept in a list, since the
        // pool serves the whole process and must be refilled afterwards.
        for (;;) {
            struct pbuf* p = pbuf_alloc(PBUF_RAW, 1500, PBUF_POOL);
            if (p == nullptr)
                break;
            held.push_back(p);
        }
        usb_network_receive(&network, frame.data(), (uint16_t)frame.size());
        for (struct pbuf* p : held)
            pbuf_free(p);
        // The accepted frame and the refused one make two, so neither the call without a network
        // nor the one with the empty pool got as far as fake_input.
        EXPECT_EQ(delivered.size(), 2u);
        ruvo_log_set_level(RuvoLogLevelInfo);
    });
    const std::string text = log.text();
    // The -1 is the value of ERR_MEM, the result set for the refused frame.
    EXPECT_NE(text.find("netif->input failed with error: -1"), std::string::npos) << text;
    EXPECT_NE(text.find("usb_network->netif is NULL in recv_cb"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot receive frame, pbuf_alloc failed"), std::string::npos) << text;
}

LWIP_TEST_MAIN()
