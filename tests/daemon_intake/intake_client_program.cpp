// An application of the SDK's client build for the intake's end-to-end
// tests: it registers, opens one session, prints "app <handle>",
// "session <handle>" and "ready", then runs the commands read line by line
// from its standard input and prints one result line for each:
//   info                  HSM information -> "info <status>"
//   partition <name>      partition information -> "partition <status>"
//   cluster               the cluster server list -> "cluster <status> <n> <usable>"
//   audit                 sets audit data and reads it back -> "audit <status> <len>"
//   sessinfo              session information -> "sessinfo <status>"
//   fwversion             firmware version (forwarded) -> "fwversion <status>"
//   delete <key>          deletes a key -> "delete <status>"
//   auditset              sets audit data kept for the following requests ->
//                         "auditset <status>"
//   ctx                   allocates a context -> "ctx <status> <handle>"
//   free <handle>         frees a context -> "free <status>"
//   sm <n>                a Secure Machine request to node 0 with n data
//                         bytes -> "sm <status> <block status> <block data
//                         length> <block offset> <node> <entries> <SM status>
//                         <data echoed 1/0>"
//   des3 <key> <0|1>      a 3DES encryption with a stored key, blocking (as
//                         sent, not resent) or non-blocking (waited for) ->
//                         "des3 <status>"
//   threads <n> <m>       n threads, m HSM-information calls each ->
//                         "threads <calls answered> <answers not 0>"
//   quit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <algorithm>
#include <atomic>
#include <vector>
#include <chrono>

#include "sdk_app_start.h"
#include "zym2_api.h"
#include "zym2_crypto.h"
#include "zym2_info.h"
#include "zym2_init.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

namespace {

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The SM request goes as the SDK's transport sends class 0xA001: the
// cluster SM header (node 0 alone, any version) as the transport's extra
// argument, the reply block as the first output, the SM answer the second.
void print_sm(uint32_t session, uint32_t n) {
    std::vector<uint8_t> in(96 + n), block(544), answer(96 + n);
    for (uint32_t i = 0; i < n; ++i) in[96 + i] = static_cast<uint8_t>(i * 7 + 1);
    ApiRequest req{};
    req.in_ptr[0] = in.data();
    req.in_size[0] = static_cast<uint32_t>(in.size());
    req.n_in = 1;
    req.out_ptr[0] = block.data();
    req.out_size[0] = static_cast<uint32_t>(block.size());
    req.out_ptr[1] = answer.data();
    req.out_size[1] = static_cast<uint32_t>(answer.size());
    req.n_out = 2;
    req.opcode = 0;
    req.req_class = REQ_CLASS_CLUSTER_SM;
    req.dlen = req.param1 = static_cast<uint16_t>(in.size());
    req.rlen = req.param2 = static_cast<uint16_t>(block.size() + answer.size());
    req.sess_handle = session;
    req.timeout_s = 60;
    ClusterSmHeader sm{};
    sm.cluster_node_info = 1;
    StatusCode rc = kxm_amberward_cli_send_daemon(&req, 0, 0, nullptr, &sm);
    if (rc == ZYM2_SUCCESS) rc = req.status;
    uint32_t words[3];
    std::memcpy(words, block.data(), sizeof words);
    uint32_t entries = 0;
    std::memcpy(&entries, block.data() + 524, 4);
    const bool echoed = std::equal(in.begin() + 96, in.end(), answer.begin() + 96);
    std::printf("sm 0x%x 0x%x %u 0x%x %u %u 0x%x %d\n", rc, words[0], words[1], words[2],
                block[12], entries, be32(answer.data() + 8), echoed ? 1 : 0);
}

void print_des3(uint32_t session, uint64_t key, bool nonblocking) {
    uint8_t in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, out[16] = {};
    uint8_t iv[8] = {};
    StatusCode rc;
    if (nonblocking) {
        uint32_t id = 0;
        rc = Zym2Encrypt3Des(session, 1, sizeof in, in, out, iv, key, &id);
        if (rc == ZYM2_SUCCESS || rc == 0x40000080) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((rc = Zym2CheckForCompletion(id)) == 0x40000080 &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        // Sent once, as the request stands: the SDK's own 3DES calls resend
        // while the daemon answers that the key is being refreshed.
        // 3DES-CBC inputs: the IV, the key handle (8 bytes, big-endian), the data.
        uint8_t handle[8];
        for (int i = 0; i < 8; ++i) handle[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
        ApiRequest req{};
        req.in_ptr[0] = iv;
        req.in_size[0] = sizeof iv;
        req.in_ptr[1] = handle;
        req.in_size[1] = sizeof handle;
        req.in_ptr[2] = in;
        req.in_size[2] = sizeof in;
        req.n_in = 3;
        req.out_ptr[0] = out;
        req.out_size[0] = sizeof out;
        req.n_out = 1;
        req.opcode = 0x40E;
        req.req_class = 4;
        req.dlen = sizeof iv + sizeof handle + sizeof in;
        req.rlen = sizeof out;
        req.param1 = req.param2 = 0;  // CBC
        req.sess_handle = session;
        req.timeout_s = 60;
        req.key_handle = key;
        rc = kxm_amberward_cli_send_daemon(&req, 0, 0, nullptr, nullptr);
        if (rc == ZYM2_SUCCESS) rc = req.status;
    }
    std::printf("des3 0x%x\n", rc);
}

}  // namespace

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    std::printf("app %u\nsession %u\nready\n", app, session);
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0}, arg[64] = {0};
        int n = 0, m = 0;
        std::sscanf(line, "%31s %63s", cmd, arg);
        std::string c = cmd;
        if (c == "quit") break;
        if (c == "info") {
            HsmInfo info{};
            std::printf("info 0x%x\n", Zym2GetHSMInfo2(session, &info));
        } else if (c == "partition") {
            PartitionInfo info{};
            std::printf("partition 0x%x\n",
                        Zym2GetPartitionInfo(session, arg, static_cast<uint32_t>(strlen(arg)), &info));
        } else if (c == "cluster") {
            ClusterServerList list{};
            StatusCode st = Zym2GetClusterInfo(&list);
            std::printf("cluster 0x%x %u %u\n", st, list.n_servers, list.n_usable);
        } else if (c == "audit") {
            AuditUddRecord rec{};
            rec.length = 6;
            std::memcpy(rec.data, "auditX", 6);
            StatusCode st = Zym2SetAuditUDD(&rec);
            AuditUddRecord back{};
            if (st == ZYM2_SUCCESS) st = Zym2GetAuditUDD(&back);
            std::printf("audit 0x%x %u\n", st, back.length);
        } else if (c == "sessinfo") {
            SessionInfo info{};
            std::printf("sessinfo 0x%x\n", Zym2GetSessionInfo(session, &info));
        } else if (c == "fwversion") {
            uint8_t buf[256];
            uint32_t len = sizeof buf;
            std::printf("fwversion 0x%x\n", Zym2FWVersion(session, buf, &len));
        } else if (c == "delete") {
            std::printf("delete 0x%x\n", Zym2DeleteKey(session, std::strtoull(arg, nullptr, 0)));
        } else if (c == "auditset") {
            AuditUddRecord rec{};
            rec.length = 6;
            std::memcpy(rec.data, "auditY", 6);
            std::printf("auditset 0x%x\n", Zym2SetAuditUDD(&rec));
        } else if (c == "ctx") {
            uint64_t ctx = 0;
            StatusCode st = Zym2AllocContext(session, 0, &ctx);
            std::printf("ctx 0x%x 0x%llx\n", st, static_cast<unsigned long long>(ctx));
        } else if (c == "free") {
            std::printf("free 0x%x\n",
                        Zym2FreeContext(session, 0, std::strtoull(arg, nullptr, 0)));
        } else if (c == "sm") {
            print_sm(session, static_cast<uint32_t>(std::strtoul(arg, nullptr, 0)));
        } else if (c == "des3") {
            int nonblocking = 0;
            std::sscanf(line, "%*s %*s %d", &nonblocking);
            print_des3(session, std::strtoull(arg, nullptr, 0), nonblocking != 0);
        } else if (c == "threads" && std::sscanf(line, "%*s %d %d", &n, &m) == 2) {
            std::atomic<int> answered{0}, failed{0};
            std::vector<std::thread> ts;
            for (int t = 0; t < n; ++t)
                ts.emplace_back([&] {
                    for (int i = 0; i < m; ++i) {
                        HsmInfo info{};
                        StatusCode st = Zym2GetHSMInfo2(session, &info);
                        ++answered;
                        if (st != ZYM2_SUCCESS) ++failed;
                    }
                });
            for (auto &t : ts) t.join();
            std::printf("threads %d %d\n", answered.load(), failed.load());
        } else {
            std::printf("unknown %s\n", cmd);
        }
        std::fflush(stdout);
    }
    return 0;
}
