/* The bridge's topic table: which topics become which request lines and response topics; and
 * how a payload shows in its log. */

#include "mqtt_payload.h"
#include "mqtt_topic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds its own copies of the results, so they outlive the RuvoStrings freed in parse.
struct Parsed {
    bool ok;
    std::string request;
    std::string response;
};

Parsed parse(const std::string& topic) {
    RuvoString* request = ruvo_string_alloc();
    RuvoString* response = ruvo_string_alloc();
    // The values in braces are evaluated from left to right, so the topic is parsed before the two
    // strings are read. With parentheses or separate arguments that order would not be given.
    Parsed p{mqtt_parse_topic(mg_str_n(topic.data(), topic.size()), request, response), ruvo_string_get_cstr(request),
             ruvo_string_get_cstr(response)};
    ruvo_string_free(request);
    ruvo_string_free(response);
    return p;
}

// Compares both output strings in full. The cases cover a path that begins with another row's
// path, different separators, a resource whose path differs from its topic, and a query at the
// length limit.
TEST(MqttTopic, RequestTopicsAndTheirAnswers) {
    struct Case {
        std::string topic;
        std::string request;
        std::string response;
    };
    // Exactly MQTT_TOPIC_MAX_QUERY bytes, the longest query accepted; the test of refused topics
    // uses 201.
    const std::string long_query(200, 'q');
    const std::vector<Case> cases = {
        {"api/version/get/request", "GET /api/version", "api/version/get/response"},
        {"api/status/get/request", "GET /api/status", "api/status/get/response"},
        {"api/status/system/get/request", "GET /api/status/system", "api/status/system/get/response"},
        {"api/status/power/get/request", "GET /api/status/power", "api/status/power/get/response"},
        {"api/display/draw/delete/request", "DELETE /api/display/draw", "api/display/draw/delete/response"},
        {"api/audio/volume/post/request?volume=40", "POST /api/audio/volume?volume=40",
         "api/audio/volume/post/response"},
        {"api/storage/list/get/request?path=/ext", "GET /api/storage/list?path=/ext", "api/storage/list/get/response"},
        {"api/storage/list/get/request/path=/ext", "GET /api/storage/list?path=/ext", "api/storage/list/get/response"},
        {"api/storage/list/get/request#path=/ext", "GET /api/storage/list?path=/ext", "api/storage/list/get/response"},
        /* One character after "request" is no query. */
        {"api/version/get/request/", "GET /api/version", "api/version/get/response"},
        /* A query spelling another row keeps the target. */
        {"api/storage/read/get/request?path=/status/system/get/request", "GET /api/storage/read?path=/status/system/get/request",
         "api/storage/read/get/response"},
        {"api/storage/delete/delete/request?path=/ext/a.txt", "DELETE /api/storage/remove?path=/ext/a.txt",
         "api/storage/delete/delete/response"},
        {"api/storage/mkdir/post/request?path=/ext/d", "POST /api/storage/mkdir?path=/ext/d",
         "api/storage/mkdir/post/response"},
        {"api/input/post/request", "POST /api/input", "api/input/post/response"},
        {"api/storage/read/get/request?" + long_query, "GET /api/storage/read?" + long_query,
         "api/storage/read/get/response"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.topic);
        // EXPECT rather than ASSERT lets the remaining cases run, and the topic is printed to show
        // which one failed.
        EXPECT_TRUE(p.ok) << c.topic;
        EXPECT_EQ(p.request, c.request) << c.topic;
        EXPECT_EQ(p.response, c.response) << c.topic;
    }
}

// Each topic fails at a different depth: some lack the prefix or a row, some ask for a method the
// row does not have, and the last ones reach the query check. "api/versions" starts with the row
// "version", but the "s" left over is no method part. "api/storage/remove" is the resource's path,
// not a topic.
TEST(MqttTopic, NotRequests) {
    const std::vector<std::string> topics = {
        "api/version/get/response",
        "api/status/system/get/response",
        "api/version/post/request",      /* no such method for the row */
        "api/version/get/requets",       /* not "request" after the method part */
        "api/versions/get/request",
        "api/storage/remove/delete/request",
        "api/unknown/get/request",
        "version/get/request",
        "api/",
        "",
        "api/status/get/request?a=b\r\nX-Injected: 1",
        "api/status/get/request?a=b c",
        "api/status/get/request?a=\x01",
        "api/status/get/request?a=\x7f",
        "api/storage/read/get/request?" + std::string(201, 'q'),
    };
    for (const auto& t : topics) {
        Parsed p = parse(t);
        // Only the result is checked, not the two strings.
        EXPECT_FALSE(p.ok) << t;
    }
}

// The cases sit on both sides of the limit: 64 bytes show whole, 65 and 100 are cut and get the
// dots. The backslash case shows why it is escaped: otherwise the typed text \x41 would look like
// an escaped byte.
TEST(MqttPayloadLog, AtMost64BytesWithTheUnprintableOnesEscaped) {
    struct Case {
        std::string payload;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"{\"volume\":40}", "{\"volume\":40}"},
        /* A terminal running "log" gets no escape sequence, line end or DEL from a payload. */
        {"\x1b[2J\r\n\x7f", "\\x1b[2J\\x0d\\x0a\\x7f"},
        {"a\\x41", "a\\x5cx41"},
        {std::string("z\0z", 3), "z\\x00z"},
        {"\xc3\xa9", "\\xc3\\xa9"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(100, 'a'), std::string(64, 'a') + "..."},
        {std::string(65, '\xff'), [] {
             // The longest possible output: 64 escapes and the dots, 259 characters, which with
             // the NUL fill the buffer to its last byte.
             std::string all;
             for (int i = 0; i < 64; i++)
                 all += "\\xff";
             return all + "...";
         }()},
    };
    for (const auto& c : cases) {
        char out[MQTT_LOG_PAYLOAD_SIZE];
        // The payload is passed with its length, so the case with a NUL in the middle arrives
        // whole.
        EXPECT_EQ(std::string(mqtt_payload_for_log(mg_str_n(c.payload.data(), c.payload.size()), out)), c.shown)
            << c.payload;
    }
}

} // namespace
