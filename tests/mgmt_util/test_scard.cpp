// The utility's side of the smart-card link against the card utility's
// stand-in: one link per batch (one accept, one hello, the batch's frames,
// one end frame), plain and TLS, IPv4 and IPv6, and the card's and the
// frame's failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mgmt_config.h"
#include "scard_link.h"
#include "scard_listener.h"
#include "scard_standin.h"
#include "server_link.h"
#include "temp_dir.h"
#include "testpki.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AW_ALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AW_ALLOC_HOOKS 1
#endif
#ifdef AW_ALLOC_HOOKS
#include <sanitizer/allocator_interface.h>

#include <atomic>
#endif

namespace {

using aw::scard::ScardStandin;
using aw::scard::StandinConfig;

// A port free on the loopback address of the family at the time of asking.
uint16_t free_port(int family) {
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    close(fd);
    return port;
}

uint32_t le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct LinkCase {
    const char *name;
    bool tls;
    bool ipv6;
    size_t write_chunk;  // the stand-in's answers in pieces (several TLS records)
};

class ScardLink : public testing::TestWithParam<LinkCase> {
  protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        amberw::listen_on_loopback_only(true);
        dir_ = std::make_unique<aw::TempDir>("aw-mgmt-scard");
        pki_ = std::make_unique<aw::testpki::TestPki>(aw::testpki::write_test_pki(dir_->path()));
        amberw::ssl_library_init();
    }
    static void TearDownTestSuite() {
        pki_.reset();
        dir_.reset();
    }

    // Configures the listener as the configuration file would.
    void listen_as(bool tls, bool ipv6, bool enable = true) {
        amberw::ScardListenerConfig &c = amberw::conf.scard;
        std::memset(&c, 0, sizeof c);
        c.enable = enable;
        c.address_family = ipv6 ? AF_INET6 : AF_INET;
        c.port = free_port(c.address_family);
        c.ssl = tls;
        std::snprintf(c.certificate, sizeof c.certificate, "%s", pki_->server.cert.c_str());
        std::snprintf(c.pkey, sizeof c.pkey, "%s", pki_->server.key.c_str());
        ASSERT_EQ(amberw::scard_setup(&c), 0);
        host_ = ipv6 ? "::1" : "127.0.0.1";
    }

    StandinConfig card_config() const {
        StandinConfig sc;
        sc.host = host_;
        sc.port = static_cast<uint16_t>(amberw::conf.scard.port);
        sc.tls = amberw::conf.scard.ssl != 0;
        sc.ca_file = pki_->ca_cert;
        sc.reconnect = true;
        return sc;
    }

    void TearDown() override {
        amberw::scard_end_commands();
        amberw::scard_shutdown();
        amberw::scard_destroy();
        if (amberw::scard_conn.fd >= 0) close(amberw::scard_conn.fd);
        amberw::scard_conn.fd = -1;
        std::memset(&amberw::conf.scard, 0, sizeof amberw::conf.scard);
    }

    static inline std::unique_ptr<aw::TempDir> dir_;
    static inline std::unique_ptr<aw::testpki::TestPki> pki_;
    std::string host_;
};

// Two signatures in one batch go over one link: one accept, one hello, two
// sign frames, then one end frame, which gets no answer. The next batch
// needs a new connection.
TEST_P(ScardLink, TwoSignaturesInOneBatchThenANewLink) {
    const LinkCase &c = GetParam();
    listen_as(c.tls, c.ipv6);
    StandinConfig sc = card_config();
    sc.write_chunk = c.write_chunk;
    ScardStandin card(sc);
    std::string err;
    ASSERT_TRUE(card.start(&err)) << err;

    const uint8_t data[2][5] = {{'f', 'i', 'r', 's', 't'}, {'o', 't', 'h', 'e', 'r'}};
    testing::internal::CaptureStdout();
    amberw::scard_first_command();
    ASSERT_EQ(amberw::scard_init(), 0);
    uint8_t *sig[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(amberw::scard_init(), 0) << "the link is up";
        sig[i] = amberw::scard_get_signature(data[i], sizeof data[i]);
        ASSERT_NE(sig[i], nullptr);
    }
    amberw::scard_end_commands();
    amberw::scard_shutdown();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Handshake completed with smard card util"), std::string::npos) << out;

    ASSERT_TRUE(card.wait_ends(1));
    EXPECT_EQ(card.links(), 1u);
    auto frames = card.requests();
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(data[i], sizeof data[i], digest);
        EXPECT_EQ(le32(frames[i].bytes), 2u);
        EXPECT_EQ(std::memcmp(frames[i].bytes + 13, digest, sizeof digest), 0);
        EXPECT_EQ(le32(frames[i].bytes + 269), 32u);
        auto expect = card.signature_for(digest);
        EXPECT_EQ(std::memcmp(sig[i], expect.data(), expect.size()), 0);
        std::free(sig[i]);
    }
    EXPECT_EQ(le32(frames[2].bytes), 100u);
    EXPECT_EQ(amberw::scard_init_done, 0);
    EXPECT_EQ(amberw::scard_conn.fd, -1) << "nothing listens between batches";

    // The next batch: a second connection of the card utility.
    testing::internal::CaptureStdout();
    amberw::scard_first_command();
    const uint8_t random[16] = {1, 2, 3};
    EXPECT_EQ(amberw::scard_init(), 0);
    EXPECT_EQ(amberw::scard_send_random(random, sizeof random), 0);
    amberw::scard_end_commands();
    amberw::scard_shutdown();
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(card.wait_ends(2)) << out;
    EXPECT_EQ(card.links(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Links, ScardLink,
                         testing::Values(LinkCase{"Plain", false, false, 0},
                                         LinkCase{"Tls", true, false, 0},
                                         LinkCase{"PlainIpv6", false, true, 0},
                                         LinkCase{"TlsIpv6", true, true, 0},
                                         LinkCase{"TlsAnswerInPieces", true, false, 3000},
                                         LinkCase{"PlainAnswerInPieces", false, false, 3000}),
                         [](const testing::TestParamInfo<LinkCase> &i) { return i.param.name; });

class ScardFailures : public ScardLink {};

// With the listener off every card operation fails at once.
TEST_F(ScardFailures, ListenerDisabled) {
    listen_as(false, false, false);
    testing::internal::CaptureStdout();
    amberw::scard_first_command();
    EXPECT_EQ(amberw::scard_init(), 128);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error Scard is not enabled in conf\n");
}

// A card answer with a non-zero status fails the command, whichever it is;
// the link stays up for the batch and is closed at its end.
TEST_F(ScardFailures, CardStatusFailsTheCommand) {
    listen_as(true, false);
    StandinConfig sc = card_config();
    sc.command_status = {{2, 7}, {12, 3}};
    ScardStandin card(sc);
    std::string err;
    ASSERT_TRUE(card.start(&err)) << err;
    const uint8_t data[32] = {};
    testing::internal::CaptureStdout();
    amberw::scard_first_command();
    ASSERT_EQ(amberw::scard_init(), 0);
    EXPECT_EQ(amberw::scard_get_signature(data, sizeof data), nullptr);
    EXPECT_EQ(amberw::scard_send_random(data, sizeof data), 128);
    uint32_t len = sizeof data;
    uint8_t buf[32];
    EXPECT_EQ(amberw::scard_get_kek(buf, &len), 128) << "nothing stored";
    amberw::scard_end_commands();
    amberw::scard_shutdown();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed SmartCard operation over network\nFailed to Get Signature\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("Failed SmartCard operation over network\nFailed to send data over network\n"),
        std::string::npos)
        << out;
    ASSERT_TRUE(card.wait_ends(1));
    EXPECT_EQ(card.requests().size(), 4u);
}

// Certificates of up to 8192 bytes travel with their length and argument;
// one byte more is refused before anything is sent. Data read back is held
// to the caller's buffer and to the frame's area.
TEST_F(ScardFailures, CertificateAndDataBounds) {
    listen_as(false, false);
    ScardStandin card(card_config());
    std::string err;
    ASSERT_TRUE(card.start(&err)) << err;
    std::string cert(8193, 'c');
    testing::internal::CaptureStdout();
    amberw::scard_first_command();
    ASSERT_EQ(amberw::scard_init(), 0);
    EXPECT_EQ(amberw::scard_send_cert(reinterpret_cast<const uint8_t *>(cert.data()), 8192, 8), 0);
    EXPECT_EQ(amberw::scard_send_cert(reinterpret_cast<const uint8_t *>(cert.data()), 8193, 8),
              128);
    std::string got(8192, 0);
    uint32_t len = 8192;
    EXPECT_EQ(amberw::scard_get_cert(reinterpret_cast<uint8_t *>(&got[0]), &len, 8), 0);
    EXPECT_EQ(len, 8192u);
    EXPECT_EQ(got, cert.substr(0, 8192));
    len = 8191;
    EXPECT_EQ(amberw::scard_get_cert(reinterpret_cast<uint8_t *>(&got[0]), &len, 8), 128)
        << "longer than the caller's buffer";
    const std::string kbk(4096, 'k');
    EXPECT_EQ(amberw::scard_send_kbk(reinterpret_cast<const uint8_t *>(kbk.data()), 4096), 0);
    EXPECT_EQ(amberw::scard_send_kbk(reinterpret_cast<const uint8_t *>(kbk.data()), 4097), 128);
    amberw::scard_end_commands();
    amberw::scard_shutdown();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to copy certificate\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to copy data\n"), std::string::npos) << out;
    ASSERT_TRUE(card.wait_ends(1));
    auto frames = card.requests();
    ASSERT_EQ(frames.size(), 5u) << "two puts, two gets, one end";
    EXPECT_EQ(le32(frames[0].bytes), 10u);
    EXPECT_EQ(le32(frames[0].bytes + 8205), 8192u);
    EXPECT_EQ(le32(frames[0].bytes + 8209), 8u);
    EXPECT_EQ(le32(frames[1].bytes), 11u);
    EXPECT_EQ(le32(frames[1].bytes + 13), 8u);
    EXPECT_EQ(le32(frames[3].bytes), 16u);
    EXPECT_EQ(le32(frames[3].bytes + 4109), 4096u);
}

// An answer whose length word points past the frame's data area is refused,
// even for a caller's buffer that is larger.
TEST_F(ScardFailures, LengthWordBeyondTheArea) {
    listen_as(false, false);
    StandinConfig sc = card_config();
    sc.answer_length = 4097;
    ScardStandin card(sc);
    std::string err;
    ASSERT_TRUE(card.start(&err)) << err;
    const uint8_t random[8] = {9};
    std::unique_ptr<uint8_t[]> buf(new uint8_t[8192]);
    uint32_t len = 8192;
    testing::internal::CaptureStdout();
    amberw::scard_first_command();
    ASSERT_EQ(amberw::scard_init(), 0);
    ASSERT_EQ(amberw::scard_send_random(random, sizeof random), 0);
    EXPECT_EQ(amberw::scard_get_random(buf.get(), &len), 128);
    EXPECT_EQ(len, 8192u) << "the length is left as it was";
    amberw::scard_end_commands();
    amberw::scard_shutdown();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to copy data\n"),
              std::string::npos);
}

#ifdef AW_ALLOC_HOOKS
// Follows every block this thread allocates while armed and looks into each
// as it is freed (the sanitizer calls the hook before it releases the
// block) for the key bytes: the card frames, and the TLS layer's record
// buffers, where records are decrypted in place.
namespace block_watch {
constexpr size_t kSlots = 8192;
struct Block {
    const volatile void *p;
    size_t size;
};
std::atomic<bool> armed{false};
std::atomic<pthread_t> owner{};
Block blocks[kSlots];
std::atomic<size_t> used{0}, frames_freed{0}, with_secret{0};
uint8_t secret[32];

bool watching() {
    return armed && pthread_equal(owner, pthread_self());
}

void on_malloc(const volatile void *p, size_t size) {
    if (!watching()) return;
    size_t i = used.fetch_add(1);
    if (i < kSlots) blocks[i] = {p, size};
}

bool holds_secret(const volatile uint8_t *b, size_t size) {
    for (size_t off = 0; off + sizeof secret <= size; ++off) {
        size_t k = 0;
        while (k < sizeof secret && b[off + k] == secret[k]) ++k;
        if (k == sizeof secret) return true;
    }
    return false;
}

void on_free(const volatile void *p) {
    if (!watching() || !p) return;
    for (size_t i = 0; i < std::min<size_t>(used, kSlots); ++i) {
        if (blocks[i].p != p) continue;
        blocks[i].p = nullptr;
        if (blocks[i].size == sizeof(amberw::ScardFrameBuf)) ++frames_freed;
        if (holds_secret(static_cast<const volatile uint8_t *>(p), blocks[i].size)) ++with_secret;
        return;
    }
}
}  // namespace block_watch
#endif

// The frames that carry a key encryption or backup key, both ways, and the
// link's buffers hold no trace of the key once their memory is given back.
TEST_F(ScardFailures, KeyFramesAreWipedBeforeTheyAreFreed) {
#ifndef AW_ALLOC_HOOKS
    GTEST_SKIP() << "needs the sanitizer's allocation hooks";
#else
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(
                                      block_watch::on_malloc, block_watch::on_free) != 0;
    ASSERT_TRUE(installed);
    for (size_t i = 0; i < sizeof block_watch::secret; ++i)
        block_watch::secret[i] = static_cast<uint8_t>(0xA0 + i * 7);
    const uint8_t *key = block_watch::secret;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS link" : "plain link");
        listen_as(tls, false);
        ScardStandin card(card_config());
        std::string err;
        ASSERT_TRUE(card.start(&err)) << err;
        block_watch::used = 0;
        block_watch::frames_freed = 0;
        block_watch::with_secret = 0;
        block_watch::owner = pthread_self();
        block_watch::armed = true;
        testing::internal::CaptureStdout();
        amberw::scard_first_command();
        EXPECT_EQ(amberw::scard_init(), 0);
        EXPECT_EQ(amberw::scard_send_kek(key, sizeof block_watch::secret), 0);
        EXPECT_EQ(amberw::scard_send_kbk(key, sizeof block_watch::secret), 0);
        uint8_t back[64];
        uint32_t len = sizeof back;
        EXPECT_EQ(amberw::scard_get_kek(back, &len), 0);
        // Compared in place: a string copy would be a block freed with the key.
        EXPECT_TRUE(len == sizeof block_watch::secret && std::memcmp(back, key, len) == 0)
            << "the card's KEK";
        len = sizeof back;
        EXPECT_EQ(amberw::scard_get_kbk(back, &len), 0);
        EXPECT_TRUE(len == sizeof block_watch::secret && std::memcmp(back, key, len) == 0)
            << "the card's KBK";
        OPENSSL_cleanse(back, sizeof back);
        amberw::scard_end_commands();
        amberw::scard_shutdown();
        block_watch::armed = false;
        testing::internal::GetCapturedStdout();
        EXPECT_LT(block_watch::used, block_watch::kSlots);
        EXPECT_EQ(block_watch::frames_freed, 9u)
            << "a request and an answer frame per command, and the end frame";
        EXPECT_EQ(block_watch::with_secret, 0u);
        ASSERT_TRUE(card.wait_ends(1));
        TearDown();
    }
#endif
}

// No card utility connects: the accept gives up after 30 seconds (slow).
// The listening socket stays for the next try, which takes a connection
// without listening again.
TEST_F(ScardFailures, NoConnectionWithin30Seconds) {
    listen_as(false, false);
    testing::internal::CaptureStdout();
    amberw::scard_first_command();
    EXPECT_EQ(amberw::scard_init(), 128);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Waiting for client connection....\n"
                       "timeout occured.. waiting for connection \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(amberw::scard_server_conn.fd, -1);
    ASSERT_GE(amberw::scard_conn.fd, 0);

    ScardStandin card(card_config());
    std::string err;
    ASSERT_TRUE(card.start(&err)) << err;
    testing::internal::CaptureStdout();
    EXPECT_EQ(amberw::scard_init(), 0);
    amberw::scard_end_commands();
    amberw::scard_shutdown();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Starting server"), std::string::npos) << out;
    EXPECT_TRUE(card.wait_ends(1));
}

}  // namespace
