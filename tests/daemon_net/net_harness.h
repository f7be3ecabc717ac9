// Runs the connection layer in a test: stub callbacks that record what the
// layer tells the daemon (and frame messages by their 56-byte header, one
// message per call, echoing them on request), a fixture with its own log
// file, temporary directory and injected clock, and socket helpers for the
// far ends. The layer's main thread is a thread of the fixture.
#ifndef AW_TESTS_NET_HARNESS_H
#define AW_TESTS_NET_HARNESS_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libevmulti.h"
#include "temp_dir.h"
#include "testpki.h"
#include "net_internal.h"
#include "net_settings.h"
#include "tls_test_peer.h"

namespace nettest {

enum class Ev { NewConn, Close, Shutdown, Reneg, ReadTimeout, Parked, Watermark };

struct Record {
    Ev kind;
    Connection *conn;
    int a; /* close reason, shutdown flag, reneg start, thread of a parked read */
    int b; /* reneg done */
};

/* What the stub callbacks saw; one per test (the callbacks are plain
 * functions, so it is a process-wide instance). */
class Recorder {
  public:
    static Recorder &get();
    void reset();

    /* Waits (up to timeout) until pred holds under the recorder's lock. */
    bool wait(const std::function<bool()> &pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<Record> records(Ev kind);
    std::vector<Record> records_of(Connection *conn);
    std::vector<std::string> messages(Connection *conn);
    std::vector<Connection *> new_connections();
    size_t count(Ev kind);
    size_t count(Ev kind, Connection *conn, int a);

    /* Called by the stubs. */
    void add(Ev kind, Connection *conn, int a = 0, int b = 0);
    void add_message(Connection *conn, std::string msg);
    void notify();

    // Recursive: wait predicates use the same accessors.
    std::recursive_mutex mu;
    std::condition_variable_any cv;
    std::vector<Record> log;
    std::map<Connection *, std::vector<std::string>> msgs;

    std::atomic<long> ticks{0};
    std::atomic<long> cluster_info_calls{0};
    std::atomic<long> server_state_calls{0};
    std::atomic<int> server_state_thread_id{-2};
    std::atomic<int> wrong_thread_calls{0};
    std::atomic<int> first_bytes_mismatch{0};
    std::atomic<int> first_bytes_calls{0};
    std::atomic<int> max_calls_per_read{0};

    /* Behaviour of the stubs. */
    std::atomic<bool> echo{false};
    std::atomic<bool> reject_new{false};
    /* The data callback leaves whole messages in the input (as the daemon
     * parks a request) and records Ev::Parked with the calling thread. */
    std::atomic<bool> park{false};
    /* While set, the server-state stub stays inside its call (already
     * counted) and state_job_inside says it is there. */
    std::atomic<bool> hold_state_job{false};
    std::atomic<bool> state_job_inside{false};
    std::atomic<int> give_up_reason{-1}; /* closeconn gives the connection up on this reason */
    std::function<void(Connection *, const std::string &)> on_message; /* event thread */
    std::function<void(Connection *, int, int)> on_reneg;              /* main/event thread */
    std::function<void(Connection *, int)> on_close;                   /* close reason */
    std::function<void(Connection *)> on_watermark;                    /* set-up of a connection */
};

/* The stub callback table. */
LibevMultiCallbacks stub_callbacks();

/* A run type 2 configuration with the stubs, no listeners and no servers. */
LibevMultiConfig base_config(int workers);
/* Listener entries (appended to cfg.listeners). */
void add_tcp_listener(LibevMultiConfig &cfg, const char *name, int conn_type, SSL_CTX *ctx);
void add_unix_listener(LibevMultiConfig &cfg, const std::string &abstract_name, int conn_type);
/* A server description for 127.0.0.1:port. */
ServerConnConfig server_config(const char *name, uint16_t port, SSL_CTX *ctx, uint32_t nconns,
                               void *owner);

/* A message: 56-byte header with in_len and req_id, then in_len body bytes. */
std::string make_message(uint32_t req_id, uint16_t in_len, uint32_t seed);

/* Sockets for the far ends (blocking). */
int listen_tcp(uint16_t *port); /* 127.0.0.1, port chosen by the system */
int accept_within(int listen_fd, int timeout_ms = 10000);
int connect_tcp(uint16_t port); /* -1 on failure (errno kept) */
int connect_unix(const std::string &abstract_name);
uint16_t listener_port(int index); /* port of the layer's listener */

/* A test clock, frozen at install and moved only by the test. Install it
 * while the layer is stopped. */
void fake_clock_install();
void fake_clock_advance(std::chrono::milliseconds by);

/* Fixture: temporary directory, log file, quick settings, load balancer
 * reset; runs the layer on its own thread until stop(). */
class NetLayerTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  public:  // table rows of the tests drive the fixture
    void start(const LibevMultiConfig &cfg);
    void stop();
    bool running() const { return runner_.joinable(); }
    /* Waits until the periodic callback ran n more times. */
    bool wait_ticks(long n);
    std::string log_text();
    bool wait_log(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /* Registered connections, newest first. */
    std::vector<Connection *> connections();
    /* Opens an outgoing plain connection (management, or worker connection
     * 0) to a peer on 127.0.0.1, given back in `peer`; `server` is filled and
     * must outlive the connection. The connection, or NULL. */
    Connection *connect_peer(ServerConnConfig &server, void *owner, bool management, Stream &peer);
    /* The test PKI, written into this test's directory on first use. */
    const aw::testpki::TestPki &pki();

    NetSettings settings_{};
    std::unique_ptr<aw::TempDir> dir_;
    std::string log_path_;

  private:
    std::thread runner_;
    std::unique_ptr<aw::testpki::TestPki> pki_;
};

}  // namespace nettest

#endif
