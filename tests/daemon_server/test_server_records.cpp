// Server records without a running connection layer: adding a server over
// an enabled or a disabled record of the same address, the list bound, the
// preferred-server choice, the cluster info file written and read back, the
// server's secrets wiped with its record, cancelling the waiting connection
// of a dropped record, the critical-error report files and the
// renegotiation callback's refusal of an invalid call.
#include <json-c/json.h>

#include <unistd.h>

#include <cstring>
#include <memory>

#include "../daemon/daemon_test_util.h"
#include "cluster_info.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "cluster_info.h"
#include "error_report.h"
#include "freed_block_watch.h"
#include "net_internal.h"
#include "server_callbacks.h"
#include "server_ctx.h"

namespace awtest {
namespace {

class ServerRecords : public testing::Test {
  protected:
    TempDir dir_;
    LogFile log_{dir_.path()};

    void SetUp() override { ASSERT_EQ(init_global_locks(), 0); }
    void TearDown() override {
        release_server_list();
        destroy_global_locks();
        conf.zoneid = 0;
    }
    static ServerEntry entry(uint16_t port, int32_t node, int32_t zone = 0,
                             const char *host = "127.0.0.1") {
        ServerEntry e{};
        strcpy(e.hostname, host);
        e.port = port;
        e.nodeid = node;
        e.zoneid = zone;
        e.enabled = 1;
        e.address_family = strchr(host, ':') ? AF_INET6 : AF_INET;
        return e;
    }
    ServerCtx *add(const ServerEntry &e) {
        ServerCtx *s = nullptr;
        return add_new_server(&s, &e, "daemontoserver", 1) == 0 ? s : nullptr;
    }
};

TEST_F(ServerRecords, SameAddressReplacesAnEnabledRecordAndNotADisabledOne) {
    ServerCtx *first = add(entry(2225, 1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(get_port_number(first), 2225);
    // The same address written differently (IPv6 text forms compare equal).
    ServerCtx *v6 = add(entry(2300, 2, 0, "::1"));
    ServerCtx *v6_again = add(entry(2300, 2, 0, "0:0::1"));
    ASSERT_NE(v6_again, nullptr);
    EXPECT_EQ(is_valid_connected_conn(v6), 0);
    EXPECT_EQ(v6->enabled, 0);

    ServerCtx *second = add(entry(2225, 1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(is_valid_connected_conn(first), 0);  // replaced, kept for its connections
    EXPECT_EQ(first->enabled, 0);
    EXPECT_EQ(get_server_by_nodeid(1), second);
    EXPECT_NE(log_.text().find("Updating exiting server[127.0.0.1 : 2225] in the cluster list"),
              std::string::npos);

    second->enabled = 0;  // a membership update disabled it
    EXPECT_EQ(add(entry(2225, 1)), nullptr);
    EXPECT_EQ(is_valid_connected_conn(second), 1);
    EXPECT_NE(log_.text().find("Server[127.0.0.1 : 2225] is in disabled state in the cluster"),
              std::string::npos);

    for (const char *bad : {"not-an-ip", "127.0.0.256"}) {
        EXPECT_EQ(add(entry(1, 3, 0, bad)), nullptr) << bad;
    }
    ServerCtx *s = nullptr;
    ServerEntry e = entry(1, 3);
    EXPECT_EQ(add_new_server(&s, &e, "servertodaemon", 1), 1);
    EXPECT_NE(log_.text().find("Invalid connection type"), std::string::npos);
}

TEST_F(ServerRecords, ListHoldsThirtyTwoServers) {
    for (int i = 0; i < 32; ++i) ASSERT_NE(add(entry(static_cast<uint16_t>(3000 + i), i)), nullptr);
    EXPECT_EQ(add(entry(4000, 0)), nullptr);
    EXPECT_NE(log_.text().find("Server list is full, not adding [127.0.0.1 : 4000]"),
              std::string::npos);
    // A replacement keeps the count and is taken.
    EXPECT_NE(add(entry(3005, 5)), nullptr);
}

// A cluster of 32 replaces one member: the membership update adds the
// newcomer before it removes the member it no longer lists, so the full list
// must still take it. (No connection layer runs: the new record's connect
// fails and it waits in the list.)
TEST_F(ServerRecords, FullClusterSwapsAMember) {
    ServerCtx *old[32];
    for (int i = 0; i < 32; ++i) {
        old[i] = add(entry(static_cast<uint16_t>(3000 + i), i));
        ASSERT_NE(old[i], nullptr);
        old[i]->state = SRV_READY;
    }
    // The new table: members 0..30 as they are, node 31 at another address.
    auto *servers = static_cast<ServerEntry *>(calloc(32, sizeof(ServerEntry)));
    for (int i = 0; i < 32; ++i) servers[i] = entry(static_cast<uint16_t>(3000 + i), i);
    servers[31].port = 3100;
    conf.zones = static_cast<ZoneEntry *>(calloc(1, sizeof(ZoneEntry)));
    conf.zones[0] = ZoneEntry{32, 0, servers};
    conf.nzones = 1;
    conf.nservers = 32;
    cluster_timer_flag = 1;

    kxm_amberward_cluster_info_timeout(1, 0, 0, nullptr);

    EXPECT_EQ(log_.text().find("Server list is full"), std::string::npos) << log_.text();
    ServerCtx *newcomer = get_server_by_nodeid(31);
    ASSERT_NE(newcomer, nullptr) << log_.text();
    EXPECT_EQ(get_port_number(newcomer), 3100);
    EXPECT_EQ(is_valid_connected_conn(old[31]), 0);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(is_valid_connected_conn(old[i]), 1) << i;
    size_t listed = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) ++listed;
    pthread_mutex_unlock(&clust_srv_lock);
    EXPECT_EQ(listed, 32u);
    EXPECT_EQ(cluster_timer_flag, 0);
    del_daemon_conf(&conf);
    conf.nzones = conf.nservers = 0;
}

TEST_F(ServerRecords, PreferredServerChoice) {
    conf.zoneid = 0;
    struct Row {
        const char *name;
        uint32_t p_state;
        uint32_t p_zone;
        uint32_t c_state;
        uint32_t c_zone;
        bool candidate_wins;
    } rows[] = {
        {"P logged in keeps", SRV_LOGGED_IN, 0, SRV_LOGGED_IN, 0, false},
        {"P ready, candidate ready", SRV_READY, 0, SRV_READY, 0, false},
        {"P ready, candidate logged in", SRV_READY, 0, SRV_LOGGED_IN, 0, true},
        {"P down", SRV_DOWN, 0, SRV_READY, 0, true},
        {"own zone replaces other zone", SRV_LOGGED_IN, 1, SRV_READY, 0, true},
        {"other zone does not replace own", SRV_READY, 0, SRV_LOGGED_IN, 1, true},
        {"other zone candidate, P logged in", SRV_LOGGED_IN, 0, SRV_LOGGED_IN, 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        release_server_list();
        ServerCtx *p = add(entry(5000, 1, static_cast<int32_t>(r.p_zone)));
        ServerCtx *c = add(entry(5001, 2, static_cast<int32_t>(r.c_zone)));
        ASSERT_TRUE(p && c);
        p->state = SRV_READY;
        check_preferred_srv_status_clock(p, PREFER_OFFER);
        ASSERT_EQ(preferred_srv, p);
        p->state = r.p_state;
        c->state = r.c_state;
        check_preferred_srv_status_clock(c, PREFER_OFFER);
        EXPECT_EQ(preferred_srv, r.candidate_wins ? c : p);
    }
    // After a loss: the first usable server, one in the own zone first.
    release_server_list();
    ServerCtx *far = add(entry(5002, 3, 1));
    ServerCtx *near = add(entry(5003, 4, 0));
    ServerCtx *down = add(entry(5004, 5, 0));
    far->state = SRV_READY;
    near->state = SRV_LOGGED_IN;
    down->state = SRV_DOWN;
    check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
    EXPECT_EQ(preferred_srv, near);
    near->state = SRV_DOWN;
    check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
    EXPECT_EQ(preferred_srv, far);
    uint8_t fips = 77;
    far->fips_state = 3;
    get_server_fips_state(&fips);
    EXPECT_EQ(fips, 3);
}

// A send that fails while the sender walks the server list (key copies,
// notices, token fan-outs hold the list lock) sets that server to
// reconnect: the re-choice of the preferred server there takes the list
// lock again, and must not wait for the walk that holds it, nor for the
// periodic duties' lock that is taken before the list lock.
TEST_F(ServerRecords, ReconnectSetInsideAWalkOfTheList) {
    ServerCtx *lost = add(entry(5100, 1));
    ServerCtx *other = add(entry(5101, 2));
    ASSERT_TRUE(lost && other);
    lost->state = SRV_LOGGED_IN;
    other->state = SRV_LOGGED_IN;
    check_preferred_srv_status_clock(lost, PREFER_OFFER);
    ASSERT_EQ(preferred_srv, lost);

    // A wait for itself never ends: the alarm ends the program instead.
    // ontimeout_pending_lock comes before the list lock: the walker may not
    // take it, whoever holds it (here the walker itself, as a stand-in).
    alarm(10);
    pthread_mutex_lock(&ontimeout_pending_lock);
    pthread_mutex_lock(&clust_srv_lock);
    set_server_reconnect(lost);
    pthread_mutex_unlock(&clust_srv_lock);
    pthread_mutex_unlock(&ontimeout_pending_lock);
    alarm(0);
    EXPECT_EQ(lost->state, SRV_RECONNECT_PENDING);
    EXPECT_EQ(preferred_srv, other);
    EXPECT_EQ(pending_servers_to_reconnect.exchange(0), 1);
}

// The PEK, the registration nonce and the daemon token a server gave do not
// stay behind in the freed record.
TEST_F(ServerRecords, ServerSecretsAreWipedWithTheRecord) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs a sanitizer's free hook";
    const std::vector<uint8_t> secret = {0x5A, 0x17, 0xC0, 0xDE, 0x5E, 0xC2, 0xE7, 0xA5};
    const struct {
        const char *name;
        size_t offset;
    } fields[] = {
        {"pek", offsetof(ServerCtx, pek) + 20},
        {"nonce", offsetof(ServerCtx, nonce) + 100},
        {"daemon token", offsetof(ServerCtx, daemon_token)},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.name);
        ServerCtx *s = add(entry(6500, 1));
        ASSERT_NE(s, nullptr);
        std::memcpy(reinterpret_cast<uint8_t *>(s) + f.offset, secret.data(), secret.size());
        FreedBlockWatch watch(secret);
        release_server_list();
        EXPECT_TRUE(watch.saw_free_of(s));
        EXPECT_EQ(watch.leaks(), 0u);
    }
}

// A zone table as the file holds it: zones in order, each server as
// "host:port/node/yes|no".
using FileZones = std::vector<std::pair<int32_t, std::vector<std::string>>>;

FileZones zones_of(const DaemonConf &c) {
    FileZones out;
    for (uint32_t z = 0; z < c.nzones; ++z) {
        out.push_back({c.zones[z].zoneid, {}});
        for (uint32_t i = 0; i < c.zones[z].nservers; ++i) {
            const ServerEntry &e = c.zones[z].servers[i];
            out.back().second.push_back(std::string(e.hostname) + ":" + std::to_string(e.port) +
                                        "/" + std::to_string(e.nodeid) + "/" +
                                        (e.enabled ? "yes" : "no"));
        }
    }
    return out;
}

// Every table a CLUSTER_INFO can leave in the daemon is written so that the
// cluster info reader takes it back whole (the start-up fall-back depends
// on it): an entry without a member's node id carries the id of the listed
// record at its address, or is left out, and so is a zone left empty.
TEST_F(ServerRecords, ClusterInfoFileIsReadBackWhateverTheTableHolds) {
    const int32_t kAdd = static_cast<int32_t>(CLUSTER_NODE_ADD);
    ASSERT_NE(add(entry(6003, 3)), nullptr);       // a member that completed its handshake
    ASSERT_NE(add(entry(6004, -1, -1)), nullptr);  // the configured server before its 0xF4
    ASSERT_NE(add(entry(6005, kAdd)), nullptr);    // re-added, before its 0xF4 answer
    auto disabled = [](ServerEntry e) {
        e.enabled = 0;
        return e;
    };
    std::vector<ServerEntry> many;  // 31 entries over zones 0, 1, 0, 2147483647
    for (int i = 0; i < 31; ++i) {
        int32_t zone = i < 10 ? 0 : i < 20 ? 1 : i < 25 ? 0 : INT32_MAX;
        many.push_back(
            entry(static_cast<uint16_t>(7000 + i), i, zone, i % 2 ? "::1" : "127.0.0.1"));
    }
    struct Row {
        const char *name;
        std::vector<ServerEntry> entries;
        ServerEntry own;
        FileZones expect;
        bool as_held = false;  // every entry can be written: the file is the table
    };
    const Row rows[] = {
        {"members, own appended to its zone",
         {entry(6001, 1), disabled(entry(6002, 2, 1))},
         entry(6000, 0),
         {{0, {"127.0.0.1:6001/1/yes", "127.0.0.1:6000/0/yes"}}, {1, {"127.0.0.1:6002/2/no"}}}},
        {"0xDEAD entry of a listed member",
         {entry(6003, kAdd, 1)},
         entry(6000, 0),
         {{1, {"127.0.0.1:6003/3/yes"}}, {0, {"127.0.0.1:6000/0/yes"}}}},
        {"0xDEAD entry without a listed record",
         {entry(6100, kAdd, 1)},
         entry(6000, 0),
         {{0, {"127.0.0.1:6000/0/yes"}}}},
        {"0xDEAD entry whose record has no id yet",
         {entry(6001, 1), entry(6005, kAdd)},
         entry(6000, 0),
         {{0, {"127.0.0.1:6001/1/yes", "127.0.0.1:6000/0/yes"}}}},
        {"own entry before its 0xF4 answer",
         {entry(6001, 1)},
         entry(6004, -1, -1),
         {{0, {"127.0.0.1:6001/1/yes"}}}},
        {"own entry re-added, before its 0xF4 answer",
         {entry(6001, 1)},
         entry(6005, kAdd),
         {{0, {"127.0.0.1:6001/1/yes"}}}},
        {"nothing that can be written", {}, entry(6004, -1, -1), {}},
        {"32 servers, IPv6, a zone id coming back, the largest zone id",
         many,
         entry(6000, 31),
         {},
         true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir_ / "cluster.info";
        pthread_mutex_lock(&clust_conf_lock);
        conf.cluster_version = 9;
        update_local_cluster_info(static_cast<uint32_t>(r.entries.size()), r.entries.data(),
                                  &r.own);
        FileZones held = zones_of(conf);
        dump_clust_info_to_file(&conf, path.c_str());
        ASSERT_EQ(get_cluster_conf(path.c_str()), 0) << read_file(path) << log_.text();
        FileZones read = zones_of(c_config);
        EXPECT_EQ(c_config.cluster_version, 9);
        del_daemon_conf(&c_config);
        del_daemon_conf(&conf);
        pthread_mutex_unlock(&clust_conf_lock);
        if (r.as_held) {
            EXPECT_EQ(held.size(), 4u);
            EXPECT_EQ(read, held);
        } else {
            EXPECT_EQ(read, r.expect);
        }
    }
    conf.nzones = conf.nservers = 0;
}

// A record replaced while connected and its replacement (one address) may
// each have a connection waiting to reconnect there: dropping the
// replacement cancels its own waiting connection and leaves the other's.
TEST_F(ServerRecords, DroppedRecordCancelsItsOwnWaitingConnection) {
    ServerCtx *replaced = add(entry(2400, 3));
    ServerCtx *current = add(entry(2400, 3));
    ASSERT_TRUE(replaced && current);
    ASSERT_EQ(is_valid_connected_conn(replaced), 0);
    auto waiting = [](ServerCtx *owner) {
        Connection *c = conn_alloc();
        c->conn_type = ConnType::Outgoing;
        c->is_mgmt = 1;
        c->family = owner->conn_config.family;
        c->addr = owner->conn_config.addr;
        c->owner = owner;
        return c;
    };
    Connection *own = waiting(current);
    Connection *other = waiting(replaced);
    pthread_mutex_lock(&zombieConnsLock);
    zombie_push(own);
    zombie_push(other);  // walks meet it first
    pthread_mutex_unlock(&zombieConnsLock);

    current->enabled = 0;  // the cluster no longer lists it
    disconnect_disabled_server_nodes();

    EXPECT_EQ(is_valid_connected_conn(current), 0);
    EXPECT_EQ(conn_state(own), ConnState::Closed);
    EXPECT_EQ(conn_state(other), ConnState::Idle) << "another record's connection cancelled";
    EXPECT_EQ(current->n_conn_down, 1);
    EXPECT_EQ(replaced->n_conn_down, 0) << "freed at its first connection's release";
    pthread_mutex_lock(&zombieConnsLock);
    zombie_remove(own);
    zombie_remove(other);
    pthread_mutex_unlock(&zombieConnsLock);
    conn_free_record(own);
    conn_free_record(other);
}

json_object *parse(const std::string &path) {
    json_object *o = json_object_from_file(path.c_str());
    EXPECT_NE(o, nullptr) << read_file(path);
    return o;
}

std::string str(json_object *o, const char *key) {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "<none>";
}

TEST_F(ServerRecords, CriticalErrorReports) {
    CriticalErrInfo op{};
    op.opcode = 13;
    for (auto &n : op.nodes) n = {-1, 0};
    op.nodes[0] = {2, 0};
    op.nodes[5] = {7, static_cast<int32_t>(0x30000088)};
    std::string path = dir_ / "login.json";
    dump_err_info_to_file(path.c_str(), &op, 0, 'V');
    json_object *o = parse(path);
    EXPECT_EQ(str(o, "Command"), "Login");
    EXPECT_EQ(str(o, "Command Status"), "<none>");  // status 0 has no member
    json_object *nodes = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o, "Cluster Status", &nodes));
    ASSERT_EQ(json_object_array_length(nodes), 2u);
    EXPECT_EQ(str(json_object_array_get_idx(nodes, 1), "Node"), "7");
    EXPECT_EQ(str(json_object_array_get_idx(nodes, 1), "Status"), Zym2ResultAsString(0x30000088));
    json_object_put(o);

    auto key = std::make_unique<CriticalKeyErrInfo>();
    key->opcode = 23;
    key->msg_type = 'V';
    key->status = 0x3000008A;
    key->key_handles[0] = 4096;
    key->key_handles[1] = 0x28000001;
    for (int k = 0; k < ERR_REPORT_MAX_KEYS; ++k)
        for (int n = 0; n < ERR_REPORT_NODES; ++n) key->sync[k][n] = key->cleanup[k][n] = {-1, 0};
    key->sync[0][0] = {1, 0};
    key->cleanup[1][3] = {4, 187};
    path = dir_ / "keygen.json";
    dump_key_err_info_to_file(path.c_str(), key.get());
    o = parse(path);
    EXPECT_EQ(str(o, "Command"), "Key Generation");
    EXPECT_EQ(str(o, "Command Status"), Zym2ResultAsString(0x3000008A));
    json_object *sync = nullptr, *cleanup = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o, "Key Sync Info", &sync));
    ASSERT_TRUE(json_object_object_get_ex(o, "Key Cleanup Info", &cleanup));
    ASSERT_EQ(json_object_array_length(sync), 2u);  // the list ends at the first zero
    EXPECT_EQ(str(json_object_array_get_idx(sync, 1), "Key Handle"), "671088641");
    json_object *cs = nullptr;
    ASSERT_TRUE(
        json_object_object_get_ex(json_object_array_get_idx(cleanup, 1), "Cluster Status", &cs));
    ASSERT_EQ(json_object_array_length(cs), 1u);
    EXPECT_EQ(str(json_object_array_get_idx(cs, 0), "Node"), "4");
    json_object_put(o);
}

TEST_F(ServerRecords, RenegotiationCallbackRefusesAnInvalidCall) {
    Connection *conn = conn_alloc();
    kxm_amberward_daemon_sslreneg(conn, 1, 1);
    kxm_amberward_daemon_sslreneg(conn, 0, 1);  // done: nothing to do
    std::string t = log_.text();
    const std::string line = "Invalid invocation of API (kxm_amberward_daemon_sslreneg) ";
    size_t first = t.find(line);
    EXPECT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.find(line, first + 1), std::string::npos) << t;
    conn_free_record(conn);
}

}  // namespace
}  // namespace awtest
