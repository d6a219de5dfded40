/* The TLS client against openssl s_server on host loopback with the build's test certificates:
 * handshake and data, a wrong CA, a wrong name and an expired server certificate, dates judged by
 * the device's clock, a server that asks for the client's certificate, and the entropy hook as
 * the only random source. */

#include "host_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

using mg_test::end_process;
using mg_test::free_port;
using mg_test::read_file;
using mg_test::run_command;

namespace {

// Starts a real openssl server process for each connection and lets the TLS client under test talk
// to it, then checks the handshake flag, error text and received page. run_client drives one
// connection from TCP connect through TLS setup to the request and close, with options built by
// opts_with. Certificates come from the build's folder, plus a temporary folder of special ones,
// such as expired ones, that a script fills on first use and later tests share. Some tests also
// set the device clock or read the entropy counter, which are process-wide, so a changed clock has
// to be put back.
std::string extra_dir() {
    // The initialiser of a function-local static runs once per process, so the script is not
    // repeated for each test.
    static std::string dir = [] {
        std::string tmpl = testing::TempDir() + "mg_tls_XXXXXX";
        std::string d = mkdtemp(tmpl.data());
        std::string out;
        // The macros are string literals joined at compile time. EXPECT is used because ASSERT
        // needs a function returning void, and the redirect brings the script's error output into
        // the failure message.
        EXPECT_EQ(run_command("/usr/bin/python3 " TLS_CERTS " " TEST_CERTS " " + d + " 2>&1", &out), 0) << out;
        return d;
    }();
    return dir;
}

/* openssl s_server (ended by the test), answering "GET /" with its status page. */
class TlsServer {
  public:
    TlsServer(const std::string& cert, const std::string& key, bool ask_client_cert) : port_(free_port()) {
        // The -www option makes s_server answer a GET with a status page, which gives the tests
        // known text to look for.
        std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-accept", std::to_string(port_),
                                         "-cert", cert, "-key", key, "-www"};
        // Capital -Verify demands a client certificate instead of merely asking for one, and
        // -verify_return_error ends the handshake when its verification fails.
        if (ask_client_cert) {
            args.insert(args.end(), {"-Verify", "2", "-verify_return_error", "-CAfile",
                                     std::string(TEST_CERTS) + "/root.crt", "-chainCAfile",
                                     std::string(TEST_CERTS) + "/signing-ca.crt"});
        }
        // The arguments go as a list, one element for each, so paths need no shell quoting.
        pid_ = mg_test::spawn_quiet(args);
        EXPECT_GT(pid_, 0) << "openssl";
        /* Listening once a probe connects. */
        EXPECT_TRUE(mg_test::wait_connectable(port_)) << "s_server did not start";
    }
    ~TlsServer() {
        end_process(pid_);
    }
    uint16_t port() const {
        return port_;
    }

  private:
    uint16_t port_;
    pid_t pid_ = 0;
};

// Filled by the callback in run_client. A later error replaces an earlier one, and an empty error
// means none was reported.
struct Outcome {
    bool handshake = false;
    std::string error;
    std::string data;
    bool closed = false;
};

/* Connects, makes the connection a TLS client and sends "GET /" after the handshake. */
Outcome run_client(uint16_t port, const mg_tls_opts& opts) {
    // Bundles result and options so that the callback, which captures nothing, reaches both
    // through fn_data. It lives on this stack frame, so the manager must be freed before the
    // function returns.
    struct State {
        Outcome out;
        mg_tls_opts opts;
    } state{{}, opts};
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    mg_connection* c = mg_connect(
        &mgr, url.c_str(),
        [](mg_connection* c, int ev, void* ev_data) {
            State* s = static_cast<State*>(c->fn_data);
            if (ev == MG_EV_CONNECT) {
                // TLS can start only once TCP is connected. The request then waits for the
                // handshake event, so a failed handshake leaves data empty.
                mg_tls_init(c, &s->opts);
            } else if (ev == MG_EV_TLS_HS) {
                s->out.handshake = true;
                mg_printf(c, "GET / HTTP/1.0\r\n\r\n");
            } else if (ev == MG_EV_READ) {
                s->out.data.append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
                // Consumes what was just copied; otherwise the next read event would append the
                // same bytes again.
                mg_iobuf_del(&c->recv, 0, c->recv.len);
            } else if (ev == MG_EV_ERROR) {
                s->out.error = static_cast<const char*>(ev_data);
            } else if (ev == MG_EV_CLOSE) {
                s->out.closed = true;
            }
        },
        &state
    );
    EXPECT_NE(c, nullptr);
    // At most 1000 polls of up to 10 ms, about 10 s. Normally the server ends the loop by closing
    // after its HTTP/1.0 response.
    for (int i = 0; i < 1000 && !state.out.closed; i++) {
        mg_mgr_poll(&mgr, 10);
    }
    mg_mgr_free(&mgr);
    return state.out;
}

// Builds options whose strings point into storage owned here, because mg_str_n keeps a pointer and
// a length without copying. The name is not stored, so it must outlive the connection; the callers
// use literals. Leaving out cert and key makes a client without a certificate.
mg_tls_opts opts_with(const std::string& ca, const char* name, const std::string& cert = "", const std::string& key = "") {
    static std::vector<std::string> keep;
    keep.push_back(ca);
    keep.push_back(cert);
    keep.push_back(key);
    mg_tls_opts o = {};
    // The pointers are taken after the third push_back, since growth of the vector moves its
    // strings and can move the characters of short ones.
    o.ca = mg_str_n(keep[keep.size() - 3].data(), keep[keep.size() - 3].size());
    o.cert = mg_str_n(keep[keep.size() - 2].data(), keep[keep.size() - 2].size());
    o.key = mg_str_n(keep[keep.size() - 1].data(), keep[keep.size() - 1].size());
    o.name = mg_str(name);
    return o;
}

const std::string CERTS = TEST_CERTS;

TEST(TlsClient, HandshakeAndDataWithTheRightAuthorityAndName) {
    // The counter runs across tests, so only its increase during this connection says anything.
    int entropy_before = mg_test::entropy_calls();
    TlsServer server(CERTS + "/server.crt", CERTS + "/server.key", false);
    Outcome out = run_client(server.port(), opts_with(read_file(CERTS + "/root.crt"), "localhost"));
    EXPECT_TRUE(out.handshake) << out.error;
    EXPECT_EQ(out.error, "");
    EXPECT_NE(out.data.find("HTTP/1.0 200 ok"), std::string::npos) << out.data.substr(0, 200);
    EXPECT_GT(mg_test::entropy_calls(), entropy_before) << "the random generator is seeded from the hook";
}

TEST(TlsClient, WrongAuthorityWrongNameAndExpiredCertificateFail) {
    const std::string extra = extra_dir();
    struct Case {
        const char* what;
        std::string cert, key, ca;
        const char* name;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"wrong CA", CERTS + "/server.crt", CERTS + "/server.key", extra + "/other.crt", "localhost", "not correctly signed by the trusted CA"},
        {"wrong name", CERTS + "/server.crt", CERTS + "/server.key", CERTS + "/root.crt", "elsewhere.test", "Common Name (CN) does not match"},
        {"expired", extra + "/expired.crt", extra + "/expired.key", CERTS + "/root.crt", "localhost", "validity has expired"},
    };
    for (const auto& c : cases) {
        TlsServer server(c.cert, c.key, false);
        Outcome out = run_client(server.port(), opts_with(read_file(c.ca), c.name));
        EXPECT_FALSE(out.handshake) << c.what;
        EXPECT_TRUE(out.closed) << c.what;
        // Two searches, one for the stage that failed and one for the cause, so a handshake that
        // fails for another reason does not pass.
        EXPECT_NE(out.error.find("TLS handshake"), std::string::npos) << c.what << ": " << out.error;
        EXPECT_NE(out.error.find(c.reason), std::string::npos) << c.what << ": " << out.error;
        EXPECT_EQ(out.data, "") << c.what;
    }
}

/* 2040-06-01, 2019-06-01 and the real-time clock's first-start date 2025-01-01 (UTC). */
constexpr int64_t IN_2040 = 2222121600;
constexpr int64_t IN_2019 = 1559347200;
constexpr int64_t RTC_FIRST_START = 1735689600;

TEST(TlsClient, CertificateDatesAreJudgedByTheDeviceClock) {
    const std::string extra = extra_dir();
    const std::string ca = read_file(extra + "/century.crt");
    struct Case {
        const char* what;
        const char* cert;
        int64_t device_time;
        bool is_set;
        const char* reason; /* null: the handshake succeeds */
    };
    // The device and host dates disagree about the certificate in these cases, so a client that
    // used the host's clock would give the wrong result. The last case needs the longer text with
    // the hint about the unset clock, which tells a wrong clock from a bad certificate.
    const std::vector<Case> cases = {
        {"valid by the device, not yet by the host", "later", IN_2040, true, nullptr},
        {"valid by the host, expired by the device", "current", IN_2040, true, "validity has expired"},
        {"valid by the host, not yet by the device", "current", IN_2019, true, "validity starts in the future"},
        {"a device clock never set", "later", RTC_FIRST_START, false,
         "validity starts in the future (the device clock has not been set)"},
    };
    for (const auto& c : cases) {
        mg_test::set_device_time(c.device_time, c.is_set);
        TlsServer server(extra + "/" + c.cert + ".crt", extra + "/" + c.cert + ".key", false);
        Outcome out = run_client(server.port(), opts_with(ca, "localhost"));
        // Done before the checks so that the date of this case does not carry over into whatever
        // runs next.
        mg_test::set_device_time(0, true);
        if (c.reason == nullptr) {
            EXPECT_TRUE(out.handshake) << c.what << ": " << out.error;
            EXPECT_NE(out.data.find("HTTP/1.0 200 ok"), std::string::npos) << c.what;
        } else {
            EXPECT_FALSE(out.handshake) << c.what;
            EXPECT_NE(out.error.find(c.reason), std::string::npos) << c.what << ": " << out.error;
            EXPECT_EQ(out.data, "") << c.what;
        }
    }
}

TEST(TlsClient, ServerThatAsksForAClientCertificateGetsTheDeviceChain) {
    TlsServer server(CERTS + "/server.crt", CERTS + "/server.key", true);
    // The device's own certificate comes first and the signing CA after it, the order in which TLS
    // sends a chain. The server is given the root as its trusted CA, so the client has to supply
    // the link between them.
    std::string chain = read_file(CERTS + "/device.crt") + read_file(CERTS + "/signing-ca.crt");
    Outcome out = run_client(server.port(), opts_with(read_file(CERTS + "/root.crt"), "localhost", chain,
                                                      read_file(CERTS + "/device.key")));
    EXPECT_TRUE(out.handshake) << out.error;
    EXPECT_NE(out.data.find("HTTP/1.0 200 ok"), std::string::npos);

    TlsServer refusing(CERTS + "/server.crt", CERTS + "/server.key", true);
    Outcome without = run_client(refusing.port(), opts_with(read_file(CERTS + "/root.crt"), "localhost"));
    // The handshake flag is left unchecked, because under TLS 1.3 a client can finish its side
    // before the server rejects the missing certificate. The absent page is the dependable sign.
    EXPECT_EQ(without.data.find("200 ok"), std::string::npos) << "no certificate, no page";
    EXPECT_TRUE(without.closed);
}

TEST(TlsClient, MissingAuthorityIsRefusedBeforeAnyHandshake) {
    // A working server is running so that TCP connects and the error comes from the TLS setup, not
    // from a refused connection.
    TlsServer server(CERTS + "/server.crt", CERTS + "/server.key", false);
    Outcome out = run_client(server.port(), opts_with("", "localhost"));
    EXPECT_FALSE(out.handshake);
    EXPECT_NE(out.error.find("no usable CA"), std::string::npos) << out.error;
}

} // namespace
