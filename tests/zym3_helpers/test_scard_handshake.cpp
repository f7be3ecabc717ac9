// The smart-card hello of a tool against a peer on a socketpair, plain and
// over TLS with the test PKI, one table of peer behaviours. The program is
// built twice: with the build's version (2.4) and with 2.5, and each row
// states its peer version relative to the build's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "df_hello.h"
#include "scard_handshake.h"
#include "temp_dir.h"
#include "testpki.h"
#include "zym3_helpers.h"

#ifndef AW_EXPECT_DF_MINOR
#error "the test program states the hello version it is built with"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Runs do_scard_handshake on one end of a socketpair while a peer on the other end plays a
// scripted part, and compares the return code, the printed text and the bytes the peer received.
// One table of rows drives both the plain and the TLS test through a common peer interface;
// separate tests cover a null connection and a peer that has already gone. In the table tests the
// peer runs in its own thread and reads until the tool's end closes, so that end must be closed
// before the thread is joined. The read bound and the SIGPIPE handler are process-wide, so guard
// objects set and restore them.
enum class PeerWrites { Whole, ByteAtATime, NineThenClose, StallMidHello };

// The peer side: writes its hello as told, then keeps everything it gets
// until the tool side closes.
struct PeerIo {
    virtual ~PeerIo() = default;
    virtual void write(const uint8_t *p, size_t n) = 0;
    // Ends only the sending direction, so the peer can still collect what the tool sends
    // afterwards.
    virtual void close_write() = 0;
    // Sends a piece of the hello (over TLS: of its record) and goes silent.
    virtual void stall(const uint8_t *hello) = 0;
    virtual Bytes read_all() = 0;
};

// Borrows the descriptor: the test closes it after joining the peer thread.
struct PlainPeer : PeerIo {
    int fd;
    explicit PlainPeer(int f) : fd(f) {}
    void write(const uint8_t *p, size_t n) override { ASSERT_EQ(::write(fd, p, n), ssize_t(n)); }
    void close_write() override { ::shutdown(fd, SHUT_WR); }
    // Five bytes are less than a whole hello, so the tool's read is left waiting for the rest.
    void stall(const uint8_t *hello) override { write(hello, 5); }
    Bytes read_all() override {
        Bytes got;
        uint8_t b[64];
        ssize_t n;
        while ((n = ::read(fd, b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
        return got;
    }
};

struct TlsPeer : PeerIo {
    SSL *ssl;
    explicit TlsPeer(SSL *s) : ssl(s) {}
    void write(const uint8_t *p, size_t n) override { ASSERT_EQ(SSL_write(ssl, p, int(n)), int(n)); }
    // Sends the TLS close alert and leaves the socket open, so the tool sees an orderly end of
    // data.
    void close_write() override { SSL_shutdown(ssl); }
    void stall(const uint8_t *) override {
        // The first bytes of an application-data record header.
        const uint8_t part[3] = {0x17, 0x03, 0x03};
        // Written to the socket directly, past the SSL object. A TLS record header has five bytes,
        // so with three of them the tool's TLS layer cannot even learn the record's length.
        ASSERT_EQ(::write(SSL_get_fd(ssl), part, sizeof part), 3);
    }
    Bytes read_all() override {
        Bytes got;
        uint8_t b[64];
        int n;
        while ((n = SSL_read(ssl, b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
        return got;
    }
};

// Every behaviour ends in read_all, which returns only once the tool's end is closed or fails. A
// caller that joins this thread first would wait forever.
Bytes run_peer(PeerIo &io, const DfHello &hello, PeerWrites how) {
    uint8_t h[DF_HELLO_SIZE];
    df_hello_encode(hello, h);
    switch (how) {
        case PeerWrites::Whole:
            io.write(h, sizeof h);
            break;
        case PeerWrites::ByteAtATime:
            for (uint8_t b : h) {
                // Over TLS each byte becomes a record of its own. With the pause between them the
                // tool is likely to get short reads, which it has to add up to a full hello.
                io.write(&b, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            break;
        case PeerWrites::NineThenClose:
            io.write(h, 9);
            io.close_write();
            break;
        case PeerWrites::StallMidHello:
            io.stall(h);
            break;
    }
    return io.read_all();
}

constexpr uint8_t kOwnMinor = AW_EXPECT_DF_MINOR;
// Differs from the build's own minor in either build: 4 gives 5, and 5 gives 4.
constexpr uint8_t kOtherMinor = kOwnMinor == 4 ? 5 : 4;

struct Row {
    const char *name;
    DfHello peer;
    PeerWrites how;
    // Passed straight to do_scard_handshake: nonzero makes the tool send its hello before it
    // reads.
    int send_first;
    bool ok;
    const char *message;  // printed by the tool side
    int wait_ms = 30000;  // the tool's bound on reading the peer's hello
};

// An acceptable hello is {1, 0, 2, kOwnMinor}. The refused rows either change one number of it or
// deliver too few bytes. A wrong minor gives the mismatch message, while a wrong first or second
// number gives the validation message. The last row lowers the wait to 300 ms so that the silence
// ends quickly.
const Row kRows[] = {
    {"send first, own version", {1, 0, 2, kOwnMinor}, PeerWrites::Whole, 1, true,
     "Dual Factor Utility received compatible version"},
    {"read first, own version", {1, 0, 2, kOwnMinor}, PeerWrites::Whole, 0, true,
     "Dual Factor Utility received compatible version"},
    {"send first, other version", {1, 0, 2, kOtherMinor}, PeerWrites::Whole, 1, false,
     "Version Mismatch with SmartCard Util"},
    {"read first, other version", {1, 0, 2, kOtherMinor}, PeerWrites::Whole, 0, false,
     "Version Mismatch with SmartCard Util"},
    {"word 2", {2, 0, 2, kOwnMinor}, PeerWrites::Whole, 0, false,
     "Smart card utility version validation failed"},
    {"status 1", {1, 1, 2, kOwnMinor}, PeerWrites::Whole, 1, false,
     "Smart card utility version validation failed"},
    {"nine bytes then close", {1, 0, 2, kOwnMinor}, PeerWrites::NineThenClose, 0, false,
     "SSL_read failed"},
    {"one byte at a time", {1, 0, 2, kOwnMinor}, PeerWrites::ByteAtATime, 0, true,
     "Dual Factor Utility received compatible version"},
    {"part of the hello, then silence", {1, 0, 2, kOwnMinor}, PeerWrites::StallMidHello, 0,
     false, "SSL_read failed", 300},
};

// The bound on the tool's reads for one row.
class PeerWait {
  public:
    // Saves the global before changing it, and the destructor puts it back even when a failed
    // ASSERT leaves the test early, so a short bound cannot leak into the next row.
    explicit PeerWait(int ms) : saved_(scard_peer_wait_ms) { scard_peer_wait_ms = ms; }
    ~PeerWait() { scard_peer_wait_ms = saved_; }

  private:
    int saved_;
};

// SIGPIPE at its default (it ends the program) for a test; afterwards no
// SIGPIPE may be pending and the thread's mask must be as before.
class DefaultSigpipe {
  public:
    DefaultSigpipe() {
        old_ = signal(SIGPIPE, SIG_DFL);
        // With a null set the call changes nothing and only reads the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~DefaultSigpipe() { signal(SIGPIPE, old_); }
    void expect_clean() const {
        sigset_t pending, mask;
        // A SIGPIPE that was blocked during the write but never consumed would show up here, and
        // would strike as soon as it was unblocked.
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGPIPE), sigismember(&mask_, SIGPIPE));
    }

  private:
    void (*old_)(int);
    sigset_t mask_;
};

// The bytes stay in the socket buffer, so the tool can still read this hello after the peer's end
// has been closed.
void write_hello(int fd, const DfHello &h) {
    uint8_t b[DF_HELLO_SIZE];
    df_hello_encode(h, b);
    ASSERT_EQ(::write(fd, b, sizeof b), ssize_t(sizeof b));
}

// What the peer must have received: the tool's hello whenever it spoke
// first, and after reading only when it accepted the peer.
Bytes expected_from_tool(const Row &r) {
    // For example, "read first, other version" expects nothing, while "send first, other version"
    // still expects a full hello, since it left before the peer's version was known.
    if (!r.send_first && !r.ok) return {};
    uint8_t h[DF_HELLO_SIZE];
    df_hello_encode(df_hello_of(DfVersion{2, kOwnMinor}), h);
    return Bytes(h, h + sizeof h);
}

TEST(ScardHandshake, BuiltWithTheExpectedVersion) {
    const DfVersion v = df_build_version();
    // Ties the library's version to the macro of this program; if they differed, the rows built on
    // kOwnMinor would test the wrong case.
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, kOwnMinor);
}

TEST(ScardHandshake, PlainPeerTable) {
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Bytes peer_got;
        // The peer needs its own thread because the handshake below blocks until the peer has
        // written or the wait runs out.
        std::thread peer([&] {
            PlainPeer io(sv[1]);
            peer_got = run_peer(io, r.peer, r.how);
        });
        ScardPlainConn conn{sv[0]};
        PeerWait wait(r.wait_ms);
        testing::internal::CaptureStdout();
        // The last argument tells what the first one points to: 0 for a ScardPlainConn, 1 for an
        // SSL object.
        int rc = do_scard_handshake(&conn, r.send_first, 0);
        std::string out = testing::internal::GetCapturedStdout();
        ::close(sv[0]);
        // Closing the tool's end above gave the peer its end of file. The join also makes peer_got
        // ready to read here, and the peer's own descriptor may be closed only after it.
        peer.join();
        ::close(sv[1]);
        EXPECT_EQ(rc, r.ok ? 0 : -1);
        EXPECT_EQ(out, r.message);
        EXPECT_EQ(peer_got, expected_from_tool(r));
    }
}

TEST(ScardHandshake, NullConnection) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_scard_handshake(nullptr, 1, 0), -1);
    EXPECT_EQ(do_scard_handshake(nullptr, 0, 1), -1);
    // The messages carry no newline, so the two calls leave their texts run together.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid scard connInvalid scard conn");
}

TEST(ScardHandshake, PeerGoneBeforeTheHelloIsSent) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    ScardPlainConn conn{sv[0]};
    testing::internal::CaptureStdout();
    // The peer's end is already closed, so the first write fails and no read is reached.
    EXPECT_EQ(do_scard_handshake(&conn, 1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to send handshake");
    ::close(sv[0]);
}

TEST(ScardHandshake, PeerGoneAfterItsHello) {
    DefaultSigpipe sigpipe;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    write_hello(sv[1], DfHello{1, 0, 2, kOwnMinor});
    ::close(sv[1]);
    ScardPlainConn conn{sv[0]};
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_scard_handshake(&conn, 0, 0), -1);
    // Both texts in this order show that the peer's hello was read and accepted before the answer
    // failed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Dual Factor Utility received compatible versionFailed to send handshake");
    sigpipe.expect_clean();
    ::close(sv[0]);
}

struct SslCtxDeleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// The certificates are written once for the whole suite and shared through static members; each
// test builds its own contexts from them. The SSL objects and sockets that new_pair hands out
// belong to the caller.
class ScardHandshakeTls : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new aw::TempDir("zym3-scard");
        pki_ = new aw::testpki::TestPki(aw::testpki::write_test_pki(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }

    // The tool accepts, the utility connects and checks the tool's
    // certificate against the test CA.
    static CtxPtr tool_ctx() {
        CtxPtr c(SSL_CTX_new(TLS_server_method()));
        EXPECT_EQ(SSL_CTX_use_certificate_file(c.get(), pki_->server.cert.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(c.get(), pki_->server.key.c_str(), SSL_FILETYPE_PEM), 1);
        return c;
    }
    static CtxPtr utility_ctx() {
        CtxPtr c(SSL_CTX_new(TLS_client_method()));
        EXPECT_EQ(SSL_CTX_load_verify_locations(c.get(), pki_->ca_cert.c_str(), nullptr), 1);
        // Makes SSL_connect fail when the tool's certificate does not lead to the test CA.
        SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
        return c;
    }

    // A socketpair with the tool's end (sv[0]) and the utility's end (sv[1])
    // each in its own SSL object, not yet connected.
    static void new_pair(SSL_CTX *tool, SSL_CTX *utility, int sv[2], SSL **ours, SSL **theirs) {
        // A failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        *ours = SSL_new(tool);
        *theirs = SSL_new(utility);
        // SSL_set_fd does not hand over the socket: SSL_free leaves it open, and the tests close
        // both ends themselves.
        SSL_set_fd(*ours, sv[0]);
        SSL_set_fd(*theirs, sv[1]);
    }

    static aw::TempDir *dir_;
    static aw::testpki::TestPki *pki_;
};

aw::TempDir *ScardHandshakeTls::dir_ = nullptr;
aw::testpki::TestPki *ScardHandshakeTls::pki_ = nullptr;

TEST_F(ScardHandshakeTls, PeerTable) {
    CtxPtr tool = tool_ctx(), utility = utility_ctx();
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        int sv[2];
        SSL *ours = nullptr, *theirs = nullptr;
        ASSERT_NO_FATAL_FAILURE(new_pair(tool.get(), utility.get(), sv, &ours, &theirs));
        Bytes peer_got;
        bool peer_connected = false;
        std::thread peer([&] {
            // On failure the flag stays false, and the test checks it only after the join.
            if (SSL_connect(theirs) != 1) return;
            peer_connected = true;
            TlsPeer io(theirs);
            peer_got = run_peer(io, r.peer, r.how);
        });
        ASSERT_EQ(SSL_accept(ours), 1) << ERR_error_string(ERR_get_error(), nullptr);
        PeerWait wait(r.wait_ms);
        testing::internal::CaptureStdout();
        int rc = do_scard_handshake(ours, r.send_first, 1);
        std::string out = testing::internal::GetCapturedStdout();
        // Sends the close alert first; the socket shutdown that follows wakes the peer even if it
        // is waiting inside a partial record. Both SSL objects are freed only after the join,
        // because the peer thread uses its own until then.
        SSL_shutdown(ours);
        ::shutdown(sv[0], SHUT_RDWR);
        peer.join();
        SSL_free(ours);
        SSL_free(theirs);
        ::close(sv[0]);
        ::close(sv[1]);
        ASSERT_TRUE(peer_connected);
        EXPECT_EQ(rc, r.ok ? 0 : -1);
        EXPECT_EQ(out, r.message);
        EXPECT_EQ(peer_got, expected_from_tool(r));
    }
}

// The utility connects over TLS and is gone before the tool writes: the
// tool gets an error, not SIGPIPE, and its socket keeps its blocking mode.
TEST_F(ScardHandshakeTls, PeerGoneBeforeTheToolWrites) {
    CtxPtr tool = tool_ctx(), utility = utility_ctx();
    struct Case {
        const char *name;
        int send_first;
        bool peer_hello;  // the utility's hello came before it went
        const char *message;
    };
    const Case cases[] = {
        {"send first", 1, false, "Failed to send handshake"},
        {"read first", 0, true,
         "Dual Factor Utility received compatible versionFailed to send handshake"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DefaultSigpipe sigpipe;
        int sv[2];
        SSL *ours = nullptr, *theirs = nullptr;
        ASSERT_NO_FATAL_FAILURE(new_pair(tool.get(), utility.get(), sv, &ours, &theirs));
        // The thread serves only the TLS handshake, which needs both sides at work. After the join
        // this thread drives the utility's end itself, so the order of events is fixed.
        std::thread peer([&] { EXPECT_EQ(SSL_connect(theirs), 1); });
        ASSERT_EQ(SSL_accept(ours), 1) << ERR_error_string(ERR_get_error(), nullptr);
        peer.join();
        if (c.peer_hello) {
            uint8_t h[DF_HELLO_SIZE];
            df_hello_encode(DfHello{1, 0, 2, kOwnMinor}, h);
            // Sent before the close below, so the tool finds a complete hello and fails only at
            // its own write.
            ASSERT_EQ(SSL_write(theirs, h, sizeof h), int(sizeof h));
        }
        ::close(sv[1]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(do_scard_handshake(ours, c.send_first, 1), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        sigpipe.expect_clean();
        // If the tool switches the socket to non-blocking for its bounded reads, the flag must be
        // off again on the error path too.
        EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
        SSL_free(ours);
        SSL_free(theirs);
        ::close(sv[0]);
    }
}

}  // namespace
