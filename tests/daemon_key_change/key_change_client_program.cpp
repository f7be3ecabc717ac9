// An application of the SDK's client build for the key-change tests: it
// registers, opens one session, prints "session <handle>" and "ready", then
// runs the commands read line by line from its standard input, one result
// line each:
//   login <user> <password>  crypto-user login -> "login <status>"
//   sesskey                  an AES-256 session key -> "sesskey <status> <handle>"
//   token <key>              sets OBJ_ATTR_TOKEN -> "token <status>"
//   label <key>              sets OBJ_ATTR_LABEL -> "label <status>"
//   delete <key>             -> "delete <status>"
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
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

namespace {

// One template entry: id and length big-endian, then the value.
std::vector<uint8_t> entry(uint32_t id, const std::vector<uint8_t> &value) {
    std::vector<uint8_t> e(8);
    const uint32_t words[2] = {id, static_cast<uint32_t>(value.size())};
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i) e[4 * w + i] = static_cast<uint8_t>(words[w] >> (24 - 8 * i));
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

StatusCode set_one(uint32_t session, uint64_t key, uint32_t id, const std::vector<uint8_t> &value) {
    const std::vector<uint8_t> t = entry(id, value);
    return Zym2SetAttribute(session, key, 1, t.data(), static_cast<uint32_t>(t.size()));
}

}  // namespace

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    std::printf("session %u\nready\n", session);
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0}, a[64] = {0}, b[64] = {0};
        std::sscanf(line, "%31s %63s %63s", cmd, a, b);
        const std::string c = cmd;
        const uint64_t key = std::strtoull(a, nullptr, 0);
        if (c == "quit") break;
        if (c == "login") {
            StatusCode st = sdk_user_login(session, ZYM2_USER_CU, a, b);
            std::printf("login 0x%x\n", st);
        } else if (c == "sesskey") {
            uint64_t h = 0;
            StatusCode st = Zym2GenerateSymmetricKey(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr,
                                                     0, 0, nullptr, 0, "k2", 2, 0, &h);
            std::printf("sesskey 0x%x 0x%llx\n", st, static_cast<unsigned long long>(h));
        } else if (c == "token") {
            std::printf("token 0x%x\n", set_one(session, key, OBJ_ATTR_TOKEN, {1}));
        } else if (c == "label") {
            std::printf("label 0x%x\n", set_one(session, key, OBJ_ATTR_LABEL, {'n', 'e', 'w'}));
        } else if (c == "delete") {
            std::printf("delete 0x%x\n", Zym2DeleteKey(session, key));
        } else {
            std::printf("unknown %s\n", cmd);
        }
        std::fflush(stdout);
    }
    return 0;
}
