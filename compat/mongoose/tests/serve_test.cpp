/* File serving through a file-system table (a host folder behind a small table here): index
 * files, types by extension, 404s, hostile URIs, large files in pieces. */

#include "host_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using mg_test::Client;
using mg_test::count_responses;
using mg_test::run_command;
using mg_test::Server;

namespace {

// Serves a temporary host folder through the HTTP server under test and compares what comes back
// with what was written there. The fixture builds the folder and points g_root at it, and the
// callbacks in TEST_FS prefix that root to the paths the server asks for. Simple requests go
// through the curl program, while pipelined ones use a raw client so that the order of bytes on
// one connection can be checked. The root and the read-size record are globals because the
// callbacks are plain functions, so SetUp must set them before a server starts.
std::string g_root;
int g_opens = 0;
size_t g_largest_read = 0;

std::string host(const char* path) {
    return g_root + path;
}

// Returns 0 for a missing path and a non-zero flag set otherwise, so existence and the directory
// bit come from one call. Either output pointer may be null.
int t_st(const char* path, size_t* size, time_t* mtime) {
    struct stat st;
    if (stat(host(path).c_str(), &st) != 0) {
        return 0;
    }
    if (size != nullptr) {
        *size = (size_t)st.st_size;
    }
    if (mtime != nullptr) {
        *mtime = st.st_mtime;
    }
    return MG_FS_READ | MG_FS_WRITE | (S_ISDIR(st.st_mode) ? MG_FS_DIR : 0);
}
void* t_op(const char* path, int flags) {
    if (flags & MG_FS_DIR) {
        return nullptr;
    }
    struct stat st;
    // On Linux, fopen can open a directory for reading and fail only at the first read, so
    // directories are turned away here.
    if (stat(host(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return nullptr;
    }
    g_opens++;
    return fopen(host(path).c_str(), (flags & MG_FS_WRITE) ? "ab" : "rb");
}
void t_cl(void* fd) {
    fclose(static_cast<FILE*>(fd));
}
size_t t_rd(void* fd, void* buf, size_t len) {
    // Records the length asked for, not the length read, so a request for the whole file shows
    // even when fread returns less.
    if (len > g_largest_read) {
        g_largest_read = len;
    }
    return fread(buf, 1, len, static_cast<FILE*>(fd));
}
struct mg_fs TEST_FS = {t_st, nullptr, t_op, t_cl, t_rd, nullptr, nullptr, nullptr, nullptr, nullptr};

// A failed ASSERT leaves this helper only; the calling SetUp carries on.
void write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

class Serving : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "mg_serve_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of a named
        // string.
        base_ = mkdtemp(tmpl.data());
        g_root = base_;
        mkdir((base_ + "/www").c_str(), 0755);
        mkdir((base_ + "/www/sub").c_str(), 0755);
        mkdir((base_ + "/www/empty").c_str(), 0755);
        write_file(base_ + "/www/index.html", "<html>home</html>");
        write_file(base_ + "/www/style.css", "body{}");
        write_file(base_ + "/www/a b.txt", "spaced");
        write_file(base_ + "/www/sub/index.html", "sub home");
        write_file(base_ + "/www/data.bin", "??");
        // Lies beside www, not in it, so its text in a response proves that a path climbed out of
        // the served root.
        write_file(base_ + "/secret.json", "{\"access_key\":\"hidden\"}");
        big_.resize(300000);
        for (size_t i = 0; i < big_.size(); i++) {
            // The i / 256 term keeps blocks from being alike: byte 0 is 0 but byte 256 is 1792 +
            // 1, which is 1 in eight bits. The pattern repeats after 65536 bytes, so lost, doubled
            // or swapped pieces below that distance change the content.
            big_[i] = (char)(i * 7 + i / 256);
        }
        write_file(base_ + "/www/big.bin", big_);
        g_opens = 0;
        g_largest_read = 0;
    }
    void TearDown() override {
        std::string out;
        run_command("rm -rf " + base_, &out);
    }
    Server make_server() {
        return Server([](mg_connection* c, int ev, void* ev_data) {
            if (ev == MG_EV_HTTP_MSG) {
                struct mg_http_serve_opts opts = {};
                opts.root_dir = "/www/";
                opts.extra_headers = "Access-Control-Allow-Origin: *\r\n";
                opts.mime_types = "bin=application/x-test";
                opts.fs = &TEST_FS;
                mg_http_serve_dir(c, static_cast<mg_http_message*>(ev_data), &opts);
            }
        });
    }
    // Returns body, status and content type joined by bars, such as "body{}|200|text/css;
    // charset=utf-8". The --path-as-is option stops curl from resolving dot segments itself, and
    // the single quotes keep backslashes and percent signs intact, so a path must not contain a
    // single quote.
    std::string curl(uint16_t port, const std::string& path) {
        std::string out;
        run_command("curl -s --path-as-is --max-time 10 -o - -w '|%{http_code}|%{content_type}' 'http://127.0.0.1:" +
                        std::to_string(port) + path + "'",
                    &out);
        return out;
    }
    std::string base_;
    std::string big_;
};

TEST_F(Serving, IndexFilesTypesAndMissingFiles) {
    Server server = make_server();
    // curl is not told to follow redirects, so the 200 for "/sub" means the index came back
    // directly. The empty folder has no index file and must give 404, not a listing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "<html>home</html>|200|text/html; charset=utf-8"},
        {"/index.html", "<html>home</html>|200|text/html; charset=utf-8"},
        {"/style.css", "body{}|200|text/css; charset=utf-8"},
        {"/a%20b.txt", "spaced|200|text/plain; charset=utf-8"},
        {"/sub", "sub home|200|text/html; charset=utf-8"},
        {"/sub/", "sub home|200|text/html; charset=utf-8"},
        {"/data.bin", "??|200|application/x-test"},
        {"/empty/", "Not found\n|404|"},
        {"/nothing.html", "Not found\n|404|"},
        {"/index.html?x=1", "<html>home</html>|200|text/html; charset=utf-8"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(curl(server.port(), path), expected) << path;
    }
}

TEST_F(Serving, HostileUrisNeverLeaveTheRoot) {
    Server server = make_server();
    const std::vector<std::string> hostile = {
        "/../secret.json",       "/%2e%2e/secret.json",  "/%2E%2E%2Fsecret.json", "/sub/../../secret.json",
        "/..%5csecret.json",     "/\\..\\secret.json",   "/%00/../secret.json",    "//../secret.json",
        "/index.html%00.css",    "/sub/%2e%2e/%2e%2e/secret.json", "/%",            "/%zz",
    };
    for (const auto& path : hostile) {
        std::string out = curl(server.port(), path);
        EXPECT_EQ(out.find("hidden"), std::string::npos) << path;
        // Asking for a refusal as well catches a server that hangs or drops the connection, for
        // which curl reports status 000.
        EXPECT_TRUE(out.find("|400|") != std::string::npos || out.find("|404|") != std::string::npos) << path << " " << out;
    }
}

TEST_F(Serving, LargeFileGoesOutInPiecesAndTheNextRequestWaits) {
    Server server = make_server();
    Client client(server.port());
    // Both requests leave in one send, so the second is already waiting while the first file is
    // still going out.
    ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\n\r\nGET /style.css HTTP/1.1\r\n\r\n"));
    std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 2; }, 20);
    ASSERT_EQ(count_responses(text), 2u);
    size_t body = text.find("\r\n\r\n") + 4;
    EXPECT_EQ(text.substr(body, big_.size()), big_);
    EXPECT_NE(text.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    // The search starts after the 300000 bytes of the first body, so a second response mixed into
    // the first would not pass.
    EXPECT_NE(text.find("body{}", body + big_.size()), std::string::npos);
    EXPECT_LE(g_largest_read, (size_t)MG_IO_SIZE);
}

TEST_F(Serving, LastRequestOfAConnectionClosesItOnceTheWholeFileIsOut) {
    Server server = make_server();
    for (const char* head : {"GET /big.bin HTTP/1.0\r\n\r\n", "GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
        Client client(server.port());
        // The extra request behind the closing one must stay unanswered: one response is counted,
        // and everything after its header has to equal the big file exactly.
        ASSERT_TRUE(client.send(std::string(head) + "GET /style.css HTTP/1.1\r\n\r\n"));
        std::string text;
        ASSERT_TRUE(client.read_to_close(&text, 5)) << head;
        ASSERT_EQ(count_responses(text), 1u) << head;
        EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), big_) << head;
    }
}

} // namespace
