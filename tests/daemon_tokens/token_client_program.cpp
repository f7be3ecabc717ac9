// An application of the SDK's client build for the cluster token tests: it
// registers, opens one session, prints "ready", then runs the commands read
// line by line from its standard input, one result line each. The tokens of
// the last get are kept for approve and delete.
//   login <user> <password>    -> "login <status>"
//   get <service> <key>        -> "get <status> <length> <node>..." and
//                                 "ring <node>:<status>..." (the cluster status)
//   approve <name> <name>...   -> "approve <status>" (approvals of crypto users)
//   list <buffer bytes>        -> "list <status> <count> <length>
//                                 <node>/<id>/<approvals>:<name>,<name>..."
//   delete <type>              -> "delete <status>" (type 0: every kept token;
//                                 8: the first; others: none)
//   quit
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "sdk_app_start.h"
#include "zym2_api.h"
#include "zym2_init.h"
#include "zym2_sessions.h"
#include "zym2_users.h"

namespace {

constexpr uint32_t kMaxTokens = 32;

std::vector<uint8_t> g_tokens;

std::string ring_line(uint32_t request_id) {
    uint8_t out[256] = {};
    std::string line = "ring";
    if (Zym2GetReqClusterStatus(0, out, request_id) != ZYM2_SUCCESS) return line + " none";
    for (int i = 0; i < 32; ++i) {
        ClusterStatusEntry e;
        std::memcpy(&e, out + 8 * i, sizeof e);
        if (e.node_id < 0) continue;
        char item[32];
        std::snprintf(item, sizeof item, " %d:0x%x", e.node_id, static_cast<uint32_t>(e.status));
        line += item;
    }
    return line;
}

void get(uint32_t session, uint32_t service, uint64_t key) {
    uint8_t buf[ZYM2_TOKEN_LEN * kMaxTokens] = {};
    uint32_t len = sizeof buf, request_id = 0;
    StatusCode st = Zym2GetToken2(session, static_cast<uint8_t>(service), key, "alice", buf, &len,
                                  4, nullptr, &request_id);
    std::printf("get 0x%x %u", st, len);
    g_tokens.clear();
    if (st == ZYM2_SUCCESS && len <= sizeof buf) {
        g_tokens.assign(buf, buf + len);
        // The tokens come in the order the nodes answered: shown by node.
        std::vector<uint32_t> nodes;
        for (uint32_t at = 0; at + ZYM2_TOKEN_LEN <= len; at += ZYM2_TOKEN_LEN)
            nodes.push_back(get_be32(buf + at + 4));
        std::sort(nodes.begin(), nodes.end());
        for (uint32_t n : nodes) std::printf(" %u", n);
    }
    std::printf("\n%s\n", ring_line(request_id).c_str());
}

void approve(uint32_t session, const std::vector<std::string> &names) {
    std::vector<ApprovalRecord> recs(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        recs[i] = ApprovalRecord{};
        recs[i].approver_type = ZYM2_USER_CU;
        std::memcpy(recs[i].approver, names[i].data(), names[i].size());
    }
    // The cluster answers a status row per node and approval.
    std::vector<uint32_t> status(32 * names.size(), 0);
    StatusCode st = Zym2ApproveToken(
        session, nullptr, static_cast<uint16_t>(g_tokens.size() / ZYM2_TOKEN_LEN), g_tokens.data(),
        static_cast<uint16_t>(recs.size()), recs.data(), status.data());
    std::printf("approve 0x%x\n", st);
}

void list(uint32_t session, uint32_t size) {
    std::vector<uint8_t> buf(size);
    uint32_t len = size, count = 0;
    StatusCode st = Zym2ListTokens(session, buf.data(), &len, &count);
    std::printf("list 0x%x %u %u", st, count, len);
    uint32_t at = 0;
    for (uint32_t i = 0; i < count && len <= size && at + 84 <= len; ++i) {
        const uint8_t *e = buf.data() + at;
        const uint16_t approvals = get_be16(e + 80);
        if (at + 84 + 32u * approvals > len) break;
        std::printf(" %u/%u/%u:", get_be32(e + 4), get_be16(e), approvals);
        for (uint16_t a = 0; a < approvals; ++a)
            std::printf("%s%.32s", a ? "," : "", reinterpret_cast<const char *>(e + 84 + 32 * a));
        at += 84 + 32u * approvals;
    }
    std::printf("\n");
}

void del(uint32_t session, uint32_t type) {
    const uint32_t len =
        type == 0 ? static_cast<uint32_t>(g_tokens.size()) : (type == 8 ? ZYM2_TOKEN_LEN : 0);
    std::printf("delete 0x%x\n",
                Zym2DeleteToken(session, len ? g_tokens.data() : nullptr, len, type));
}

}  // namespace

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[512];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0}, a[64] = {0}, b[64] = {0}, c[64] = {0};
        const int n = std::sscanf(line, "%31s %63s %63s %63s", cmd, a, b, c);
        const std::string command = cmd;
        if (command == "quit") break;
        if (command == "login") {
            StatusCode st = sdk_user_login(session, ZYM2_USER_CU, a, b);
            std::printf("login 0x%x\n", st);
        } else if (command == "get") {
            get(session, static_cast<uint32_t>(std::stoul(a)), std::stoull(b, nullptr, 0));
        } else if (command == "approve") {
            std::vector<std::string> names;
            for (const char *s : {a, b, c})
                if (*s) names.emplace_back(s);
            if (n > 1) approve(session, names);
        } else if (command == "list") {
            list(session, static_cast<uint32_t>(std::stoul(a)));
        } else if (command == "delete") {
            del(session, static_cast<uint32_t>(std::stoul(a)));
        } else {
            std::printf("unknown %s\n", cmd);
        }
        std::fflush(stdout);
    }
    return 0;
}
