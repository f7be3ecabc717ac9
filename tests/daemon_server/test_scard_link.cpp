// The daemon's side of the smart-card link over the real connection layer:
// a "listendf" listener on loopback (plain, or TLS with the daemon's
// dual-factor context), the smart-card utility stand-in at the far end, and
// doubles of the cluster-wide operations that the link hands answers to.
#include <event2/buffer.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "net_harness.h"
#include "scard_link.h"
#include "scard_standin.h"
#include "tls_ctx.h"

namespace {

using aw::scard::ScardStandin;
using aw::scard::StandinConfig;
using Bytes = std::vector<uint8_t>;

// What the link handed on.
struct Reply {
    uint32_t status;
    uint64_t op_ctx;
    uint8_t index;
    Bytes msg;
};
// Guards g_replies: the hook fills it from the connection layer while the test body polls it, so
// readers take the lock too.
std::mutex g_mu;
std::vector<Reply> g_replies;
std::atomic<int> g_link_ups{0};

void on_link_up() {
    g_link_ups++;
}

int on_sm_reply(DaemonMsgHeader *hdr, const uint8_t *msg, uint32_t len) {
    std::lock_guard<std::mutex> g(g_mu);
    // The message is copied into the record, because the test looks at it after this call has
    // returned.
    g_replies.push_back({hdr->status, hdr->op_ctx, hdr->serveridx, Bytes(msg, msg + len)});
    return 0;
}

size_t reply_count() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_replies.size();
}

// The daemon's callbacks, reduced to what reaches the link.
uint64_t df_watermark(Connection *conn, short) {
    // Zero asks for no minimum amount of input, so even a few bytes of a hello are passed to the
    // link, which puts the pieces together itself. Other connections wait for a whole message
    // header.
    return conn->conn_type == ConnType::Df ? 0 : DAEMON_MSG_HEADER_SIZE;
}
void *df_newconn(Connection *conn) {
    return conn->conn_type == ConnType::Df ? scard_link_newconn(conn) : nullptr;
}
void df_connevcb(int code, Connection *conn, evbuffer *input, const uint8_t *) {
    if (code == CONN_EVENT_DATA && conn->conn_type == ConnType::Df) scard_link_data(conn, input);
}
void df_closeconn(Connection *conn, int) {
    if (conn->conn_type == ConnType::Df) scard_link_closed(conn);
}

class ScardLink : public nettest::NetLayerTest {
  protected:
    void SetUp() override {
        NetLayerTest::SetUp();
        {
            // The replies and the counter are globals that outlive a test, so each test starts by
            // emptying them; the waits below count from zero.
            std::lock_guard<std::mutex> g(g_mu);
            g_replies.clear();
        }
        g_link_ups = 0;
        ScardLinkHooks hooks{};
        hooks.link_up = on_link_up;
        hooks.sm_reply = on_sm_reply;
        scard_link_set_hooks(&hooks);
    }
    void TearDown() override {
        // The base teardown runs first, so the hooks and the TLS context are still in place for
        // any callback it causes. SSL_CTX_free accepts the null pointer that a plain test leaves.
        NetLayerTest::TearDown();
        scard_link_set_hooks(nullptr);
        SSL_CTX_free(df_ctx_);
    }
    // Must run before standin_config(), which takes both the port and the choice of TLS from what
    // is set here. Without TLS, df_ctx_ stays null and the listener is plain.
    void start_listener(bool tls) {
        LibevMultiConfig cfg = nettest::base_config(2);
        cfg.callbacks.getwatermark = df_watermark;
        cfg.callbacks.newconn = df_newconn;
        cfg.callbacks.connevcb = df_connevcb;
        cfg.callbacks.closeconn = df_closeconn;
        if (tls) {
            df_ctx_ = create_ssl_ctx(pki().server.cert.c_str(), pki().server.key.c_str(), nullptr,
                                     "default", 1);
            ASSERT_NE(df_ctx_, nullptr);
        }
        nettest::add_tcp_listener(cfg, "listendf", static_cast<int>(ConnType::DfListener), df_ctx_);
        start(cfg);
        port_ = nettest::listener_port(0);
        ASSERT_NE(port_, 0);
    }
    StandinConfig standin_config() {
        StandinConfig c;
        // The port is known only once the listener has started, so a configuration made earlier
        // would carry port 0.
        c.port = port_;
        c.tls = df_ctx_ != nullptr;
        c.ca_file = df_ctx_ ? pki().ca_cert : "";
        return c;
    }
    std::unique_ptr<ScardStandin> connect(const StandinConfig &c) {
        auto s = std::make_unique<ScardStandin>(c);
        std::string err;
        // A failed start is recorded but does not end the test, as ASSERT cannot be used in a
        // function that returns a value; the caller's next wait then fails.
        EXPECT_TRUE(s->start(&err)) << err;
        return s;
    }
    bool wait_until(const std::function<bool()> &pred) {
        // Tries 2000 times at 10 ms, so it gives up after about 20 seconds. The condition is
        // tested before the first sleep and returns at once if it already holds.
        for (int i = 0; i < 2000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // A sign request for `data`, checked at the stand-in and handed back.
    void sign_round_trip(ScardStandin &s, size_t requests_before, uint64_t ctx, uint8_t index) {
        const Bytes data = {'t', 'o', 'k', 'e', 'n', static_cast<uint8_t>(index)};
        const size_t replies_before = reply_count();
        uint32_t status = 0;
        ASSERT_EQ(send_df_get_sign_req(&status, data.data(), data.size(), ctx, index), 0);
        ASSERT_TRUE(s.wait_requests(requests_before + 1));
        const ScardFrame req = s.requests().back();
        // The daemon sends the SHA-256 of the data and not the data, so the digest is computed
        // here separately and looked for at offset 13 of the frame.
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(data.data(), data.size(), digest);
        EXPECT_EQ(scard_frame_code(req), 2u);
        EXPECT_EQ(scard_frame_context(req), ctx);
        EXPECT_EQ(scard_frame_index(req), index);
        EXPECT_EQ(std::memcmp(req.bytes + 13, digest, sizeof digest), 0);
        ASSERT_TRUE(wait_until([&] { return reply_count() > replies_before; }));
        Reply r;
        {
            std::lock_guard<std::mutex> g(g_mu);
            r = g_replies.back();
        }
        EXPECT_EQ(r.op_ctx, ctx);
        EXPECT_EQ(r.index, index);
        EXPECT_EQ(r.status, 0u);
        // The whole message is compared, length included, so padding from the frame's fixed data
        // area would show up.
        EXPECT_EQ(r.msg, s.signature_for(digest));
    }

    // Null stands for a plain listener. The fixture owns the context and frees it in TearDown.
    SSL_CTX *df_ctx_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(ScardLink, HelloTable) {
    start_listener(false);
    struct Row {
        DfHello hello;
        bool accepted;
        const char *line;
    };
    // The second row has word 9 and is still accepted, because the daemon does not check the word.
    // The refusals are by status or by version.
    const Row rows[] = {
        {{1, 0, 2, 4}, true, "Dual Factor Client received compatible version"},
        {{9, 0, 2, 4}, true, "Dual Factor Client received compatible version"},
        {{1, 1, 2, 4}, false, "Failed to complete handshake with SmartCard Util"},
        {{1, 0, 2, 5}, false, "Version Mismatch with SmartCard Util"},
        {{1, 0, 2, 3}, false, "Version Mismatch with SmartCard Util"},
        {{1, 0, 3, 4}, false, "Version Mismatch with SmartCard Util"},
    };
    int ups = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.hello.hello_word << "/" << r.hello.hello_status << "/"
                                        << int(r.hello.major) << "." << int(r.hello.minor));
        StandinConfig c = standin_config();
        c.hello = r.hello;
        auto s = connect(c);
        ASSERT_TRUE(s->wait_hello());
        const DfHello host = s->host_hello();
        EXPECT_EQ(host.hello_word, 1u);
        EXPECT_EQ(host.hello_status, 0u);
        EXPECT_EQ(host.major, 2);
        EXPECT_EQ(host.minor, 4);
        EXPECT_TRUE(wait_log(r.line));
        if (r.accepted) {
            EXPECT_TRUE(wait_until([&] { return g_link_ups == ups + 1; }));
            ups++;
            EXPECT_NE(get_df_client_connid(), nullptr);
            EXPECT_NE(log_text().find("Trying to login to servers as dual factor connection is "
                                      "established"),
                      std::string::npos);
            s->stop();
        } else {
            // The daemon closes a refused link; the utility must connect anew.
            EXPECT_TRUE(s->wait_closed());
            EXPECT_EQ(g_link_ups, ups);
        }
        // The next row must not connect before this one is unregistered, or it would be turned
        // away as a second utility.
        EXPECT_TRUE(wait_until([] { return !get_df_client_connected(); }));
        EXPECT_EQ(get_df_client_connid(), nullptr);
    }
}

TEST_F(ScardLink, SplitWritesAreReassembled) {
    start_listener(false);
    StandinConfig c = standin_config();
    c.hello_chunk = 3;    // the hello in 3+3+3+1 bytes
    c.write_chunk = 700;  // answers in 12 pieces
    // A real private key makes the signature verifiable with the matching certificate below.
    c.sign_key = pki().e2e_server.key;
    auto s = connect(c);
    ASSERT_TRUE(wait_until([] { return g_link_ups == 1; }));
    sign_round_trip(*s, 0, 0xABCDEF0123456789ull, 3);
    // The signature verifies with the card's public key (RSA PKCS#1 v1.5).
    Reply r;
    {
        std::lock_guard<std::mutex> g(g_mu);
        r = g_replies.back();
    }
    FILE *f = fopen(pki().e2e_server.cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(cert, nullptr);
    // This key is borrowed from the certificate, so it is not freed itself and the certificate
    // must outlive the verification.
    EVP_PKEY *pub = X509_get0_pubkey(cert);
    // The same bytes that sign_round_trip built for index 3. The verification hashes them itself,
    // so it succeeds only if the card signed the digest of exactly this data.
    const Bytes data = {'t', 'o', 'k', 'e', 'n', 3};
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(md, r.msg.data(), r.msg.size(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(md);
    X509_free(cert);
}

TEST_F(ScardLink, FailedSignAnswersCarryTheirCodeAndNoData) {
    start_listener(false);
    StandinConfig c = standin_config();
    c.sign_status = 0x77;
    auto s = connect(c);
    ASSERT_TRUE(wait_until([] { return g_link_ups == 1; }));
    uint32_t status = 0;
    const uint8_t data[] = {1, 2, 3};
    // A return of 0 means only that the request went out; the card's failure arrives later through
    // the reply hook, with its status 0x77 unchanged.
    ASSERT_EQ(send_df_get_sign_req(&status, data, sizeof data, 42, 1), 0);
    ASSERT_TRUE(wait_until([] { return reply_count() == 1; }));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_replies[0].status, 0x77u);
    EXPECT_EQ(g_replies[0].op_ctx, 42u);
    EXPECT_TRUE(g_replies[0].msg.empty());
}

TEST_F(ScardLink, SecondUtilityIsRefusedAndTheFirstStaysRegistered) {
    start_listener(false);
    auto first = connect(standin_config());
    ASSERT_TRUE(wait_until([] { return g_link_ups == 1; }));
    Connection *registered = get_df_client_connid();
    ASSERT_NE(registered, nullptr);

    auto second = connect(standin_config());
    EXPECT_TRUE(second->wait_closed());
    // The link is already closed here, so a zero wait is enough to ask whether a hello ever came:
    // a second utility is turned away before the daemon greets it.
    EXPECT_FALSE(second->wait_hello(std::chrono::milliseconds(0)));
    EXPECT_TRUE(wait_log("Already connected to smartcard util"));
    // The refused connection is destroyed, and its close does not end the
    // first utility's registration.
    EXPECT_TRUE(wait_log("Refused dual factor connection"));
    EXPECT_TRUE(get_df_client_connected());
    EXPECT_EQ(get_df_client_connid(), registered);
    EXPECT_EQ(log_text().find("Lost connection with dual factor client"), std::string::npos);
    sign_round_trip(*first, 0, 7, 0);

    // When the first utility goes, sign requests fail until another comes.
    first->stop();
    EXPECT_TRUE(wait_log("Lost connection with dual factor client"));
    // Waits for the registration to end, since the request below must find no utility and the
    // third one must not count as a second.
    EXPECT_TRUE(wait_until([] { return !get_df_client_connected(); }));
    uint32_t status = 0;
    const uint8_t data[] = {1};
    EXPECT_EQ(send_df_get_sign_req(&status, data, sizeof data, 1, 0), 1);
    EXPECT_EQ(status, 247u);
    auto third = connect(standin_config());
    // The count is 2 and not 3, because the refused utility never raised it.
    ASSERT_TRUE(wait_until([] { return g_link_ups == 2; }));
    sign_round_trip(*third, 0, 9, 2);
}

TEST_F(ScardLink, TlsWithTheDaemonsDualFactorContext) {
    start_listener(true);
    StandinConfig c = standin_config();
    c.write_chunk = 1000;  // frames arrive in several TLS records
    auto s = connect(c);
    ASSERT_TRUE(wait_until([] { return g_link_ups == 1; }));
    sign_round_trip(*s, 0, 0x1111, 4);
    sign_round_trip(*s, 1, 0x2222, 5);
    s->stop();
    EXPECT_TRUE(wait_log("Lost connection with dual factor client"));
}

TEST_F(ScardLink, NoUtilityNoSignRequest) {
    uint32_t status = 0;
    const uint8_t data[] = {1};
    EXPECT_EQ(send_df_get_sign_req(&status, data, sizeof data, 1, 0), 1);
    EXPECT_EQ(status, 247u);
    start_listener(false);
    StandinConfig c = standin_config();
    c.answer_hello = false;  // accepted but silent: no link yet
    auto s = connect(c);
    ASSERT_TRUE(s->wait_hello());
    // The connection counts as connected before its hello is answered, but sign requests still
    // fail with 247 until the handshake is complete.
    EXPECT_TRUE(wait_until([] { return get_df_client_connected(); }));
    // Reset so that the 247 below can only come from the second call.
    status = 0;
    EXPECT_EQ(send_df_get_sign_req(&status, data, sizeof data, 1, 0), 1);
    EXPECT_EQ(status, 247u);
    s->stop();
}

}  // namespace
