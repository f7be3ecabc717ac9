// A fake cluster for the cluster-wide operations, in process and without
// sockets: server records in clust_list with their states, management and
// worker connections, application connections with their error rings, a
// monotonic and wall clock the test moves, and every plain and end-to-end
// send the operations make captured instead of written. One per test (the
// wire and the clock are process-wide); the captures are thread-safe.
#ifndef AW_TESTS_HA_FAKE_CLUSTER_H
#define AW_TESTS_HA_FAKE_CLUSTER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../daemon/daemon_test_util.h"
#include "zym2_msg.h"

struct Connection;
struct ServerCtx;
struct evbuffer;

namespace awtest {

struct SentMsg {
    Connection *conn;
    DaemonMsgHeader hdr;
    std::vector<uint8_t> body;
    uint32_t e2e_handle; /* end-to-end sends only */
};

class FakeCluster {
  public:
    FakeCluster();
    ~FakeCluster();
    FakeCluster(const FakeCluster &) = delete;
    FakeCluster &operator=(const FakeCluster &) = delete;

    // A listed server of that node in `state`, with a management connection
    // on no event thread and one worker connection per event thread index
    // 0 .. workers-1.
    ServerCtx *add_server(uint32_t node, uint32_t state, int workers = 0);
    ServerCtx *server(uint32_t node) const;
    void set_state(uint32_t node, uint32_t state);
    uint32_t state(uint32_t node) const;
    Connection *mgmt_conn(uint32_t node) const;
    Connection *worker_conn(uint32_t node, int worker) const;
    // The node's record leaves the cluster (a membership change retired
    // it) and the connection layer releases its last connection: the
    // record is freed as the daemon frees it. Its connections stay for
    // the test to name (their owner cleared) until the cluster goes.
    void release_server(uint32_t node);

    // An open application connection with its record and error ring.
    Connection *add_app(int32_t app_id = 5);
    void close_app(Connection *app);

    // The clock: both clocks move together.
    void advance_s(int64_t seconds);
    void advance_ms(int64_t ms);

    // Captures, in send order.
    std::vector<SentMsg> plain_sent() const;
    std::vector<SentMsg> plain_to(Connection *conn) const;
    std::vector<SentMsg> e2e_sent() const;
    void clear_sent();

    // Knobs: the result of end-to-end sends; connections without an e2e
    // session.
    std::atomic<uint32_t> e2e_result{0};
    std::atomic<bool> no_e2e_session{false};

    const LogFile &log() const { return log_; }
    const std::string &dir() const { return dir_.path(); }

    // Captures of the wire (static: the wire table holds plain functions).
    static int capture_plain(Connection *conn, struct evbuffer *buf);
    static uint32_t capture_e2e(Connection *conn, DaemonMsgHeader *hdr, const uint8_t *body,
                                uint16_t len, uint32_t e2e_handle);
    static int fake_e2e_handle(Connection *conn, uint32_t *handle);

  private:
    struct Server {
        ServerCtx *rec;
        Connection *mgmt;
        std::vector<Connection *> workers;
    };
    TempDir dir_;
    LogFile log_{dir_.path()};
    std::vector<Server> servers_;
    std::vector<Connection *> released_conns_;
    std::vector<Connection *> apps_;
    mutable std::mutex sent_lock_;
    std::vector<SentMsg> plain_;
    std::vector<SentMsg> e2e_;
};

}  // namespace awtest

#endif
