// The connection commands: server, reconnect, info server, getClusterInfo,
// enable_e2e and closeSession, and the re-opening of a restricted session.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "request_channel.h"
#include "server_table.h"
#include "sessions.h"

namespace amberw {

namespace {

// Moves the operator in and out of reach of single servers and reports or renews their
// connections. Entering a server pushes a CliState that holds it, and the server-mode handlers get
// their target back from that state through current_server(); in global mode they walk kst_servers
// or look an id up. Renewal goes through one helper that disconnects and connects again, after
// which the caller sets the encrypted state anew. The command handlers return 0 even when the work
// failed, so printed text is the only sign of failure they give.
constexpr uint64_t kForceFlag = 1u << 1;
// Same value as the force bit but a different word: this one is tested in the server's flags, the
// other in the parsed line's keyword_flags.
constexpr uint8_t kRestrictedSession = 1u << 1;
// Byte offset into partition_info of a four-byte node id in network order.
constexpr size_t kPartitionNodeIdOffset = 96;

const char *host(const ServerConn *s) {
    return s->config->hostname;
}

void print_server_row(ServerConn *s) {
    std::printf("%-5d\t%-20s\t%4d\t%-12s", s->id, host(s), s->config->port,
                s->connected ? "Connected" : "Disconnected");
    std::printf("\t%-15s", s->partition_name);
    if (s->sess.logged_in)
        std::printf("\t Logged in as '%s(%s)'\n", s->sess.user_name, s->sess.user_type);
    else
        std::printf("\t Not logged in\n");
}

// The count comes from the server's answer, so the loop is also capped at kMaxServers; a larger
// count prints only the first kMaxServers entries.
void print_host_getclusterinfo(const ClusterInfo &info) {
    std::printf("Node Id\t\tHostname\t\tPort\n");
    for (uint64_t i = 0; i < info.count && i < kMaxServers; ++i) {
        const ClusterNodeEntry &e = info.nodes[i];
        std::printf("%d\t\t%s\t\t%d\n", e.nodeid, e.hostname, e.util_channel_port);
    }
}

bool id_in_range(uint32_t id) {
    if (validate_serverID_in_range(id)) return true;
    std::printf("Invalid server id: server id should be in between 0 and 31.\n");
    return false;
}

// True when some connected server holds a newer membership than ours.
bool membership_outdated() {
    ClusterInfo kept{}, answer{};
    get_clust_info(&kept);
    for (int i = 0; i < kMaxServers; ++i) {
        ServerConn *s = kst_servers[i];
        // A server that is disconnected or fails to answer has no vote, so if none answers the
        // result is false and a reconnect may go ahead.
        if (!s || !s->connected || getClusterInfo(s, &answer) != 0) continue;
        // Strictly newer: with 7 kept, an answer of 7 passes and an answer of 8 ends the search.
        if (answer.version > kept.version) return true;
    }
    return false;
}

// The old connection is dropped before the new one is tried, so a failed connect does not fall
// back to it.
int reconnect(ServerConn *s) {
    disconnect_server(s);
    return connect_server(s, nullptr, nullptr) != 0 ? -1 : 0;
}

void cluster_info_all_servers() {
    if (is_connected_servers_cnt_zero()) return;
    ClusterInfo kept{}, answer{};
    get_clust_info(&kept);
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *s = kst_servers[id];
        if (!s) continue;
        if (!s->connected) {
            std::printf("Server %d is not connected\n", id);
            continue;
        }
        if (getClusterInfo(s, &answer) != 0) continue;
        if (answer.version > kept.version) {
            std::printf("%s", get_cluster_info_warning);
            // Raises only the local copy, so that each newer version warns once: with 5 kept,
            // answers of 6, 6 and 7 print the warning twice.
            kept = answer;
        }
        std::printf("\nCluster info from server %d(%s):\n", id, host(s));
        print_host_getclusterinfo(answer);
    }
}

}  // namespace

int server_cmd_end_func(ParsedCommand *cmd) {
    uint32_t id = 0;
    libcommand_uint32val(cmd, 1, &id);
    if (!id_in_range(id)) return 0;
    ServerConn *s = get_server_by_id(id);
    if (!s) {
        std::printf("Server id is invalid\n");
        return 0;
    }
    // Allocated with calloc because exit_cmd_fun releases the state with free after restoring the
    // previous one.
    auto *st = static_cast<CliState *>(std::calloc(1, sizeof(CliState)));
    if (!st) {
        std::printf("Cannot move to server mode, mem alloc failed\n");
        return 0;
    }
    *st = {1, s, libcommand_get_state()};
    // A disconnected server can still be entered, which is what lets reconnect be run on it. The
    // order matters: the later tests describe a live connection only.
    if (!s->connected)
        std::printf("Server is in disconnected state\n");
    else if (s->limited_mode)
        std::printf("Server is in 'Unencrypted' mode...\n");
    else if (server_uses_e2e(s))
        std::printf("Server is in 'E2E' mode...\n");
    else
        std::printf("Server is in restricted mode!.\nplease run 'reconnect force' command\n");
    libcommand_set_state(st);
    char prompt[32];
    std::snprintf(prompt, sizeof prompt, "server%u>", id);
    libcommand_set_prompt(prompt);
    // The engine's mode and the mode inside the state are separate values; in_server_mode() reads
    // the state, so both must change together, as they do on exit.
    libcommand_set_mode(1);
    return 0;
}

int server_reconnect_cmd_end_func(ParsedCommand *cmd) {
    ServerConn *s = current_server();
    if (!s) return 0;
    // Comes before the force test, so even a forced reconnect is refused while another server
    // reports a newer membership.
    if (membership_outdated()) {
        std::printf(
            "Run getClusterInfo command in global mode to update the cluster connections.\n");
        return 0;
    }
    if (cmd->keyword_flags & kForceFlag) {
        std::printf("Reconnecting server in force mode\n");
    } else if (s->sess.session_id != 0) {
        if (s->connected && getServerStatus(s) == 0) {
            std::printf("Already connected to server\n");
            return 0;
        }
        if (!s->connected)
            std::printf("Connection terminated for server %s on port %d\n", host(s),
                        s->config->port);
    }
    if (reconnect(s) != 0) return 0;
    set_server_encrypted_state(s);
    std::printf("reconnect success\n");
    return 0;
}

void print_servers_info() {
    if (is_connected_servers_cnt_zero()) return;
    // Every status query runs before the heading, so the rows show the connection state as it
    // stands after them.
    for (int id = 0; id < kMaxServers; ++id)
        if (kst_servers[id] && kst_servers[id]->connected) getServerStatus(kst_servers[id]);
    std::printf("%s", server_info_head);
    for (int id = 0; id < kMaxServers; ++id)
        if (kst_servers[id]) print_server_row(kst_servers[id]);
}

// Unlike the full listing, which stops when no server is connected, this prints the row of a
// disconnected server as well.
void print_server_info(uint32_t id) {
    ServerConn *s = get_server_by_id(id);
    if (!s) {
        std::printf("No server with the given id %d\n", id);
        return;
    }
    if (s->connected) getServerStatus(s);
    std::printf("%s", server_info_head);
    print_server_row(s);
}

int info_server_cmd_end_func(ParsedCommand *cmd) {
    uint32_t id = 0;
    // A missing id is not an error here: it selects the full listing.
    if (libcommand_uint32val(cmd, 1, &id) != 0) {
        print_servers_info();
        return 0;
    }
    if (id_in_range(id)) print_server_info(id);
    return 0;
}

int getclusterinfo_end_func(ParsedCommand *cmd) {
    uint32_t id = 0;
    bool with_id = libcommand_uint32val(cmd, 1, &id) == 0;
    ClusterInfo info{};
    if (in_server_mode()) {
        if (with_id) {
            std::printf("\"%d\" Invalid Command\n", id);
            return 0;
        }
        ServerConn *s = current_server();
        uint32_t node = 0;
        // Copied out bytewise since the offset promises no alignment, then converted: bytes 00 00
        // 00 02 give node id 2.
        std::memcpy(&node, s->partition_info + kPartitionNodeIdOffset, 4);
        s->node_id = ntohl(node);
        if (getClusterInfo(s, &info) == 0) print_host_getclusterinfo(info);
        return 0;
    }
    if (!with_id) {
        cluster_info_all_servers();
        return 0;
    }
    ServerConn *s = get_server_by_id(id);
    if (!s) {
        std::printf("No server with the given server id %d\n", id);
    } else if (!s->connected) {
        std::printf("Server %d is not connected\n", id);
    } else if (getClusterInfo(s, &info) == 0) {
        print_host_getclusterinfo(info);
    }
    return 0;
}

// Server mode acts on the current server alone; global mode tries each one in the table and
// carries on past a failure.
int enable_e2e_cmd_end_func(ParsedCommand *) {
    if (in_server_mode()) {
        ServerConn *s = current_server();
        if (openEncryptedSession(s) == 0)
            std::printf("E2E enabled on server %d(%s)\n", s->id, host(s));
        else
            std::printf("enable_e2e failed on server %d(%s)\n", s->id, host(s));
        return 0;
    }
    if (is_connected_servers_cnt_zero()) return 0;
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *s = kst_servers[id];
        if (!s) continue;
        if (!s->connected)
            std::printf("Server %d(%s) is not connected\n", id, host(s));
        else if (openEncryptedSession(s) == 0)
            std::printf("E2E enabled on server %d(%s)\n", id, host(s));
        else
            std::printf("enabled_e2e failed on server %d(%s)\n", id, host(s));
    }
    return 0;
}

int closesess_end_cmd_func(ParsedCommand *) {
    if (!in_server_mode()) {
        std::printf("Invalid mode, something gone wrong???\n");
        return 0;
    }
    if (closeSessionCommand(current_server()) == 0) std::printf("closeSession success\n");
    return 0;
}

// Returns 0 also when there was nothing to do (a null server or one without the restricted flag);
// -1 means the reconnect was tried and failed.
int reopen_restricted_session(ServerConn *s) {
    if (!s || !(s->flags & kRestrictedSession)) return 0;
    std::printf("\nRe-opening session on server %d\n", s->id);
    if (reconnect(s) != 0) {
        std::printf("Please run 'reconnect force' command in server %d\n", s->id);
        return -1;
    }
    std::printf("Session re-opened on server %d\n", s->id);
    set_server_encrypted_state(s);
    return 0;
}

}  // namespace amberw
