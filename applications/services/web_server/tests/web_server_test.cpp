/* The web server in-process: storage on an in-memory medium, the TCP/IP stack with its loopback
 * interface, the service on "WebSrv", and clients on firmware threads speaking HTTP and
 * WebSocket frames to 127.0.0.1:80 over the stack's sockets, all on manual time. */

#include <web_server.h>

#include "storage_test_service.h"
#include "web_server_test_client.h"

#include <gtest/gtest.h>

#include <network.h>

#include "core/kernel.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <lwip/sys.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

extern "C" void* http_api_root_alloc(void);
extern "C" void http_api_root_free(void* context);

namespace {

using storage_test::put;
using namespace web_test;

void start_server() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    storage_test::service();
    storage_test::run([] {
        storage_simply_mkdir("/ext/apps_assets");
        storage_simply_mkdir("/ext/apps_assets/web_server");
        storage_simply_mkdir("/ext/apps_assets/web_server/www");
    });
    put("/ext/apps_assets/web_server/www/index.html", "<html>device</html>");
    put("/ext/apps_assets/web_server/www/style.css", "p{}");
    put("/ext/apps_assets/web_server/secret.txt", "outside www");
    start_web_server();
}

int open_socket() {
    int s = connect_server();
    EXPECT_GE(s, 0);
    return s;
}

/* One complete response (head and Content-Length body), or what came before a close. */
std::string read_response(int s) {
    std::string text;
    char buf[1024];
    for (;;) {
        size_t head = text.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t cl = text.find("Content-Length: ");
            size_t body = cl == std::string::npos || cl > head ? 0 : std::stoul(text.substr(cl + 16));
            if (text.compare(0, 12, "HTTP/1.1 101") == 0 || text.size() >= head + 4 + body) {
                return text;
            }
        }
        ssize_t n = lwip_recv(s, buf, sizeof(buf), 0);
        if (n <= 0) {
            return text;
        }
        text.append(buf, (size_t)n);
    }
}

bool peer_closes(int s) {
    char buf[256];
    for (;;) {
        ssize_t n = lwip_recv(s, buf, sizeof(buf), 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno != EWOULDBLOCK && errno != EAGAIN;
        }
    }
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    bool closed = false;
};

Reply parse(const std::string& text) {
    Reply r;
    size_t head = text.find("\r\n\r\n");
    if (text.size() < 12 || head == std::string::npos) {
        return r;
    }
    r.status = std::stoi(text.substr(9, 3));
    r.head = text.substr(0, head + 2);
    r.body = text.substr(head + 4);
    return r;
}

/* One request on its own connection. */
Reply request(const std::string& text, bool wait_close = false) {
    Reply r;
    run_client([&] {
        int s = open_socket();
        ASSERT_TRUE(send_all(s, text));
        r = parse(read_response(s));
        if (wait_close) {
            r.closed = peer_closes(s);
        }
        lwip_close(s);
    });
    return r;
}

Reply http_get(const std::string& path, const std::string& headers = "") {
    return request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

Reply http_post(const std::string& path, const std::string& headers = "") {
    return request("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + headers + "\r\n");
}

const char* CORS =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n";

class WebServer : public testing::Test {
  protected:
    void SetUp() override {
        start_server();
        ASSERT_EQ(http_post("/api/access?mode=disabled").status, 200);
    }
};

TEST_F(WebServer, VersionResourceWithTheCorsLines) {
    Reply r = http_get("/api/version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"api_semver\":\"0.0.0\"}\n");
    EXPECT_NE(r.head.find(std::string(CORS) + "Content-Type: application/json\r\n"), std::string::npos) << r.head;
}

TEST_F(WebServer, VersionRuleOnTheHeader) {
    const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
        {"/api/access", "0.7.1", 200, ""},
        {"/api/access", "0", 200, ""},
        {"/api/access", "1.0.0", 405, "{\"error\":\"Incompatible API version\"}\n"},
        {"/api/access", "255.1", 405, "{\"error\":\"Incompatible API version\"}\n"},
        {"/api/access", "256.0", 400, "{\"error\":\"Bad Request\"}\n"},
        {"/api/access", "x.1", 400, "{\"error\":\"Bad Request\"}\n"},
        {"/api/access", "", 400, "{\"error\":\"Bad Request\"}\n"},
        {"/api/access", "+1.0", 400, "{\"error\":\"Bad Request\"}\n"},
        {"/api/version", "9.9.9", 200, "{\"api_semver\":\"0.0.0\"}\n"},
        {"/api/version", "junk", 200, "{\"api_semver\":\"0.0.0\"}\n"},
    };
    for (const auto& [path, version, status, body] : cases) {
        Reply r = http_get(path, "X-API-Sem-Ver: " + version + "\r\n");
        EXPECT_EQ(r.status, status) << path << " " << version;
        if (!body.empty()) {
            EXPECT_EQ(r.body, body) << path << " " << version;
        }
    }
}

/* The oracle of the access rule, written from the rule: loopback peers pass unless a foreign
 * page asks; otherwise the mode decides, and in key mode the token in its place. */
bool oracle(const std::string& mode, bool own_origin, const std::string& token_place, bool right_token, bool upgrade) {
    if (own_origin) {
        return true;
    }
    if (mode == "enabled") {
        return true;
    }
    if (mode != "key") {
        return false;
    }
    if (!right_token) {
        return false;
    }
    return upgrade ? token_place == "query" : token_place == "header";
}

TEST_F(WebServer, AccessMatrixForLoopbackPeers) {
    const std::vector<std::string> modes = {"disabled", "enabled", "key"};
    /* Origin and Host: none, own, foreign, "null", a rebinding name. */
    const std::vector<std::tuple<std::string, std::string, bool>> origins = {
        {"", "127.0.0.1", true},
        {"http://127.0.0.1", "127.0.0.1", true},
        {"HTTP://LOCALHOST:80", "localhost:80", true},
        {"http://evil.test", "127.0.0.1", false},
        {"null", "127.0.0.1", false},
        {"http://rebind.test", "rebind.test", false},
        {"http://127.0.0.1:8080", "127.0.0.1", false},
    };
    const std::vector<std::tuple<std::string, std::string, bool>> tokens = {
        {"none", "", false}, {"header", "abcdefg", true}, {"header", "abcdefh", false},
        {"query", "abcdefg", true}, {"header", "abcdefg123", false}, {"query", "abcdefg12", false},
    };
    for (const auto& mode : modes) {
        ASSERT_EQ(http_post("/api/access?mode=" + mode + "&key=abcdefg").status, 200);
        for (const auto& [origin, host, own] : origins) {
            for (const auto& [place, token, right] : tokens) {
                for (bool upgrade : {false, true}) {
                    std::string path = "/api/version";
                    std::string headers = "Host: " + host + "\r\n";
                    if (!origin.empty()) {
                        headers += "Origin: " + origin + "\r\n";
                    }
                    if (place == "header") {
                        headers += "X-API-Token: " + token + "\r\n";
                    } else if (place == "query") {
                        path += "?x-api-token=" + token;
                    }
                    if (upgrade) {
                        headers += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
                    }
                    Reply r = request("GET " + path + " HTTP/1.1\r\n" + headers + "\r\n");
                    bool allowed = oracle(mode, own, place, right, upgrade);
                    if (allowed) {
                        EXPECT_NE(r.status, 403) << mode << " " << origin << " " << place << " " << token << " " << upgrade;
                    } else {
                        EXPECT_EQ(r.status, 403) << mode << " " << origin << " " << place << " " << token << " " << upgrade;
                        EXPECT_EQ(r.body, "{\"error\":\"Forbidden\"}\n");
                    }
                }
            }
        }
    }
}

TEST_F(WebServer, RefusalClosesTheConnection) {
    Reply r = request("GET /api/access HTTP/1.1\r\nOrigin: http://evil.test\r\n\r\nGET /api/version HTTP/1.1\r\n\r\n", true);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.body, "{\"error\":\"Forbidden\"}\n") << "one answer only";
}

TEST_F(WebServer, AccessResourceTable) {
    const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
        {"POST", "/api/access?mode=key&key=abcd", 200, "{\"mode\":\"key\",\"key_valid\":false}\n"},
        {"POST", "/api/access?mode=enabled&key=abcdefghi", 200, "{\"mode\":\"enabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=disabled", 200, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=key", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=key&key=abc", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=key&key=abcdefghij", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=key&key=ab%00cd", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=open", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=enabledxxxxx", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"PUT", "/api/access?mode=enabled", 400, "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
        {"POST", "/api/access?mode=key&key=k%20y%2Bz", 200, "{\"mode\":\"key\",\"key_valid\":true}\n"},
    };
    for (const auto& [method, path, status, after] : cases) {
        Reply r = request(method + " " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(r.status, status) << method << " " << path;
        EXPECT_EQ(r.body, status == 200 ? "{\"result\":\"OK\"}\n" : "{\"error\":\"Bad Request\"}\n") << path;
        EXPECT_EQ(http_get("/api/access").body, after) << method << " " << path;
    }
    std::string stored = storage_test::get("/ext/apps_data/web_server/access.json");
    EXPECT_NE(stored.find("\"access_key\":\t\"k y+z\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"access_mode\":\t2"), std::string::npos) << stored;
}

TEST_F(WebServer, StoredSettingsAtStart) {
    const std::vector<std::pair<std::string, ApiAccessMode>> cases = {
        {"{\"access_mode\":1}", ApiAccessDisabled},
        {"{\"access_mode\":1,\"access_key\":\"abc\"}", ApiAccessDisabled},
        {"{\"access_mode\":1,\"access_key\":\"abcd\"}", ApiAccessEnabled},
        {"{\"access_mode\":2,\"access_key\":\"abcdefghij\"}", ApiAccessKeyRequired},
        {"{\"access_mode\":2,\"access_key\":\"abcdefghijk\"}", ApiAccessDisabled},
        {"{\"access_mode\":7,\"access_key\":\"abcdef\"}", ApiAccessDisabled},
        {"{\"access_mode\":\"1\",\"access_key\":\"abcdef\"}", ApiAccessDisabled},
        {"{", ApiAccessDisabled},
    };
    std::string keep = storage_test::get("/ext/apps_data/web_server/access.json");
    for (const auto& [text, expected] : cases) {
        put("/ext/apps_data/web_server/access.json", text);
        ApiAccessMode mode = ApiAccessEnabled;
        storage_test::run_as("web_server", [&] {
            void* ctx = http_api_root_alloc();
            mode = http_api_get_access_mode();
            http_api_root_free(ctx);
        });
        EXPECT_EQ(mode, expected) << text;
    }
    put("/ext/apps_data/web_server/access.json", keep);
}

TEST_F(WebServer, RoutingStaticFilesPreflightAndUnhandledRequests) {
    Reply r = http_get("/api/unknown");
    EXPECT_EQ(r.status, 404);
    r = request("OPTIONS /api/anything HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find(CORS), std::string::npos);
    EXPECT_EQ(r.head.find("Content-Type"), std::string::npos);
    EXPECT_EQ(r.body, "");
    r = http_get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>device</html>");
    EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(r.head.find(CORS), std::string::npos);
    r = http_get("/style.css");
    EXPECT_NE(r.head.find("Content-Type: text/css"), std::string::npos);
    r = request("POST /nothing HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"Bad Request\"}\n");
    for (const char* hostile : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%5csecret.txt", "/%00", "//../secret.txt",
                                "/../../apps_data/web_server/access.json", "/%2e%2e/%2e%2e/apps_data/web_server/access.json"}) {
        r = http_get(hostile);
        EXPECT_TRUE(r.status == 400 || r.status == 404) << hostile << " " << r.status;
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << hostile;
        EXPECT_EQ(r.body.find("access_"), std::string::npos) << hostile;
    }
}

TEST_F(WebServer, BoundsOfHeadsBodiesAndConnections) {
    Reply r = request("POST /api/version HTTP/1.1\r\nContent-Length: 40000\r\n\r\n", true);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(r.closed);
    r = request("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true);
    EXPECT_EQ(r.status, 411);
    EXPECT_TRUE(r.closed);
    r = request("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", true);
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(r.closed);
    run_client([] {
        std::vector<int> sockets;
        for (int i = 0; i < 16; i++) {
            sockets.push_back(open_socket());
        }
        int extra = open_socket();
        EXPECT_TRUE(peer_closes(extra)) << "the seventeenth is closed at once";
        lwip_close(extra);
        ASSERT_TRUE(send_all(sockets[0], "GET /api/version HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(parse(read_response(sockets[0])).status, 200);
        for (int s : sockets) {
            lwip_close(s);
        }
    });
}

TEST_F(WebServer, SlowHeadsAndIdleConnectionsTimeOut) {
    run_client(
        [] {
            int slow = open_socket();
            int idle = open_socket();
            int timeout = 40000;
            lwip_setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            lwip_setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            ASSERT_TRUE(send_all(idle, "GET /api/version HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(parse(read_response(idle)).status, 200);
            uint32_t start = ruvo_get_tick();
            ASSERT_TRUE(send_all(slow, "GET /api/version HTTP/1.1\r\n"));
            EXPECT_TRUE(peer_closes(slow));
            uint32_t slow_closed = ruvo_get_tick() - start;
            EXPECT_GE(slow_closed, 10000u);
            EXPECT_LT(slow_closed, 12000u);
            EXPECT_TRUE(peer_closes(idle));
            uint32_t idle_closed = ruvo_get_tick() - start;
            EXPECT_GE(idle_closed, 30000u);
            EXPECT_LT(idle_closed, 32000u);
            lwip_close(slow);
            lwip_close(idle);
        },
        60000
    );
}

const char* UPGRADE = "GET /ws_test HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Origin: http://evil.test\r\n\r\n";

TEST_F(WebServer, TestWebSocketEchoesTicksAndTakesFourClients) {
    run_client(
        [] {
            std::vector<int> clients;
            for (int i = 0; i < 4; i++) {
                int s = open_socket();
                ASSERT_TRUE(send_all(s, UPGRADE));
                Reply r = parse(read_response(s));
                ASSERT_EQ(r.status, 101) << i;
                clients.push_back(s);
            }
            int fifth = open_socket();
            ASSERT_TRUE(send_all(fifth, UPGRADE));
            Reply r = parse(read_response(fifth));
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, "{\"error\":\"Exceed max clients count\"}\n");
            lwip_close(fifth);

            ASSERT_TRUE(send_all(clients[0], ws_frame(1, "echo me")));
            auto [b0, payload] = ws_read(clients[0]);
            /* A tick may come first. */
            while (b0 == 0x81 && payload == "Tick") {
                std::tie(b0, payload) = ws_read(clients[0]);
            }
            EXPECT_EQ(b0, 0x81);
            EXPECT_EQ(payload, "echo me");
            /* A ping is answered with a pong, never echoed as text. */
            ASSERT_TRUE(send_all(clients[1], ws_frame(9, "pi")));
            std::tie(b0, payload) = ws_read(clients[1]);
            while (b0 == 0x81 && payload == "Tick") {
                std::tie(b0, payload) = ws_read(clients[1]);
            }
            EXPECT_EQ(b0, 0x8A);
            EXPECT_EQ(payload, "pi");
            /* One tick a second, past any keep-alive bound. */
            int ticks = 0;
            uint32_t start = ruvo_get_tick();
            while (ruvo_get_tick() - start < 35000) {
                std::tie(b0, payload) = ws_read(clients[2]);
                ASSERT_EQ(b0, 0x81);
                ASSERT_EQ(payload, "Tick");
                ticks++;
            }
            EXPECT_GE(ticks, 34);
            EXPECT_LE(ticks, 36);
            for (int s : clients) {
                lwip_close(s);
            }
        },
        60000
    );
}

} // namespace
