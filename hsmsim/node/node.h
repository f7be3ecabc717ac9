// One simulated HSM node: a listener on loopback, outer TLS, the node's
// connections and protocol state, all run by one event-loop thread. Public
// methods are safe from any thread; the ones marked "loop thread" are for the
// node's own connections.
#ifndef HSMSIM_NODE_H
#define HSMSIM_NODE_H

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "e2e_server.h"
#include "engine_thread.h"
#include "event_loop.h"
#include "fault_set.h"
#include "observation_log.h"
#include "hsm_state.h"
#include "sim_types.h"

struct evconnlistener;

namespace hsmsim {

class Connection;

class Node {
  public:
    Node(const NodeConfig &cfg, ObservationLog &log);
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Loads certificates, binds the listener and starts the loop thread.
    bool start(std::string *err);
    // Closes every connection and the listener and ends the thread.
    void stop();

    uint32_t node_id() const { return node_id_; }
    uint16_t port() const { return port_; }
    // The management utility's listener (role Utility on every connection).
    uint16_t util_port() const { return util_port_; }
    NodeConfig config() const;
    // The configuration as of now, shared and never changed (update makes
    // a new one): what the per-message path reads instead of a copy.
    std::shared_ptr<const NodeConfig> config_now() const;
    // Changes the configuration for answers from now on (fips state,
    // idleness, firmware, ...). Certificates and the port stay as started.
    void update(const std::function<void(NodeConfig &)> &change);
    FaultSet &faults() { return faults_; }

    // The CLUSTER_INFO this node sends (on command, or as a fault).
    void set_cluster_info(int32_t version, const std::vector<ClusterEntry> &entries);
    void send_cluster_info(Scope scope = Scope::Management);
    void send_hang(Scope scope = Scope::Management);              // 'p'
    void request_renegotiation(Scope scope = Scope::Management);  // '@', TLS only
    // Any message of the node's own, plain, on every matching connection.
    void send_unsolicited(Scope scope, uint8_t msg_type, const Bytes &body);
    void close_connections(Scope scope);
    // While refusing, the port is closed: connects fail. Returns once done.
    bool set_refuse_connections(bool refuse, std::string *err = nullptr);
    // A node that is down keeps its port but drops every connection at once
    // (the existing ones when it goes down, new ones as they come), as a
    // crashed HSM service would; its port stays its own for the restart.
    void set_down(bool down);
    // Loop thread: down at once, as after a shut-down command; the
    // connections close once what they have to send is out.
    void go_down();
    // Runs `fn` on the node's model on its loop thread; returns once done.
    void edit_state(const std::function<void(HsmState &)> &fn);
    size_t connection_count();

    // Users of the node's partitions ("" names the node's own partition):
    // what a user's login record holds (no password), and an unlock that
    // also clears its failure count. Nullopt / false for an unknown user.
    std::optional<UserStatus> user_status(const std::string &partition, const std::string &user);
    bool unlock_user(const std::string &partition, const std::string &user);
    // Quorum tokens of a partition grow older by `by`, as if that time had
    // passed (tests of their validity do not wait for it).
    void age_tokens(const std::string &partition, std::chrono::seconds by);

    // Test API of the key store. provision_key: 0 with the key stored, else
    // 0x81 (material that makes no key), 0xAF/0xB0 (attributes), 0xAC (the
    // number is taken or out of 1-102399), 0xCE (no such owner).
    uint32_t provision_key(const KeyProvision &key);
    // Every object of a partition ("": the node's own), in number order.
    std::vector<ObjectListing> objects(const std::string &partition = "");
    // What the node holds for its clients' applications now.
    ResourceCounts resource_counts();
    // A partition's private data area ("": the node's own), set and read.
    void set_private_data(const std::string &partition, const std::vector<uint8_t> &data);
    std::vector<uint8_t> private_data(const std::string &partition = "");
    // The secret ECDH left in a context, if any.
    std::optional<std::vector<uint8_t>> context_secret(uint64_t context);
    // The master secret the last KEK exchange (28) of a partition ("": the
    // node's own) left, if any.
    std::optional<std::vector<uint8_t>> kek_master(const std::string &partition = "");
    // The public key that checks this node's attestations (DER
    // SubjectPublicKeyInfo); the same on every node of a cluster.
    std::vector<uint8_t> attestation_public_key() const;

    // Loop thread: services of the node's connections.
    ObservationLog &log() { return log_; }
    HsmState &state() { return state_; }
    const E2eServerContext &e2e_ctx() const { return *e2e_ctx_; }
    EventLoop &loop() { return loop_; }
    EngineThread &engine() { return engine_; }
    Bytes cluster_info_body() const;
    // The 8656-byte membership answer of the utility channel: the entries
    // the cluster information names plus this node itself, with their main
    // and utility ports.
    Bytes utility_cluster_info() const;
    // What the command handlers may ask of this node.
    const NodePeers &peers() const { return peers_; }
    void observe(Observation obs, const ConnState *conn = nullptr);
    Connection *find_connection(uint64_t id);
    void connection_closed(uint64_t id);  // frees it once the current callback is done

  private:
    static void on_accept(evconnlistener *l, int fd, sockaddr *addr, int len, void *arg);
    static void on_accept_util(evconnlistener *l, int fd, sockaddr *addr, int len, void *arg);
    void accept_connection(int fd, sockaddr *addr, Role role);
    bool listen(std::string *err);
    bool listen_on(uint16_t want, void (*cb)(evconnlistener *, int, sockaddr *, int, void *),
                   evconnlistener **out, std::atomic<uint16_t> *bound, std::string *err);
    void run_sync(const std::function<void()> &fn);
    void for_each_connection(Scope scope, const std::function<void(Connection &)> &fn);

    const uint32_t node_id_;
    mutable std::mutex mu_;  // guards cfg_ and cluster_info_
    NodeConfig cfg_;
    std::shared_ptr<const NodeConfig> cfg_now_;
    Bytes cluster_info_;
    int32_t cluster_version_ = 1;
    std::vector<ClusterEntry> cluster_entries_;
    ObservationLog &log_;
    NodePeers peers_{
        this, [](const void *n) { return static_cast<const Node *>(n)->utility_cluster_info(); }};
    FaultSet faults_;
    EventLoop loop_;
    EngineThread engine_{loop_};
    std::unique_ptr<E2eServerContext> e2e_ctx_;
    SSL_CTX *tls_ctx_ = nullptr;
    HsmState state_;                      // loop thread
    evconnlistener *listener_ = nullptr;  // loop thread once started
    evconnlistener *util_listener_ = nullptr;
    std::atomic<uint16_t> port_{0};
    std::atomic<uint16_t> util_port_{0};
    uint64_t next_conn_id_ = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> conns_;  // loop thread
    std::atomic<bool> started_{false};
    std::atomic<bool> down_{false};
};

}  // namespace hsmsim

#endif
