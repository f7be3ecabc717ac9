// A simulated node: start-up (certificates, listener, loop thread), the
// accept path, commands from other threads run synchronously on the loop,
// and the bookkeeping of its connections. Connections are created, used and
// freed on the loop thread only.
#include "node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <event2/bufferevent_ssl.h>
#include <event2/listener.h>

#include <cstring>
#include <future>

#include "connection.h"
#include "node_certs.h"
#include "read_ahead.h"
#include "tls_context.h"

namespace hsmsim {

// Sets up the node's TLS contexts and listeners, then hands them to the loop thread. An accepted
// socket passes through accept_connection into conns_, which owns it under its id until
// connection_closed posts the erase. Calls from other threads reach conns_ and state_ through
// run_sync, which posts to the loop and waits. The configuration and cluster data are guarded by
// mu_ instead, so they are read and changed without a trip to the loop. start comes before
// traffic, and stop ends the engine before the loop.
Node::Node(const NodeConfig &cfg, ObservationLog &log)
    : node_id_(cfg.node_id),
      cfg_(cfg),
      cfg_now_(std::make_shared<const NodeConfig>(cfg)),
      log_(log),
      state_(cfg.node_id, cfg.partition, cfg.partitions, cfg.keys.user_kek) {}

Node::~Node() {
    // The loop thread has to end first, because accept_connection reads tls_ctx_ on it.
    stop();
    if (tls_ctx_) SSL_CTX_free(tls_ctx_);
}

bool Node::start(std::string *err) {
    NodeConfig cfg = config();
    e2e_ctx_ = E2eServerContext::create(cfg.e2e, err);
    if (!e2e_ctx_) return false;
    if (!cfg.e2e.owner_ca.empty()) {
        // Held before the loop runs, so the first request finds it.
        Bytes der = certificate_file_der(cfg.e2e.owner_ca);
        if (der.empty()) {
            *err = "node " + std::to_string(node_id_) + ": owner CA certificate \"" +
                   cfg.e2e.owner_ca + "\" does not load";
            return false;
        }
        state_.admin.certs[kOwnerCertType] = std::move(der);
    }
    // With TLS disabled tls_ctx_ stays null, and accept_connection takes that as the sign to use
    // plain sockets.
    if (cfg.tls.enabled && !(tls_ctx_ = make_outer_tls_ctx(cfg.tls, err))) return false;
    // Binding happens on the caller's thread before the loop runs, so port() and util_port() are
    // already right when start returns.
    if (!loop_.init(err) || !listen(err)) return false;
    // Teardown handed to the loop: connections are freed first, then the listeners, whose sockets
    // close with them.
    loop_.run([this] {
        conns_.clear();
        if (listener_) evconnlistener_free(listener_);
        if (util_listener_) evconnlistener_free(util_listener_);
        listener_ = nullptr;
        util_listener_ = nullptr;
    });
    started_ = true;
    return true;
}

void Node::stop() {
    // A node that never started or is already stopped returns here, so the destructor can follow
    // an explicit stop.
    if (!started_) return;
    engine_.stop();
    loop_.stop();
    started_ = false;
}

bool Node::listen(std::string *err) {
    NodeConfig cfg = config();
    // The first call finds port_ at 0 and uses the configured port. A later one, when refusing
    // ends, reuses the port bound before: with cfg.port 0 and a first bind to 40123, the node
    // comes back on 40123 and clients find it again. If the main listener fails, the utility one
    // is not tried.
    return listen_on(port_ ? port_.load() : cfg.port, &Node::on_accept, &listener_, &port_, err) &&
           listen_on(util_port_ ? util_port_.load() : cfg.util_port, &Node::on_accept_util,
                     &util_listener_, &util_port_, err);
}

bool Node::listen_on(uint16_t want, void (*cb)(evconnlistener *, int, sockaddr *, int, void *),
                     evconnlistener **out, std::atomic<uint16_t> *bound_port, std::string *err) {
    NodeConfig cfg = config();
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Two views of the same storage, which is large and aligned enough for either family. len is
    // set with the family, since bind needs the size of the real address type.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // Nothing is resolved here: a name such as "localhost" fails both parses and ends in the error
    // below.
    if (inet_pton(AF_INET, cfg.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(want);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, cfg.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(want);
        len = sizeof *v6;
    } else {
        *err = "node " + std::to_string(node_id_) + ": address \"" + cfg.address +
               "\" is no IP literal";
        return false;
    }
    // Close on exec: a program the test starts (the daemon) must not keep
    // the node's port open after the node closed it.
    *out = evconnlistener_new_bind(
        loop_.base(), cb, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
        64, reinterpret_cast<sockaddr *>(&ss), static_cast<int>(len));
    if (!*out) {
        *err = "node " + std::to_string(node_id_) + ": cannot listen on " + cfg.address + " port " +
               std::to_string(want) + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    // When want is 0 the kernel picks a free port, so the real number has to be asked back from
    // the socket.
    getsockname(evconnlistener_get_fd(*out), reinterpret_cast<sockaddr *>(&bound), &blen);
    *bound_port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return true;
}

void Node::on_accept(evconnlistener *, int fd, sockaddr *addr, int, void *arg) {
    static_cast<Node *>(arg)->accept_connection(fd, addr, Role::Unknown);
}

void Node::on_accept_util(evconnlistener *, int fd, sockaddr *addr, int, void *arg) {
    static_cast<Node *>(arg)->accept_connection(fd, addr, Role::Utility);
}

// Connections of both listeners: the same outer TLS and client check; a
// utility connection carries its role from the start.
void Node::accept_connection(int fd, sockaddr *addr, Role role) {
    Node *self = this;
    // The listener stays open while the node is down, so a connect succeeds and is then dropped
    // here. No Connection or bufferevent owns fd yet, which is why it is closed by hand.
    if (self->down_.load()) {
        Observation o;
        o.kind = ObsKind::Closed;
        o.note = "node down";
        self->observe(std::move(o));
        evutil_closesocket(fd);
        return;
    }
    int one = 1;  // answers are small; waiting to coalesce them only slows the peer
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bufferevent *bev = nullptr;
    if (self->tls_ctx_) {
        SSL *ssl = SSL_new(self->tls_ctx_);
        if (ssl) tls_read_ahead(ssl);
        bev = ssl ? bufferevent_openssl_socket_new(self->loop_.base(), fd, ssl,
                                                   BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE)
                  : nullptr;
        // A peer that drops TCP without a TLS close_notify then counts as an ordinary end of
        // stream, not as an error.
        if (bev) bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
        if (!bev) SSL_free(ssl);
    } else {
        bev = bufferevent_socket_new(self->loop_.base(), fd, BEV_OPT_CLOSE_ON_FREE);
    }
    // BEV_OPT_CLOSE_ON_FREE makes a bufferevent the owner of fd; without one the socket has to be
    // closed here.
    if (!bev) {
        evutil_closesocket(fd);
        return;
    }
    // Ids rise from 1 and are not reused, so an id kept past its connection's end finds nothing in
    // find_connection instead of a stranger.
    uint64_t id = self->next_conn_id_++;
    auto conn = std::make_unique<Connection>(*self, id, bev, self->tls_ctx_ != nullptr);
    // Set before the Accepted observation below, which copies the role from the connection's
    // state.
    conn->state().role = role;
    char peer[INET6_ADDRSTRLEN] = "?";
    const void *ip =
        addr->sa_family == AF_INET6
            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr)
            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(addr)->sin_addr);
    // For a family inet_ntop does not know, the call fails and the note stays "?".
    inet_ntop(addr->sa_family, ip, peer, sizeof peer);
    Observation o;
    o.kind = ObsKind::Accepted;
    o.note = peer;
    self->observe(std::move(o), &conn->state());
    Connection *c = conn.get();
    // The map owns the connection before start() runs, so whatever start() sets off can already
    // find it by id. The raw pointer is taken first because the move empties conn.
    self->conns_[id] = std::move(conn);
    c->start();
}

NodeConfig Node::config() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cfg_;
}

std::shared_ptr<const NodeConfig> Node::config_now() const {
    // Only the pointer is copied under the lock. A reader keeps its snapshot alive even after
    // update has put a new one in place.
    std::lock_guard<std::mutex> lock(mu_);
    return cfg_now_;
}

void Node::update(const std::function<void(NodeConfig &)> &change) {
    // `change` runs with mu_ held, so it must not call config(), update() or anything else here
    // that locks mu_: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    change(cfg_);
    cfg_now_ = std::make_shared<const NodeConfig>(cfg_);
}

void Node::set_cluster_info(int32_t version, const std::vector<ClusterEntry> &entries) {
    Bytes body = encode_cluster_info(version, entries);
    // Body, version and entries change under one lock, so utility_cluster_info never pairs one
    // call's version with another's entries.
    std::lock_guard<std::mutex> lock(mu_);
    cluster_info_ = std::move(body);
    cluster_version_ = version;
    cluster_entries_ = entries;
}

Bytes Node::utility_cluster_info() const {
    // config() locks mu_ itself, so it has to be called outside the locked block below.
    NodeConfig cfg = config();
    std::vector<ClusterEntry> entries;
    int32_t version = 1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        entries = cluster_entries_;
        version = cluster_version_;
    }
    bool listed = false;
    for (const ClusterEntry &e : entries)
        listed = listed || e.node_id == static_cast<int32_t>(node_id_);
    // The stored list may lack this node, as the one from Simulator::peers_of does; the utility
    // answer must name it.
    if (!listed) {
        ClusterEntry self{cfg.address,
                          port_,
                          static_cast<int32_t>(node_id_),
                          static_cast<int32_t>(cfg.zone_id),
                          true,
                          util_port_};
        // The node goes in front of the first entry whose id is not smaller: node 2 with entries
        // 0, 1, 3 lands before 3. In an empty list it becomes the sole entry.
        auto at = entries.begin();
        while (at != entries.end() && at->node_id < self.node_id) ++at;
        entries.insert(at, self);
    }
    return encode_utility_cluster_info(version, entries);
}

Bytes Node::cluster_info_body() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cluster_info_;
}

void Node::run_sync(const std::function<void()> &fn) {
    // On the loop thread, posting and waiting would block the very thread that has to run fn.
    // Without a started loop nothing would run it, so the caller does.
    if (!started_ || loop_.in_loop_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because the caller's frame stays in place until set_value()
    // ends the wait.
    loop_.post([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void Node::for_each_connection(Scope scope, const std::function<void(Connection &)> &fn) {
    // A closed connection stays in the map until its posted erase runs, hence the closed() check.
    // Since connection_closed only posts, fn may close connections without upsetting this
    // iteration.
    for (auto &[id, c] : conns_)
        if (!c->closed() && scope_matches(scope, c->state().role)) fn(*c);
}

void Node::send_unsolicited(Scope scope, uint8_t msg_type, const Bytes &body) {
    // Encoded once on the calling thread; every matching connection is sent the same bytes.
    Bytes msg = encode_message(unsolicited_header(msg_type, config().idleness, body.size()),
                               body.data(), body.size());
    run_sync([&] { for_each_connection(scope, [&](Connection &c) { c.send(msg); }); });
}

void Node::send_cluster_info(Scope scope) {
    send_unsolicited(scope, 'U', cluster_info_body());
}

void Node::send_hang(Scope scope) {
    send_unsolicited(scope, 'p', {});
}

void Node::request_renegotiation(Scope scope) {
    Bytes msg = encode_message(unsolicited_header('@', config().idleness, 0), nullptr, 0);
    run_sync([&] {
        for_each_connection(scope, [&](Connection &c) {
            if (c.tls()) c.send(msg);
        });
    });
}

void Node::close_connections(Scope scope) {
    run_sync(
        [&] { for_each_connection(scope, [](Connection &c) { c.close("closed on command"); }); });
}

bool Node::set_refuse_connections(bool refuse, std::string *err) {
    bool ok = true;
    std::string why;
    run_sync([&] {
        // A null listener_ means the node is refusing, so asking for the state it is already in
        // changes nothing. Freeing the listeners closes their sockets but leaves accepted
        // connections alone.
        if (refuse && listener_) {
            evconnlistener_free(listener_);
            listener_ = nullptr;
            if (util_listener_) evconnlistener_free(util_listener_);
            util_listener_ = nullptr;
        } else if (!refuse && !listener_) {
            ok = listen(&why);
        }
    });
    if (!ok && err) *err = why;
    return ok;
}

void Node::set_down(bool down) {
    // The flag goes up before the closing. An accept that still saw it down has put its connection
    // in conns_ by the time the close runs on the loop; a later accept sees the flag and drops its
    // socket.
    down_ = down;
    if (down) close_connections(Scope::Any);
}

void Node::go_down() {
    // Stays set until set_down(false).
    down_ = true;
    for_each_connection(Scope::Any, [](Connection &c) { c.close_when_flushed("shut down"); });
}

void Node::edit_state(const std::function<void(HsmState &)> &fn) {
    run_sync([&] { fn(state_); });
}

size_t Node::connection_count() {
    size_t n = 0;
    run_sync([&] { for_each_connection(Scope::Any, [&](Connection &) { ++n; }); });
    return n;
}

std::optional<UserStatus> Node::user_status(const std::string &partition, const std::string &user) {
    std::optional<UserStatus> out;
    std::string part = partition.empty() ? config().partition : partition;
    run_sync([&] {
        if (const User *u = state_.find_user(part, user))
            out = UserStatus{u->spec.name, u->spec.id, u->spec.type,
                             u->failures,  u->locked,  u->spec.two_factor};
    });
    return out;
}

bool Node::unlock_user(const std::string &partition, const std::string &user) {
    bool found = false;
    std::string part = partition.empty() ? config().partition : partition;
    run_sync([&] {
        if (User *u = state_.find_user(part, user)) {
            u->failures = 0;
            u->locked = false;
            found = true;
        }
    });
    return found;
}

void Node::set_private_data(const std::string &partition, const std::vector<uint8_t> &data) {
    std::string part = partition.empty() ? config().partition : partition;
    run_sync([&] {
        PrivateData &pd = state_.partition(part).private_data;
        // Resets every other field too, so nothing kept with the earlier data outlives it.
        pd = PrivateData{};
        pd.data = data;
    });
}

std::vector<uint8_t> Node::private_data(const std::string &partition) {
    std::string part = partition.empty() ? config().partition : partition;
    std::vector<uint8_t> out;
    run_sync([&] { out = state_.partition(part).private_data.data; });
    return out;
}

void Node::age_tokens(const std::string &partition, std::chrono::seconds by) {
    std::string part = partition.empty() ? config().partition : partition;
    run_sync([&] {
        // Moving the issue time back is what ages a token: with `by` at 600 s, one issued a minute
        // ago counts as 11 minutes old.
        for (QuorumToken &t : state_.partition(part).quorum.tokens) t.issued -= by;
    });
}

void Node::observe(Observation obs, const ConnState *conn) {
    obs.node_id = node_id_;
    // A caller may stamp the time itself; only a default time is filled in.
    if (obs.at == std::chrono::steady_clock::time_point{})
        obs.at = std::chrono::steady_clock::now();
    if (conn) {
        obs.conn_id = conn->id;
        obs.role = conn->role;
        obs.worker_index = conn->worker_index;
    }
    log_.add(std::move(obs));
}

Connection *Node::find_connection(uint64_t id) {
    auto it = conns_.find(id);
    // A closed connection awaiting its erase counts as gone.
    return it == conns_.end() || it->second->closed() ? nullptr : it->second.get();
}

void Node::connection_closed(uint64_t id) {
    // Captures the id, not a pointer, so a repeated call finds nothing to erase and does no harm.
    loop_.post([this, id] { conns_.erase(id); });
}

}  // namespace hsmsim
