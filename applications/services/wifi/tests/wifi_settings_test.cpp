/* The settings file's rules, its text form, and the connect body of the API, as tables. */

#include <gtest/gtest.h>

#include <http_api_wifi_parse.h>
#include <wifi.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks the text handling of the Wi-Fi settings and of the API's connect request with fixed
// inputs, without using a radio or a file. Settings cases are built by splicing raw JSON for the
// credentials and the address part into one envelope, then passed through the parser for a yes or
// no, or for a look at the filled struct. One case goes the other way, printing a struct and
// parsing the result back. Connect cases call the API's parsers directly, giving a whole body or a
// single address. Each test builds its own data, so the order they run in doesn't matter.
std::string settings_text(const std::string& credentials, const std::string& ip, int version = 0) {
    return "{\"version\":" + std::to_string(version) + ",\"enabled\":true,\"credentials\":" + credentials +
           ",\"ip\":" + ip + "}";
}

// A valid address part and valid credentials, so a table row can vary one half and a refusal
// points at that half.
const char* const kDhcp4 = "{\"type\":\"ipv4\",\"mgmt\":\"dhcp\"}";
const char* const kWpa2 = "{\"ssid\":\"ZoltLab\",\"psk\":\"secret\",\"security\":\"wpa2\"}";

bool parse(const std::string& text, WifiSettings* s) {
    return wifi_settings_parse(text.data(), text.size(), s);
}

// Each row pins only whether the text loads. A missing psk is refused for wpa2 but accepted for
// open; a static setup needs complete settings, and 300 is no valid octet; enabled must be a JSON
// boolean, so 1 is refused. Inserting at index 1 puts the nested arrays just inside the outer
// brace, which counts as a level too: 30 brackets make 31 levels and load, 32 make 33 and don't.
TEST(WifiSettings, RulesOfTheFile) {
    const struct {
        std::string text;
        bool loads;
    } cases[] = {
        {settings_text(kWpa2, kDhcp4), true},
        {settings_text(kWpa2, kDhcp4, 1), false},
        {settings_text("{\"ssid\":\"ZoltLab\",\"security\":\"wpa2\"}", kDhcp4), false},
        {settings_text("{\"ssid\":\"Cafe\",\"security\":\"open\"}", kDhcp4), true},
        {settings_text("{\"ssid\":\"ZoltLab\",\"psk\":\"p\",\"security\":\"WPA2\"}", kDhcp4), true},
        {settings_text("{\"ssid\":\"ZoltLab\",\"psk\":\"p\",\"security\":\"wpa4\"}", kDhcp4), false},
        {settings_text(kWpa2, "{\"type\":\"IPV4\",\"mgmt\":\"DHCP\"}"), true},
        {settings_text(kWpa2, "{\"type\":\"ipv6\",\"mgmt\":\"dhcp\"}"), true},
        {settings_text(kWpa2, "{\"type\":\"ipv6\",\"mgmt\":\"static\",\"settings\":{}}"), false},
        {settings_text(kWpa2, "{\"type\":\"ipv4\",\"mgmt\":\"static\",\"settings\":{\"address\":\"300.1.1.1\","
                              "\"netmask\":\"255.0.0.0\",\"gateway\":\"1.1.1.1\"}}"),
         false},
        {settings_text(kWpa2, "{\"type\":\"ipv4\",\"mgmt\":\"static\",\"settings\":{\"address\":\"10.0.2.30\","
                              "\"netmask\":\"255.255.255.0\",\"gateway\":\"10.0.2.2\"}}"),
         true},
        {settings_text(kWpa2, "{\"type\":\"ipv4\",\"mgmt\":\"static\"}"), false},
        {"{\"version\":0,\"enabled\":1,\"credentials\":" + std::string(kWpa2) + ",\"ip\":" + kDhcp4 + "}", false},
        {"not json", false},
        /* nesting past the parser's bound is an unreadable file (32 levels still read) */
        {settings_text(kWpa2, kDhcp4).insert(1, "\"x\":" + std::string(30, '[') + std::string(30, ']') + ","), true},
        {settings_text(kWpa2, kDhcp4).insert(1, "\"x\":" + std::string(32, '[') + std::string(32, ']') + ","), false},
        {std::string(999, '[') + std::string(999, ']'), false},
    };
    for (const auto& c : cases) {
        WifiSettings s;
        EXPECT_EQ(parse(c.text, &s), c.loads) << c.text;
    }
}

TEST(WifiSettings, SecurityNamesMatchInAnyCase) {
    WifiSettings s;
    ASSERT_TRUE(parse(settings_text("{\"ssid\":\"x\",\"psk\":\"p\",\"security\":\"WPA2\"}", kDhcp4), &s));
    EXPECT_EQ(s.credentials.security_mode, WifiSecurityModeWpa2);
    // The same struct is reused, so the parser must overwrite the mode left by the first text.
    ASSERT_TRUE(parse(settings_text("{\"ssid\":\"x\",\"psk\":\"p\",\"security\":\"Wpa3_Transition\"}", kDhcp4), &s));
    EXPECT_EQ(s.credentials.security_mode, WifiSecurityModeWpa3Transition);
}

TEST(WifiSettings, FullFieldsHaveNoTerminatorAndPrintWithinTheirBound) {
    WifiSettings s;
    // Whole structs are compared bytewise below, so padding and unset fields must start as zero.
    memset(&s, 0, sizeof(s));
    memset(s.credentials.ssid, 'S', WIFI_SSID_SIZE);
    memset(s.credentials.passphrase, 'P', WIFI_PASSPHRASE_SIZE);
    s.credentials.security_mode = WifiSecurityModeWpa2;
    s.ip_config.mgmt = WifiIpManagementStatic;
    s.ip_config.ip4.address.bytes[0] = 10;
    s.ip_config.ip4.address.bytes[3] = 30;
    s.ip_config.ip4.mask.addr = 0xFFFFFFFF;
    s.enabled = true;
    char* text = wifi_settings_print(&s);
    ASSERT_NE(text, nullptr);
    // The quotes on both sides pin the length: a printer running past the unterminated field into
    // its neighbour would put other characters before the closing quote.
    EXPECT_NE(strstr(text, ("\"" + std::string(WIFI_SSID_SIZE, 'S') + "\"").c_str()), nullptr) << text;
    EXPECT_NE(strstr(text, ("\"" + std::string(WIFI_PASSPHRASE_SIZE, 'P') + "\"").c_str()), nullptr) << text;
    EXPECT_NE(strstr(text, "\"10.0.0.30\""), nullptr) << text;
    // Left uninitialised, so the comparisons below also require the parser to zero what the text
    // doesn't set.
    WifiSettings again;
    ASSERT_TRUE(wifi_settings_parse(text, strlen(text), &again)) << text;
    EXPECT_EQ(memcmp(&again.credentials, &s.credentials, sizeof(s.credentials)), 0);
    EXPECT_EQ(memcmp(&again.ip_config, &s.ip_config, sizeof(s.ip_config)), 0);
    EXPECT_TRUE(again.enabled);
    // The printed text is heap memory that the caller must free.
    free(text);
}

TEST(WifiSettings, TextsAreCopiedIntoZeroFilledFields) {
    char field[WIFI_SSID_SIZE];
    // The filler makes any byte the copy fails to clear show up.
    memset(field, 'x', sizeof(field));
    wifi_copy_text(field, sizeof(field), "abc");
    // The explicit length of 4 keeps the NUL in the comparison.
    EXPECT_EQ(std::string(field, 4), std::string("abc\0", 4));
    for (size_t i = 3; i < sizeof(field); i++)
        EXPECT_EQ(field[i], 0) << i;
    // A source longer than the field is cut to fill it completely, leaving no room for a
    // terminator.
    wifi_copy_text(field, sizeof(field), std::string(40, 'y').c_str());
    EXPECT_EQ(std::string(field, sizeof(field)), std::string(WIFI_SSID_SIZE, 'y'));
}

TEST(WifiConnectBody, AddressesAndTheirForms) {
    WifiIpv4 v4;
    EXPECT_TRUE(api_wifi_parse_ipv4("10.0.2.15", &v4));
    EXPECT_EQ(v4.bytes[0], 10);
    EXPECT_EQ(v4.bytes[3], 15);
    // Too few or too many parts, an octet over 255, letters, empty text, an empty part, and a part
    // with too many digits.
    for (const char* bad : {"10.0.2", "10.0.2.256", "1.2.3.4.5", "a.b.c.d", "", "1..2.3", "01234.1.1.1"})
        EXPECT_FALSE(api_wifi_parse_ipv4(bad, &v4)) << bad;
    WifiIpv6 v6;
    ASSERT_TRUE(api_wifi_parse_ipv6("fe80::1:2", &v6));
    // Each word holds two 16-bit groups, the earlier one in the high half. fe80::1:2 expands to
    // fe80:0:0:0:0:0:1:2, so the first word is fe80 and 0, the last 1 and 2.
    EXPECT_EQ(v6.words[0], 0xFE800000u);
    EXPECT_EQ(v6.words[3], 0x00010002u);
    ASSERT_TRUE(api_wifi_parse_ipv6("2001:db8:0:0:0:0:0:ff", &v6));
    EXPECT_EQ(v6.words[0], 0x20010DB8u);
    EXPECT_EQ(v6.words[3], 0x000000FFu);
    for (const char* bad : {"fe80:::1", "1::2::3", "12345::1", "1:2:3:4:5:6:7", "g::1", ":1"})
        EXPECT_FALSE(api_wifi_parse_ipv6(bad, &v6)) << bad;
}

TEST(WifiConnectBody, NestingPastTheBoundIsRefused) {
    const std::string good = "{\"ssid\":\"ZoltLab\",\"password\":\"secret12\",\"security\":\"WPA2\","
                             "\"ip_config\":{\"ip_method\":\"dhcp\"}}";
    for (const auto& [extra, accepted] : {std::pair{30, true}, std::pair{32, false}}) {
        // The body brings its own opening brace, so substr drops the one in good. The unknown
        // member x must not itself cause a refusal, as the 30-bracket case shows.
        const std::string body = "{\"x\":" + std::string(extra, '[') + std::string(extra, ']') + "," + good.substr(1);
        WifiCredentials c;
        WifiIpConfig ip;
        // Starts empty so it can be printed even when the parser writes no message.
        char error[160] = "";
        EXPECT_EQ(api_wifi_parse_connect(body.data(), body.size(), &c, &ip, error, sizeof(error)), accepted)
            << extra << " " << error;
    }
}

TEST(WifiConnectBody, LongTextsAreKeptToTheirFields) {
    // Both texts exceed their fields, and the body is still accepted with each cut to its field's
    // size.
    const std::string body = "{\"ssid\":\"" + std::string(50, 's') + "\",\"password\":\"" + std::string(80, 'p') +
                             "\",\"security\":\"WPA2\",\"ip_config\":{\"ip_method\":\"dhcp\"}}";
    WifiCredentials c;
    WifiIpConfig ip;
    char error[160] = "";
    ASSERT_TRUE(api_wifi_parse_connect(body.data(), body.size(), &c, &ip, error, sizeof(error))) << error;
    // Built with an explicit length because a full field has no terminator to stop at.
    EXPECT_EQ(std::string(c.ssid, WIFI_SSID_SIZE), std::string(WIFI_SSID_SIZE, 's'));
    EXPECT_EQ(std::string(c.passphrase, WIFI_PASSPHRASE_SIZE), std::string(WIFI_PASSPHRASE_SIZE, 'p'));
    EXPECT_EQ(ip.mgmt, WifiIpManagementDynamic);
    // The body names no address type, so IPv4 is the default.
    EXPECT_EQ(ip.type, WifiIpTypeV4);
}

} // namespace
