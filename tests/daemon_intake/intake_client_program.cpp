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
//   threads <n> <m>       n threads, m HSM-information calls each ->
//                         "threads <calls answered> <answers not 0>"
//   quit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "zym2_api.h"
#include "zym2_info.h"
#include "zym2_init.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

int main() {
    uint32_t app = 0;
    StatusCode rc = Zym2Initialize2(0, 0, &app);
    if (rc != ZYM2_SUCCESS) {
        std::printf("registration failed 0x%x\n", rc);
        return 1;
    }
    uint32_t session = 0;
    rc = Zym2OpenSession2(app, &session);
    if (rc != ZYM2_SUCCESS) {
        std::printf("open session failed 0x%x\n", rc);
        return 1;
    }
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
