// Test bench of the e2e layer: the daemon's e2e settings over the test PKI
// and a log file in the test's own directory, a server connection whose
// output stays in its bufferevent (no socket), the simulated HSM's own e2e
// server as the peer (a real TLS 1.2 handshake over memory buffers on both
// sides), and doubles of the calls the e2e layer makes into the server
// records, which record what they were told. One thread per bench.
#ifndef AW_TESTS_E2E_TEST_PEER_H
#define AW_TESTS_E2E_TEST_PEER_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "daemon_test_util.h"
#include "e2e_handle.h"
#include "e2e_packet.h"
#include "e2e_server.h"
#include "testpki.h"
#include "wire.h"

namespace e2etest {

using hsmsim::Bytes;

// What the doubles of the server-record calls saw (process-wide).
struct PeerCalls {
    std::mutex mu;
    int reconnects = 0;
    int stats_updates = 0;
    std::vector<uint32_t> app_errors;  // statuses sent to applications
    void reset();
};
PeerCalls &peer_calls();

// The owner of a fake server connection (what conn_getpriv returns).
struct FakeServer {
    uint32_t nodeid = 7;
};

// A server connection record that is open, has a bufferevent without a
// socket (written bytes stay in its output) and a fake server as owner.
class FakeServerConn {
  public:
    FakeServerConn();
    ~FakeServerConn();
    Connection *conn() { return conn_; }
    // Takes everything written so far: whole messages (header + in_len).
    std::vector<hsmsim::Message> take_messages();
    void set_open(bool open);

    FakeServer server;

  private:
    Connection *conn_ = nullptr;
    struct event_base *base_ = nullptr;
};

// The HSM end: hsmsim's e2e server session with the given certificate.
class HsmPeer {
  public:
    // suites empty: the two GCM suites; client_ca set: a client
    // certificate from that CA is demanded.
    static std::unique_ptr<HsmPeer> create(const aw::testpki::CertKey &cert,
                                           const std::string &suites = "",
                                           const std::string &client_ca = "");
    // Runs the whole handshake against h; false (with the reason in *why)
    // when either side refuses.
    bool handshake(E2eHandle *h, std::string *why);
    // Decrypts a request record message (header + body as on the wire).
    bool open_request(const hsmsim::Message &m, hsmsim::RecordParts *parts,
                      hsmsim::RequestPacket *packet, std::string *why);
    // A response record (TLS body + BE sequence) for status and data.
    Bytes response(uint32_t status, const Bytes &data, uint64_t seq);
    hsmsim::E2eServerSession &session() { return *session_; }

  private:
    std::unique_ptr<hsmsim::E2eServerContext> ctx_;
    std::unique_ptr<hsmsim::E2eServerSession> session_;
};

// Fixture: temp dir with the test PKI, the daemon log, e2e settings in
// `conf`, doubles reset.
class E2eBench : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A handle whose handshake with peer_ is complete.
    E2eHandle *ready_handle();
    std::string log() { return logfile_->text(); }

    std::unique_ptr<awtest::TempDir> dir_;
    std::unique_ptr<awtest::LogFile> logfile_;
    aw::testpki::TestPki pki_;
    std::unique_ptr<HsmPeer> peer_;
};

// An ordinary request body: request part, one descriptor per input and
// output, the input bytes.
struct RequestSpec {
    uint8_t msg_type = 'V';
    uint16_t opcode = 0x22;
    uint16_t req_class = 0;
    uint16_t dlen = 0;  // 0: the sum of the inputs
    uint16_t rlen = 16;
    uint16_t param1 = 0x1111, param2 = 0x2222;
    uint64_t context = 0x0102030405060708ull;
    uint64_t key_handle = 0x1122334455667788ull;
    uint8_t attest = 0;
    std::vector<Bytes> inputs;
    std::vector<uint16_t> outputs = {16};
};
struct Request {
    DaemonMsgHeader hdr{};
    Bytes body;
};
Request make_request(const RequestSpec &spec);

// `n` bytes counting up from `seed`.
Bytes pattern(size_t n, uint8_t seed = 1);

}  // namespace e2etest

#endif
