// A daemon side that stops reading while the node answers: the node writes
// what the socket takes at once and queues the rest, and every answer still
// arrives whole and in request order, over TLS (where a record the node
// began writing itself is finished from its queue) and plain TCP.
#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

class SlowReader : public SimFixture {};

TEST_F(SlowReader, AnswersHeldBackByTheReaderArriveWholeAndInOrder) {
    // HSM-information answers (about 800 bytes each): far more than the
    // small receive buffer and the node's socket hold together.
    constexpr uint32_t kRequests = 2000;
    hsmsim::NodeConfig plain = node_config(1);
    plain.tls.enabled = false;
    start({node_config(0), plain});
    for (size_t node : {0, 1}) {
        const bool tls = node == 0;
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Channel mgmt;
        mgmt.conn.receive_buffer = 4096;
        std::string err;
        ClientTls client = client_tls();
        client.enabled = tls;
        ASSERT_TRUE(mgmt.conn.connect(sim_.node(node).port(), client, &err)) << err;
        MgmtInfo info;
        ASSERT_TRUE(management_handshake(mgmt, e2e_config(), &info, &err)) << err;
        // The handshake asked for the information once too.
        const uint32_t id = static_cast<uint32_t>(node);
        const uint64_t before = sim_.log().count(id, 'V', 148).answers;
        Bytes burst, msg;
        for (uint32_t req_id = 1; req_id <= kRequests; ++req_id) {
            ASSERT_TRUE(
                send_request(mgmt, request_header('V', 148, req_id), 0, 732, {}, &err, &msg))
                << err;
            burst.insert(burst.end(), msg.begin(), msg.end());
        }
        ASSERT_TRUE(mgmt.conn.send_bytes(burst));
        // Reading starts once the node has answered everything: most of it
        // waited in the node's queue.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto answered = [&] { return sim_.log().count(id, 'V', 148).answers - before; };
        while (answered() < kRequests && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(answered(), kRequests);
        for (uint32_t req_id = 1; req_id <= kRequests; ++req_id) {
            E2eAnswer a;
            ASSERT_TRUE(read_answer(mgmt, &a, &err, milliseconds(20000)))
                << "answer " << req_id << ": " << err;
            ASSERT_EQ(a.hdr.req_id, req_id);
            ASSERT_EQ(a.status, 0u);
        }
    }
    EXPECT_EQ(violations(), "");
}

}  // namespace
}  // namespace simtest
