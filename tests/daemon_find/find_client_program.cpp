// An application of the SDK's client build for the cluster-wide find tests:
// it registers, opens one session, prints "app <handle>" and "ready", then runs the commands
// read line by line from its standard input, one result line each:
//   find <start> <room>   template find (any key) from a list index with
//                         room for <room> handles -> "find <status> <n>
//                         <handle>..." (hex, n = handles given)
//   count                 the number of matches -> "count <status> <n>"
//   single <handle>       is the key anywhere in the cluster? -> "single <status>"
//   quit
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zym2_api.h"
#include "zym2_attributes.h"
#include "zym2_init.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

namespace {

StatusCode find_from(uint32_t session, uint32_t start, uint64_t *handles, uint32_t *count) {
    uint64_t cookie = 0;
    uint32_t request_id = 0;
    return Zym2FindKeyFromIndexAsCount3(session, 0, start, ZYM2_ANY, ZYM2_ANY, 255, nullptr, 0,
                                        nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                        handles, count, &cookie, &request_id);
}

}  // namespace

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
    std::printf("app %u\nready\n", app);
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0};
        unsigned long long a = 0, b = 0;
        std::sscanf(line, "%31s %llu %llu", cmd, &a, &b);
        const std::string c = cmd;
        if (c == "quit") break;
        if (c == "find") {
            std::vector<uint64_t> handles(b ? b : 1);
            uint32_t n = static_cast<uint32_t>(b);
            StatusCode st = find_from(session, static_cast<uint32_t>(a), handles.data(), &n);
            std::printf("find 0x%x %u", st, n);
            for (uint32_t i = 0; i < n && i < b; ++i)
                std::printf(" %llx", static_cast<unsigned long long>(handles[i]));
            std::printf("\n");
        } else if (c == "count") {
            uint32_t n = 0;
            StatusCode st = find_from(session, 0, nullptr, &n);
            std::printf("count 0x%x %u\n", st, n);
        } else if (c == "single") {
            uint32_t n = 0;
            StatusCode st =
                Zym2FindKeyFromIndex(session, 0, a, ZYM2_ANY, ZYM2_ANY, 255, nullptr, 0, nullptr, 0,
                                     nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, &n);
            std::printf("single 0x%x\n", st);
        } else {
            std::printf("unknown %s\n", cmd);
        }
        std::fflush(stdout);
    }
    return 0;
}
