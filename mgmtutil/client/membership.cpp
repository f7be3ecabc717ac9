// Cluster membership: the refresh the shell runs before a global command
// (newest version wins, ties to the lower server id) and the update that
// drops removed members and brings up new ones. Shell thread.
#include <cstdio>
#include <cstring>

#include "caution_texts.h"
#include "client_helpers.h"
#include "request_channel.h"
#include "server_table.h"
#include "sessions.h"

namespace amberw {

namespace {

// A member is identified by host name and port, not by its position in the list. An entry that is
// present but disabled counts as not listed, so disabling a member has the same effect as removing
// it.
bool listed_enabled(const ClusterInfo &info, const ClusterNodeEntry &e) {
    for (uint64_t i = 0; i < info.count && i < kMaxServers; ++i) {
        const ClusterNodeEntry &n = info.nodes[i];
        if (n.enabled && n.util_channel_port == e.util_channel_port &&
            std::strncmp(n.hostname, e.hostname, sizeof n.hostname) == 0)
            return true;
    }
    return false;
}

void remove_server(int id) {
    ServerConn *s = nullptr;
    {
        // The slot is emptied under the lock and the connection freed after it, so whoever looks
        // in the table under the lock finds either a live pointer or null.
        std::lock_guard<std::mutex> lock(table_lock);
        s = kst_servers[id];
        kst_servers[id] = nullptr;
    }
    free_server_conn(s);
}

}  // namespace

int update_clust_info(ServerConn *source, const ClusterInfo *info) {
    std::printf("Updating Cluster Info.\n");
    // New members are brought up with the source's settings; the source
    // itself may be among the removed members, so they are copied first.
    const ServerConfig tmpl = *source->config;
    // Runs against the list still in force, which is why the new one is stored only at the end.
    // After this loop source may already be freed and must not be used.
    for (uint64_t i = 0; i < clust_info.count && i < kMaxServers; ++i) {
        const ClusterNodeEntry &old = clust_info.nodes[i];
        if (listed_enabled(*info, old)) continue;
        int id = find_server_id(old.hostname, old.util_channel_port);
        if (id >= 0) remove_server(id);
    }
    for (uint64_t i = 0; i < info->count && i < kMaxServers; ++i) {
        const ClusterNodeEntry &e = info->nodes[i];
        if (!e.enabled) continue;
        int id = find_server_id(e.hostname, e.util_channel_port);
        // A known but disconnected member is connected again under its old id; an unknown one
        // passes the negative id. A failed connection is printed and does not stop the update.
        if (id >= 0 && kst_servers[id]->connected) continue;
        ServerConn *s = connect_to_new_server(&tmpl, &e, e.util_channel_port, id);
        if (s)
            set_server_encrypted_state(s);
        else
            std::printf("Failed to connect to %s : %d \n", e.hostname, e.util_channel_port);
    }
    if (set_cluster_info(info) != 0) {
        std::printf("Failed to update cluster info\n");
        return -1;
    }
    return 0;
}

// Returns 0 at once for any other marker and -1 when no server is connected. Otherwise the result
// is 0, -1 for a failed update, or the answer to the warning below.
int get_latest_cluster_info(int marker, bool info_cmd) {
    if (marker != kMembershipRefresh) return 0;
    if (is_connected_servers_cnt_zero()) return -1;
    // The search starts from the information already held, so a server must be strictly newer to
    // win. Holding version 5 and hearing 5, 7 and 7 from slots 0, 1 and 2, it takes slot 1.
    ClusterInfo best = clust_info, answer{};
    ServerConn *source = nullptr;
    for (int i = 0; i < kMaxServers; ++i) {
        ServerConn *s = kst_servers[i];
        if (!s || !s->connected) continue;
        if (getClusterInfo(s, &answer) != 0) {
            std::fprintf(stderr, "\nError: %s: Failed to get clusterInfo from server %d(%s)\n\n",
                         "get_latest_cluster_info", s->id, s->config->hostname);
            continue;
        }
        if (answer.version > best.version) {
            best = answer;
            source = s;
        }
    }
    // No source means nobody was newer and the table is left alone. best is a copy, so it stays
    // valid even if the update frees the server it came from.
    if (source && update_clust_info(source, &best) != 0) {
        std::printf("%s: update clust info failed.\n", "get_latest_cluster_info");
        return -1;
    }
    // Counted after the update, so the comparison uses the new member list and the connections
    // just made.
    int enabled = 0;
    for (uint64_t i = 0; i < clust_info.count && i < kMaxServers; ++i)
        if (clust_info.nodes[i].enabled) ++enabled;
    if (connected_servers_cnt < enabled && !info_cmd)
        return print_message_and_read_confirmation(cluster_change_warning, nullptr, true);
    return 0;
}

}  // namespace amberw
