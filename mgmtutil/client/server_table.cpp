// The server table: records, bring-up of one server, start-up connection
// of the first reachable server and its members, disconnection and the
// locked reads and writes of a server's link.
#include "server_table.h"

#include <cstdio>
#include <cstring>

#include "addr_helpers.h"
#include "e2e_layer.h"
#include "keepalive.h"
#include "request_channel.h"
#include "sessions.h"

namespace amberw {

// Keeps server records in numbered slots and takes them through connection, handshake, login and
// teardown. Teardown has two steps: set_server_state_disconnected closes the descriptors and sets
// needs_release, then release_server_resources frees the TLS objects, the e2e handle and the key
// handles. connect_to_servers brings up the first reachable configured server, then the members it
// reports. A slot owns its record, and table_lock guards changes of slots while each server's
// mutex guards its link. Where both locks are needed, table_lock is taken first.
ServerConn *kst_servers[kMaxServers];
std::mutex table_lock;
std::atomic<int> connected_servers_cnt{0};
ClusterInfo clust_info;

namespace {

constexpr int kReadSlackMs = 15000;

// Returns kMaxServers when the table is full, which callers must test before using it as an index.
int first_free_slot() {
    for (int i = 0; i < kMaxServers; ++i)
        if (!kst_servers[i]) return i;
    return kMaxServers;
}

void store_in_slot(ServerConn *s, int slot) {
    ServerConn *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(table_lock);
        old = kst_servers[slot];
        kst_servers[slot] = s;
    }
    // The old record is freed after table_lock is released, because freeing waits for that
    // server's mutex and may send a TLS shutdown.
    if (old && old != s) free_server_conn(old);
}

bool member_usable(const ClusterNodeEntry &e) {
    return e.enabled && std::memchr(e.hostname, 0, sizeof e.hostname) != nullptr;
}

}  // namespace

// Makes an unconnected record with its own copy of the configuration. A null hostname or a port of
// 0 keeps the configured value; an address that does not validate gives null.
ServerConn *new_server_conn(const ServerConfig &cfg, const char *hostname, int port, int slot) {
    auto *s = new ServerConn;
    s->config = new ServerConfig(cfg);
    if (hostname) std::snprintf(s->config->hostname, sizeof s->config->hostname, "%s", hostname);
    if (port > 0) s->config->port = port;
    // The short name is the address in its canonical text, which always fits.
    char canon[sizeof s->config->hostname];
    // The check works on a copy, so config->hostname keeps the text it was given, which is what
    // find_server_id compares.
    std::memcpy(canon, s->config->hostname, sizeof canon);
    if (!validate_ip_and_get_addr_fam(canon, sizeof canon, nullptr) ||
        std::strlen(canon) >= sizeof s->config->name) {
        delete s->config;
        delete s;
        return nullptr;
    }
    std::memcpy(s->config->name, canon, std::strlen(canon) + 1);
    s->id = slot;
    link_init(&s->link, 0, s->config->hostname, static_cast<uint32_t>(s->config->port));
    return s;
}

// The order matters: disconnecting sets needs_release, without which the release step does
// nothing, and both still use the record deleted last.
void free_server_conn(ServerConn *s) {
    if (!s) return;
    disconnect_server(s);
    release_server_resources(s);
    delete s->config;
    delete s;
}

void set_server_state_disconnected(ServerConn *s) {
    // The exchange lets one caller through per connection, so the counter drops once and the
    // descriptors are closed once, whoever notices the loss first.
    if (!s || !s->connected.exchange(0)) return;
    int n = connected_servers_cnt.load();
    // Lowers the counter but never below zero. When another thread changed it in between, the
    // failed exchange reloads n and the test runs again.
    while (n > 0 && !connected_servers_cnt.compare_exchange_weak(n, n - 1)) {
    }
    // Only the descriptors close here; what the shell thread may still hold
    // is released by that thread.
    close_link_descriptors(&s->link);
    s->needs_release = 1;
}

void release_server_resources(ServerConn *s) {
    // Acts once after a disconnection and does nothing on a live link. It takes s->mutex itself,
    // so it must not be called from inside an exchange.
    if (!s || s->connected || !s->needs_release.exchange(0)) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    delete[] s->key_handles;
    s->key_handles = nullptr;
    s->key_handle_count = 0;
    e2e_encryption_cleanup_resources(s->e2e);
    s->e2e = nullptr;
    ssl_context_free(s->link.tls);
    s->link.tls = nullptr;
    uint32_t quiet = s->sess.quiet_handshake;
    s->sess = SessionFields{};
    s->sess.quiet_handshake = quiet;  // set by a logout for the coming reconnect
}

// Holds table_lock while taking the servers' mutexes in turn. Code that holds a server's mutex
// must therefore not wait for table_lock, or the two could block each other.
void release_disconnected_servers() {
    std::lock_guard<std::mutex> table(table_lock);
    for (ServerConn *s : kst_servers) release_server_resources(s);
}

int disconnect_server_nolock(ServerConn *s) {
    if (!s) return 0;
    // The TLS shutdown needs an open socket, so it comes before the state change that closes the
    // descriptors.
    if (s->connected && s->link.tls && s->link.tls->ssl && s->link.fd >= 0)
        SSL_shutdown(s->link.tls->ssl);
    set_server_state_disconnected(s);
    return 0;
}

int server_link_fd(ServerConn *s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->link.fd;
}

int disconnect_server(ServerConn *s) {
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(s->mutex);
    return disconnect_server_nolock(s);
}

void handle_server_connection_failure(ServerConn *s) {
    if (!s) {
        std::fprintf(stderr, "\nError: %s: \nInvalid server connection\n\n",
                     "handle_server_connection_failure");
        return;
    }
    // The record is only disconnected, not freed, so its configuration can still be printed and a
    // record in a slot stays there for 'reconnect'.
    disconnect_server(s);
    std::printf("\nDisconnecting with the server %d(%s)\n", s->id, s->config->hostname);
    std::printf("\nPlease retry with 'reconnect' command in server mode\n");
}

void disconnect_servers() {
    std::printf("disconnecting from servers, please wait...\n");
    free_all_servers();
}

void free_all_servers() {
    for (int i = 0; i < kMaxServers; ++i) {
        ServerConn *s = nullptr;
        {
            std::lock_guard<std::mutex> lock(table_lock);
            s = kst_servers[i];
            // The slot is emptied under the lock before the record is freed, so a thread that
            // walks the table under that lock cannot find a dying record.
            kst_servers[i] = nullptr;
        }
        free_server_conn(s);
    }
}

// Reads exactly size bytes or returns an error. The caller holds s->mutex, because a lost link is
// closed here.
int server_read_timeout(ServerConn *s, void *buf, size_t size, int timeout_ms) {
    if (!s->connected) return MGMT_ERR_CONN_LOST;
    if (size < 1) return -1;
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < size) {
        // Each partial read gets the full wait again, with 15 seconds added: a timeout of 5000
        // waits up to 20000 ms per read.
        int n = s->link.read_timeout(&s->link, p + got, size - got, timeout_ms + kReadSlackMs);
        if (n == MGMT_ERR_CONN_LOST) {
            std::printf("Connection terminated for server %s on port %d\n", s->config->hostname,
                        s->config->port);
            set_server_state_disconnected(s);
        }
        if (n < 0) return n;
        got += static_cast<size_t>(n);
        s->last_activity = keepalive_now_us();
    }
    return static_cast<int>(size);
}

// Makes one write call and returns its count, which may be less than len; callers compare it with
// the length. Only a lost connection changes the server's state.
int server_write(ServerConn *s, const void *buf, size_t len) {
    if (!s->connected) return MGMT_ERR_CONN_LOST;
    int n = s->link.write(&s->link, buf, len);
    if (n == MGMT_ERR_CONN_LOST) {
        std::printf("Connection terminated for server %s on port %d\n", s->config->hostname,
                    s->config->port);
        set_server_state_disconnected(s);
    }
    return n;
}

int server_read(ServerConn *s, void *buf, size_t size) {
    if (!s->connected) return MGMT_ERR_CONN_LOST;
    if (size < 1) return -1;
    int n = s->link.read(&s->link, buf, size);
    if (n == MGMT_ERR_CONN_LOST) {
        std::printf("Connection terminated for server %s on port %d\n", s->config->hostname,
                    s->config->port);
        set_server_state_disconnected(s);
    }
    return n;
}

int connect_server(ServerConn *s, ClusterInfo *info_out, ServerConfig *cfg_out) {
    if (!s) return -1;
    // Frees what an earlier connection left behind, before link_init sets the link up anew.
    release_server_resources(s);
    // Counted before the attempt. Until connected is set, a failure lowers the counter here;
    // afterwards set_server_state_disconnected does it, so each attempt is uncounted once.
    ++connected_servers_cnt;
    uint16_t family = 0;
    int rc = -1;
    if (get_addr_type(s->config->hostname, &family)) {
        link_init(&s->link, family, s->config->hostname, static_cast<uint32_t>(s->config->port));
        rc = s->config->server_ssl ? ssl_connect(&s->link, s->config) : plain_connect(&s->link);
    }
    if (rc != 0) {
        --connected_servers_cnt;
        return -1;
    }
    s->last_activity = keepalive_now_us();
    s->last_ping = s->last_activity.load();
    // The clocks are set first, so a thread that sees the server connected does not find old
    // times. The flag must be set before the handshake, whose exchanges fail on an unconnected
    // server.
    s->connected = 1;
    if (set_socket_nonblocking(server_link_fd(s)) != 0)
        std::printf("Setting socket to non-blocking failed\n");
    bool ok = serverHandShakeCommand(s) == 0;
    if (!ok) std::printf("Server Handshake failed\n");
    // The member table is fetched before the login. A failure here does not end the connection:
    // the table is zeroed, and its count of 0 makes connect_to_servers skip the members.
    if (ok && info_out) {
        std::memset(info_out, 0, sizeof *info_out);
        if (getClusterInfo(s, info_out) != 0) {
            std::printf("Failed to get clusterInfo from server: %s\n", s->config->hostname);
            std::memset(info_out, 0, sizeof *info_out);
        }
        if (cfg_out) *cfg_out = *s->config;
    }
    if (ok) ok = login_hsm(s) == 0;
    if (!ok) {
        handle_server_connection_failure(s);
        return -1;
    }
    // The handshake and login took time, so both clocks start again from here.
    s->last_activity = keepalive_now_us();
    s->last_ping = s->last_activity.load();
    return 0;
}

// A returned record need not be connected: it is stored even when the connection failed, so that
// it keeps its slot. Null means that no slot or no valid address was available.
ServerConn *connect_to_new_server(const ServerConfig *tmpl, const ClusterNodeEntry *member,
                                  uint16_t port, int slot) {
    // -1 asks for the first free slot; any other value names the slot, whose present record
    // store_in_slot frees.
    if (slot == -1) slot = first_free_slot();
    if (slot < 0 || slot >= kMaxServers) {
        std::printf("Reached maximum servers\n");
        return nullptr;
    }
    std::printf("\nConnecting to 'server %d': hostname '%s', port %d...\n", slot, member->hostname,
                port);
    ServerConn *s = new_server_conn(*tmpl, member->hostname, port, slot);
    if (!s) {
        std::printf("\nError in copying hostname\n");
        return nullptr;
    }
    if (connect_server(s, nullptr, nullptr) == 0)
        std::printf("Connected to 'server %d': hostname '%s', port %d...\n", slot,
                    s->config->hostname, port);
    store_in_slot(s, slot);
    return s;
}

int connect_to_servers(MgmtUtilConfig *cfg) {
    std::printf(
        "\nConnecting to the server(s), it may take time\ndepending on the server(s) "
        "load, please wait...\n");
    ClusterInfo info{};
    ServerConfig tmpl{};
    ServerConn *first = nullptr;
    bool any_enabled = false;
    // Stops at the first entry that connects; later entries are not tried, since the other servers
    // come from its member table.
    for (int i = 0; cfg && i < cfg->count && i < kMaxServers && !first; ++i) {
        const ServerConfig &entry = cfg->servers[i];
        if (!entry.enable) continue;
        any_enabled = true;
        int slot = first_free_slot();
        if (slot >= kMaxServers) {
            std::printf("Reached maximum servers\n");
            break;
        }
        ServerConn *s = new_server_conn(entry, nullptr, 0, slot);
        if (!s) {
            std::printf("Failed to copy hostname\n");
            break;
        }
        std::printf("\nConnecting to 'server %d': hostname '%s', port %d...\n", slot,
                    s->config->hostname, s->config->port);
        // A failed record is freed without having been stored, so the next entry gets the same
        // slot: if the first one fails, the second also becomes server 0.
        if (connect_server(s, &info, &tmpl) != 0) {
            free_server_conn(s);
            continue;
        }
        std::printf("Connected to 'server %d': hostname '%s', port %d...\n", slot,
                    s->config->hostname, s->config->port);
        store_in_slot(s, slot);
        set_server_encrypted_state(s);
        first = s;
    }
    if (!any_enabled) {
        std::printf("No servers are enabled in config file\n");
        return 1;
    }
    if (first && info.count > 0) {
        std::printf("\nConnecting to servers in the cluster.\n");
        for (uint64_t i = 0; i < info.count && i < kMaxServers; ++i) {
            const ClusterNodeEntry &m = info.nodes[i];
            // The member table may list the server already connected; the lookup by host and port
            // skips it, and repeated entries too.
            if (!member_usable(m) || find_server_id(m.hostname, m.util_channel_port) >= 0) continue;
            // Members take the settings of the first server, with only the host and port replaced.
            if (ServerConn *s = connect_to_new_server(&tmpl, &m, m.util_channel_port, -1))
                set_server_encrypted_state(s);
        }
        set_cluster_info(&info);
    }
    // One connected server is enough for success, even if members could not be reached.
    if (connected_servers_cnt > 0) return 0;
    std::printf("No servers are reachable\n");
    return 1;
}

// Compares the host as text, so two spellings of one address count as different servers.
// Disconnected records are found as well.
int find_server_id(const char *hostname, int port) {
    for (int i = 0; i < kMaxServers; ++i) {
        const ServerConn *s = kst_servers[i];
        if (s && std::strncmp(s->config->hostname, hostname, 128) == 0 && s->config->port == port)
            return i;
    }
    return -1;
}

ServerConn *get_server_by_id(uint32_t id) {
    return id < static_cast<uint32_t>(kMaxServers) ? kst_servers[id] : nullptr;
}

int get_num_of_servers() {
    return connected_servers_cnt;
}

int is_connected_servers_cnt_zero() {
    if (connected_servers_cnt > 0) return 0;
    std::printf(
        "\nFailed to send command: No servers are reachable\nPlease run 'reconnect' "
        "command in server mode\n");
    return 1;
}

void get_clust_info(ClusterInfo *out) {
    if (out) *out = clust_info;
}

int set_cluster_info(const ClusterInfo *info) {
    if (!info) {
        std::printf("Invalid cluster info\n");
        return 1;
    }
    std::lock_guard<std::mutex> lock(table_lock);
    clust_info = *info;
    return 0;
}

// Returns 0 when each occupied slot is logged in as one of the wanted types, 1 for CU and 2 for
// CO. With types {1, 2}, a CU on one server and a CO on another pass, while one server without a
// login gives 1. An empty table gives 0.
int check_cluster_usertype_login(int n, const int *types) {
    if (n <= 0 || !types) return 1;
    for (int i = 0; i < kMaxServers; ++i) {
        const ServerConn *s = kst_servers[i];
        if (!s) continue;
        bool match = false;
        for (int t = 0; t < n && !match; ++t) {
            const char *want = types[t] == 1 ? "CU" : types[t] == 2 ? "CO" : nullptr;
            match = want && s->sess.logged_in && std::strcmp(s->sess.user_type, want) == 0;
        }
        if (!match) return 1;
    }
    return 0;
}

}  // namespace amberw
