// An application of the SDK's client build for the cluster-login tests: it
// registers, opens one session, prints "ready", then runs the commands read
// line by line from its standard input, one result line each:
//   login <user> <password>   crypto-user login -> "login <status>"
//   logout                    -> "logout <status>"
//   info                      HSM information -> "info <status>"
//   login2fa <user> <password>  the same with a second factor (type 4)
//   alloc                     new context -> "alloc <status> <context hex>"
//   free <context hex>        -> "free <status>"
//   authorize <user> <password> <key hex> <context hex> [sc|ma]
//                             user authorization for one key, optionally
//                             asking for a smart-card or the daemon's
//                             mutual-authentication signature
//                             -> "authorize <status>"
//   quit
#include <cstdio>
#include <cstdlib>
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
        char cmd[32] = {0}, a[64] = {0}, b[64] = {0}, c3[64] = {0}, c4[64] = {0}, c5[8] = {0};
        std::sscanf(line, "%31s %63s %63s %63s %63s %7s", cmd, a, b, c3, c4, c5);
        const std::string c = cmd;
        if (c == "quit") break;
        if (c == "login") {
            StatusCode st = sdk_user_login(session, ZYM2_USER_CU, a, b);
            std::printf("login 0x%x\n", st);
        } else if (c == "logout") {
            std::printf("logout 0x%x\n", Zym2LogoutHSM(session, ZYM2_USER_CU));
        } else if (c == "login2fa") {
            StatusCode st = sdk_user_login(session, ZYM2_USER_CU_2FA, a, b);
            std::printf("login 0x%x\n", st);
        } else if (c == "alloc") {
            uint64_t ctx = 0;
            StatusCode st = Zym2AllocContextNew(session, &ctx);
            std::printf("alloc 0x%x %llx\n", st, static_cast<unsigned long long>(ctx));
        } else if (c == "free") {
            std::printf("free 0x%x\n", Zym2FreeContextNew(session, std::strtoull(a, nullptr, 16)));
        } else if (c == "authorize") {
            AuthorizeUserArgs args{};
            args.handle = session;
            args.name = a;
            args.name_len = static_cast<uint32_t>(strlen(a));
            args.password = reinterpret_cast<const uint8_t *>(b);
            args.password_len = static_cast<uint32_t>(strlen(b));
            args.key_handle = std::strtoull(c3, nullptr, 16);
            args.context = std::strtoull(c4, nullptr, 16);
            args.second_factor = std::strcmp(c5, "sc") == 0;
            args.alternate = std::strcmp(c5, "ma") == 0;
            std::printf("authorize 0x%x\n", ZymAuthorizeUser(&args));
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
