// An application of the SDK's client build for the cluster-login tests: it
// registers, opens one session, prints "ready", then runs the commands read
// line by line from its standard input, one result line each:
//   login <user> <password>   crypto-user login -> "login <status>"
//   logout                    -> "logout <status>"
//   info                      HSM information -> "info <status>"
//   quit
#include <cstdio>
#include <cstring>
#include <string>

#include "sdk_app_start.h"
#include "zym2_api.h"
#include "zym2_info.h"
#include "zym2_init.h"
#include "zym2_sessions.h"

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0}, a[64] = {0}, b[64] = {0};
        std::sscanf(line, "%31s %63s %63s", cmd, a, b);
        const std::string c = cmd;
        if (c == "quit") break;
        if (c == "login") {
            StatusCode st = Zym2LoginHSM(session, ZYM2_USER_CU, a, static_cast<uint32_t>(strlen(a)),
                                         reinterpret_cast<const uint8_t *>(b),
                                         static_cast<uint32_t>(strlen(b)));
            std::printf("login 0x%x\n", st);
        } else if (c == "logout") {
            std::printf("logout 0x%x\n", Zym2LogoutHSM(session, ZYM2_USER_CU));
        } else if (c == "info") {
            HsmInfo info{};
            std::printf("info 0x%x\n", Zym2GetHSMInfo2(session, &info));
        } else {
            std::printf("unknown %s\n", cmd);
        }
        std::fflush(stdout);
    }
    return 0;
}
