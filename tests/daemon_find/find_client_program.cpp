// An application of the SDK's client build for the cluster-wide find tests:
// it registers, opens one session, prints "app <handle>" and "ready", then runs the commands
// read line by line from its standard input, one result line each:
//   login <user> <password>   crypto-user login -> "login <status>"
//   find <start> <room>   template find (any key) from a list index with
//                         room for <room> handles -> "find <status> <n>
//                         <handle>..." (hex, n = handles given)
//   count                 the number of matches -> "count <status> <n>"
//   single <handle>       is the key anywhere in the cluster? -> "single <status>"
//   split <handle> <n> <token 0|1>
//                         splits an AES-128 key into n AES-128 keys -> "split
//                         <n> <handle>... status <status>" (handles in hex)
//   quit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk_app_start.h"
#include "zym2_api.h"
#include "zym2_attributes.h"
#include "zym2_init.h"
#include "zym2_derive.h"
#include "zym2_keygen.h"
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

// The new handles follow the status on the same line.
StatusCode split(uint32_t session, uint64_t source, uint32_t n, bool token) {
    std::vector<uint64_t> handles(n ? n : 1);
    KeyGenArgs a{};
    a.session = session;
    KeyAttrSet &s = a.attrs;
    s.key_class = KEY_CLASS_SECRET;
    s.key_type = KEY_TYPE_AES;
    s.value_len = 16;
    s.label = "share";
    s.label_len = 5;
    s.token = token ? 1 : 0;
    s.extractable = 1;
    s.splittable = 0xFF;
    s.is_split = 0xFF;
    s.ext_attr1 = 0xFF;
    default_attributes(&s);
    a.split.split_key = source;
    a.split.split_count = n;
    a.split.split_handles = handles.data();
    const StatusCode rc = ZymSplitSecretKey(&a);
    const uint32_t made = rc == ZYM2_SUCCESS ? a.split.split_count : 0;
    std::printf(" %u", made);
    for (uint32_t i = 0; i < made; ++i) {
        // As the HSM gives them: big-endian in memory.
        const auto *p = reinterpret_cast<const uint8_t *>(&handles[i]);
        uint64_t v = 0;
        for (int j = 0; j < 8; ++j) v = (v << 8) | p[j];
        std::printf(" %llx", static_cast<unsigned long long>(v));
    }
    return rc;
}

}  // namespace

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    std::printf("app %u\nready\n", app);
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0};
        unsigned long long a = 0, b = 0;
        std::sscanf(line, "%31s %llu %llu", cmd, &a, &b);
        const std::string c = cmd;
        if (c == "quit") break;
        if (c == "login") {
            char user[64] = {0}, pw[64] = {0};
            std::sscanf(line, "%31s %63s %63s", cmd, user, pw);
            std::printf("login 0x%x\n", sdk_user_login(session, ZYM2_USER_CU, user, pw));
        } else if (c == "find") {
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
        } else if (c == "split") {
            unsigned token = 1;
            std::sscanf(line, "%31s %llu %llu %u", cmd, &a, &b, &token);
            std::printf("split");
            const StatusCode st = split(session, a, static_cast<uint32_t>(b), token != 0);
            std::printf(" status 0x%x\n", st);
        } else {
            std::printf("unknown %s\n", cmd);
        }
        std::fflush(stdout);
    }
    return 0;
}
