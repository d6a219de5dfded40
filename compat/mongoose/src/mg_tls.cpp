/* TLS client over Mbed TLS: the server's chain is always verified against the given
 * authorities, the name is sent as SNI and checked against the certificate, and every
 * certificate's validity period against the device's clock; the random generator is seeded from
 * the external entropy hook alone. Wire bytes go through the connection's buffers (`rtls` in,
 * `send` out). */

#include "mbedtls_device_time.h"
#include "mbedtls_external_rng.h"
#include "mg_internal.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// State of one TLS connection, reached as c->tls and as the context of the wire callbacks.
// mg_tls_init builds it; handshake then runs on connect and on arriving bytes until is_tls_hs
// drops, after which mg_tls_on_read decrypts into c->recv and mg_tls_send encrypts through
// write_plain. conf keeps pointers to ca, cert, key and drbg, and ssl keeps one to conf, so they
// share one allocation and one release in free_state.
struct TlsState {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ctr_drbg_context drbg;
    struct mg_iobuf pending; /* plaintext sent before the handshake finished */
    struct mg_connection* c;
};

// Seed callback for the CTR_DRBG. A short result counts as a failure, because the library takes a
// 0 return to mean that all len bytes were filled.
int entropy(void* context, unsigned char* output, size_t len) {
    (void)context;
    size_t produced = 0;
    if (mbedtls_psa_external_get_random(nullptr, output, len, &produced) != 0 || produced != len) {
        return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    }
    return 0;
}

// Reports the whole buffer as taken once mg_send_raw accepts it, so the library is never asked to
// retry; a refusal becomes a hard error that ends the current write or handshake.
int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    TlsState* tls = static_cast<TlsState*>(ctx);
    return mg_send_raw(tls->c, buf, len) ? (int)len : MBEDTLS_ERR_SSL_ALLOC_FAILED;
}

// Moves at most len ciphertext bytes from the front of rtls. With 300 bytes waiting and 5 asked
// for, 5 are copied and 295 stay for the next call.
int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    TlsState* tls = static_cast<TlsState*>(ctx);
    struct mg_iobuf* io = &tls->c->rtls;
    // An empty buffer must give WANT_READ and not 0, which the library would take for the end of
    // the connection.
    if (io->len == 0) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    size_t n = io->len < len ? io->len : len;
    memcpy(buf, io->buf, n);
    mg_iobuf_del(io, 0, n);
    return (int)n;
}

void debug_out(void* ctx, int level, const char* file, int line, const char* text) {
    (void)ctx;
    (void)level;
    size_t n = strlen(text);
    // The text is const, so the line ending is dropped by shortening the printed length: "ok\r\n"
    // goes from 4 to 2.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) {
        n--;
    }
    MG_VERBOSE(("%s:%d %.*s", file, line, (int)n, text));
}

/* PEM text must end in a NUL that its length counts. */
bool parse_pem_certs(mbedtls_x509_crt* crt, struct mg_str pem) {
    char* copy = static_cast<char*>(malloc(pem.len + 1));
    if (copy == nullptr) {
        return false;
    }
    memcpy(copy, pem.buf, pem.len);
    copy[pem.len] = '\0';
    int r = mbedtls_x509_crt_parse(crt, reinterpret_cast<unsigned char*>(copy), pem.len + 1);
    free(copy);
    // The parser returns a positive count when some certificates of a bundle fail, so asking for 0
    // refuses a bundle that is only partly readable.
    return r == 0;
}

// Follows the same NUL rule as parse_pem_certs. No password is passed, so an encrypted key fails
// to parse.
bool parse_pem_key(mbedtls_pk_context* key, struct mg_str pem) {
    char* copy = static_cast<char*>(malloc(pem.len + 1));
    if (copy == nullptr) {
        return false;
    }
    memcpy(copy, pem.buf, pem.len);
    copy[pem.len] = '\0';
    int r = mbedtls_pk_parse_key(key, reinterpret_cast<unsigned char*>(copy), pem.len + 1, nullptr, 0);
    // The copy holds the private key and is wiped before the heap gets it back; a plain memset
    // just before free could be optimised away.
    mbedtls_platform_zeroize(copy, pem.len);
    free(copy);
    return r == 0;
}

/* An X.509 time as seconds since 1970 (UTC). */
int64_t x509_seconds(const mbedtls_x509_time& t) {
    // struct tm counts years from 1900 and months from 0, and timegm ignores the local time zone.
    // 2024-03-01 00:00:00 becomes tm_year 124, tm_mon 2 and 1709251200 seconds.
    struct tm tm = {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.mon - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.min;
    tm.tm_sec = t.sec;
    return (int64_t)timegm(&tm);
}

/* The library judged the dates by the host's clock: judged again by the device's. */
int verify_dates(void* context, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    (void)context;
    (void)depth;
    // Just the two date flags are recomputed, so other findings such as an untrusted issuer
    // survive. Both ends are inclusive: a certificate passes at the very second of valid_to and
    // expires one second later. The verdict travels in the flags; a nonzero return would abort the
    // verification itself.
    const int64_t now = mbedtls_device_time();
    *flags &= ~(uint32_t)(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
    if (now < x509_seconds(crt->valid_from)) {
        *flags |= MBEDTLS_X509_BADCERT_FUTURE;
    }
    if (now > x509_seconds(crt->valid_to)) {
        *flags |= MBEDTLS_X509_BADCERT_EXPIRED;
    }
    return 0;
}

// Prefers the certificate findings to the error code, since a refused chain otherwise yields one
// general message. It may run before c->tls has a usable session.
void tls_fail(struct mg_connection* c, const char* what, int code) {
    char text[96];
    mbedtls_strerror(code, text, sizeof(text));
    TlsState* tls = static_cast<TlsState*>(c->tls);
    uint32_t flags = tls == nullptr ? 0 : mbedtls_ssl_get_verify_result(&tls->ssl);
    // All ones is the library's answer when no verification result exists, as after a failed seed
    // in mg_tls_init; the text of the code is used then.
    if (flags != 0 && flags != (uint32_t)-1) {
        char info[160];
        mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
        size_t n = strlen(info);
        while (n > 0 && info[n - 1] == '\n') {
            info[--n] = '\0';
        }
        /* Dates cannot be judged by a clock that still counts from its first start. */
        bool dates = (flags & (MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE)) != 0;
        mg_error(c, "TLS %s: %s%s", what, info,
                 dates && !mbedtls_device_time_is_set() ? " (the device clock has not been set)" : "");
    } else {
        mg_error(c, "TLS %s: %s", what, text);
    }
}

// mbedtls_ssl_write takes at most one record per call, hence the loop. With a 16384-byte record
// limit, 20000 bytes go as 16384 and then 3616.
void write_plain(struct mg_connection* c, const unsigned char* buf, size_t len) {
    TlsState* tls = static_cast<TlsState*>(c->tls);
    while (len > 0 && !c->is_closing) {
        int r = mbedtls_ssl_write(&tls->ssl, buf, len);
        if (r <= 0) {
            if (r != MBEDTLS_ERR_SSL_WANT_WRITE && r != MBEDTLS_ERR_SSL_WANT_READ) {
                tls_fail(c, "write", r);
            }
            return;
        }
        buf += r;
        len -= (size_t)r;
    }
}

// Advances the handshake as far as the received bytes allow. On WANT_READ it returns with
// is_tls_hs still set, and the next mg_tls_on_read resumes from the state kept in ssl.
void handshake(struct mg_connection* c) {
    TlsState* tls = static_cast<TlsState*>(c->tls);
    int r = mbedtls_ssl_handshake(&tls->ssl);
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return;
    }
    if (r != 0) {
        tls_fail(c, "handshake", r);
        return;
    }
    c->is_tls_hs = 0;
    mg_call(c, MG_EV_TLS_HS, nullptr);
    if (tls->pending.len > 0) {
        write_plain(c, tls->pending.buf, tls->pending.len);
    }
    mg_iobuf_free(&tls->pending);
}

// Also works on a state whose setup stopped halfway, because mg_tls_init runs the init calls
// before any step that can fail.
void free_state(TlsState* tls) {
    mbedtls_ssl_free(&tls->ssl);
    mbedtls_ssl_config_free(&tls->conf);
    mbedtls_x509_crt_free(&tls->ca);
    mbedtls_x509_crt_free(&tls->cert);
    mbedtls_pk_free(&tls->key);
    mbedtls_ctr_drbg_free(&tls->drbg);
    mg_iobuf_free(&tls->pending);
    delete tls;
}

} // namespace

// Until c->tls is set, a failure must free the state here; after that, the state stays attached
// and mg_tls_free releases it. A second call on the same connection does nothing.
extern "C" void mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts) {
    if (c->tls != nullptr) {
        return;
    }
    TlsState* tls = new (std::nothrow) TlsState;
    if (tls == nullptr) {
        mg_error(c, "TLS: out of memory");
        return;
    }
    tls->c = c;
    mbedtls_ssl_init(&tls->ssl);
    mbedtls_ssl_config_init(&tls->conf);
    mbedtls_x509_crt_init(&tls->ca);
    mbedtls_x509_crt_init(&tls->cert);
    mbedtls_pk_init(&tls->key);
    mbedtls_ctr_drbg_init(&tls->drbg);
    tls->pending = {nullptr, 0, 0, MG_IO_SIZE};
    /* What the caller queued before TLS started (a protocol's first packet) is plaintext: it goes
     * out encrypted after the handshake. */
    if (c->send.len > 0) {
        if (mg_iobuf_add(&tls->pending, 0, c->send.buf, c->send.len) != c->send.len) {
            free_state(tls);
            mg_error(c, "TLS: out of memory");
            return;
        }
        // Emptied because these bytes would otherwise reach the wire unencrypted, ahead of the
        // handshake.
        mg_iobuf_free(&c->send);
    }
    // Attached before the seeding so that tls_fail can find the state.
    c->tls = tls;
    c->is_tls = 1;
    c->is_tls_hs = 1;

    static const unsigned char PERSONALISATION[] = "mongoose tls client";
    int r = mbedtls_ctr_drbg_seed(&tls->drbg, entropy, nullptr, PERSONALISATION, sizeof(PERSONALISATION) - 1);
    if (r != 0) {
        tls_fail(c, "random seed", r);
        return;
    }
    if (opts == nullptr || opts->ca.len == 0 || !parse_pem_certs(&tls->ca, opts->ca)) {
        mg_error(c, "TLS: no usable CA certificate");
        return;
    }
    // The client certificate is optional, but once given it needs a key that parses.
    if (opts->cert.len > 0) {
        if (!parse_pem_certs(&tls->cert, opts->cert) || opts->key.len == 0 ||
            !parse_pem_key(&tls->key, opts->key)) {
            mg_error(c, "TLS: bad client certificate or key");
            return;
        }
    }
    // The defaults come first because the calls below replace some of the values they set.
    r = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) {
        tls_fail(c, "config", r);
        return;
    }
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, nullptr);
    mbedtls_ssl_conf_verify(&tls->conf, verify_dates, nullptr);
    mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->drbg);
    mbedtls_ssl_conf_dbg(&tls->conf, debug_out, nullptr);
    // The threshold is global to the library and is read from mg_log_level here, so a later
    // mg_log_set reaches it with the next mg_tls_init.
    mbedtls_debug_set_threshold(mg_log_level >= MG_LL_VERBOSE ? 3 : 0);
    if (opts->cert.len > 0 && (r = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->cert, &tls->key)) != 0) {
        tls_fail(c, "client certificate", r);
        return;
    }
    if ((r = mbedtls_ssl_setup(&tls->ssl, &tls->conf)) != 0) {
        tls_fail(c, "setup", r);
        return;
    }
    if (opts->name.len > 0) {
        char name[256];
        // An mg_str need not end in a NUL while the library wants a C string, so one byte of the
        // buffer is kept for it.
        size_t n = opts->name.len < sizeof(name) - 1 ? opts->name.len : sizeof(name) - 1;
        memcpy(name, opts->name.buf, n);
        name[n] = '\0';
        if ((r = mbedtls_ssl_set_hostname(&tls->ssl, name)) != 0) {
            tls_fail(c, "server name", r);
            return;
        }
    }
    mbedtls_ssl_set_bio(&tls->ssl, tls, bio_send, bio_recv, nullptr);
    // While the socket is still connecting, the first handshake step is left to mg_tls_on_connect.
    if (!c->is_connecting && !c->is_listening) {
        handshake(c);
    }
}

void mg_tls_on_connect(struct mg_connection* c) {
    if (c->tls != nullptr && c->is_tls_hs && !c->is_closing) {
        handshake(c);
    }
}

// Finishes the handshake if needed, then turns ciphertext in rtls into plaintext in c->recv,
// raising MG_EV_READ for each piece.
void mg_tls_on_read(struct mg_connection* c) {
    TlsState* tls = static_cast<TlsState*>(c->tls);
    if (tls == nullptr || c->is_closing) {
        return;
    }
    if (c->is_tls_hs) {
        handshake(c);
        // Once the handshake is done the code falls through to reading, as application data may
        // have arrived together with the last handshake bytes.
        if (c->is_tls_hs || c->is_closing) {
            return;
        }
    }
    // Runs until WANT_READ: the library may hold several records, or the rest of one, with no
    // further network event to announce them.
    for (;;) {
        if (c->recv.len >= MG_MAX_RECV_SIZE) {
            mg_error(c, "MG_MAX_RECV_SIZE");
            return;
        }
        if (c->recv.size - c->recv.len < MG_IO_SIZE &&
            !mg_iobuf_resize(&c->recv, c->recv.len + MG_IO_SIZE)) {
            mg_error(c, "OOM");
            return;
        }
        size_t space = c->recv.size - c->recv.len;
        // Resizing may give room beyond the limit, so the read is capped to end exactly at
        // MG_MAX_RECV_SIZE.
        if (c->recv.len + space > MG_MAX_RECV_SIZE) {
            space = MG_MAX_RECV_SIZE - c->recv.len;
        }
        int r = mbedtls_ssl_read(&tls->ssl, c->recv.buf + c->recv.len, space);
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            return;
        }
        // An end of stream or a close notice drains the connection and is not reported as an
        // error.
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            c->is_draining = 1;
            return;
        }
        if (r < 0) {
            tls_fail(c, "read", r);
            return;
        }
        c->recv.len += (size_t)r;
        long n = r;
        mg_call(c, MG_EV_READ, &n);
        // The handler may have closed the connection, so the flag is tested before the next read.
        if (c->is_closing) {
            return;
        }
    }
}

bool mg_tls_send(struct mg_connection* c, const void* buf, size_t len) {
    TlsState* tls = static_cast<TlsState*>(c->tls);
    if (tls == nullptr) {
        return mg_send_raw(c, buf, len);
    }
    // No keys exist yet, so the plaintext is parked and handshake writes it out later.
    if (c->is_tls_hs) {
        return mg_iobuf_add(&tls->pending, tls->pending.len, buf, len) == len;
    }
    write_plain(c, static_cast<const unsigned char*>(buf), len);
    return !c->is_closing;
}

void mg_tls_free(struct mg_connection* c) {
    if (c->tls != nullptr) {
        free_state(static_cast<TlsState*>(c->tls));
        c->tls = nullptr;
    }
}
