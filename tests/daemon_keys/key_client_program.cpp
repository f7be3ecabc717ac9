// An application of the SDK's client build for the key-replication tests:
// it registers, opens one session, prints "session <handle>" and "ready",
// then runs the commands read line by line from its standard input, one
// result line each:
//   login <user> <password>        crypto-user login -> "login <status>"
//   aes <token 0|1>                 AES-256 key -> "aes <status> <handle>"
//   del <handle>                    delete a key -> "del <status>"
//   rsa <private 0|1> <public 0|1>  RSA-1024 pair, each a token key or not ->
//                                   "rsa <status> <public> <private>"
//   threads <n> <m>                 n threads, m AES keys each (token and
//                                   session in turn) -> "threads <answered>
//                                   <ok> <refused>" (refused: an error status)
//   bench <token 0|1> <n> <m>       n threads, m AES keys each of one kind,
//                                   timed -> "bench <ok> <microseconds>"
//   quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk_aes_key.h"
#include "sdk_app_start.h"
#include "zym2_api.h"
#include "zym2_init.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

namespace {

constexpr uint32_t kMechRsa = 10;

using aw::Tmpl;

StatusCode aes(uint32_t session, bool token, uint64_t *handle) {
    return aw::aes_key(session, token, handle);
}

StatusCode rsa(uint32_t session, bool priv_token, bool pub_token, uint64_t *pub, uint64_t *priv) {
    Tmpl p;
    p.num(0x0, 2).flag(0x106, true).num(0x100, 0).num(0x1, pub_token ? 1 : 0).raw(0x171, "1\n");
    p.flag(0x104, true).flag(0x10A, true).num(0x122, 65537).num(0x121, 1024);
    Tmpl s;
    s.num(0x0, 3).flag(0x107, true).num(0x100, 0).num(0x1, priv_token ? 1 : 0).raw(0x171, "1\n");
    s.flag(0x108, true).flag(0x105, true).flag(0x2, true).flag(0x103, true).flag(0x162, true);
    return Zym2GenerateKeyPairWithTemplateCommon(
        session, kMechRsa, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), p.count,
        s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), s.count, pub, priv, nullptr, nullptr,
        nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    std::printf("session %u\nready\n", session);
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0}, user[64] = {0}, pw[64] = {0};
        int a = 0, b = 0;
        std::sscanf(line, "%31s %d %d", cmd, &a, &b);
        const std::string c = cmd;
        if (c == "quit") break;
        if (c == "login") {
            std::sscanf(line, "%31s %63s %63s", cmd, user, pw);
            StatusCode st = sdk_user_login(session, ZYM2_USER_CU, user, pw);
            std::printf("login 0x%x\n", st);
        } else if (c == "aes") {
            uint64_t h = 0;
            StatusCode st = aes(session, a != 0, &h);
            std::printf("aes 0x%x %llu\n", st, static_cast<unsigned long long>(h));
        } else if (c == "del") {
            unsigned long long h = 0;
            std::sscanf(line, "%31s %llu", cmd, &h);
            std::printf("del 0x%x\n", Zym2DeleteKey(session, h));
        } else if (c == "rsa") {
            uint64_t pub = 0, priv = 0;
            StatusCode st = rsa(session, a != 0, b != 0, &pub, &priv);
            std::printf("rsa 0x%x %llu %llu\n", st, static_cast<unsigned long long>(pub),
                        static_cast<unsigned long long>(priv));
        } else if (c == "threads") {
            std::atomic<int> answered{0}, ok{0}, refused{0};
            std::vector<std::thread> ts;
            for (int i = 0; i < a; ++i)
                ts.emplace_back([&, i] {
                    for (int j = 0; j < b; ++j) {
                        uint64_t h = 0;
                        StatusCode st = aes(session, (i + j) % 2 == 0, &h);
                        ++answered;
                        (st == ZYM2_SUCCESS && h != 0 ? ok : refused)++;
                    }
                });
            for (std::thread &t : ts) t.join();
            std::printf("threads %d %d %d\n", answered.load(), ok.load(), refused.load());
        } else if (c == "bench") {
            int threads = 0, per = 0, token = 0;
            std::sscanf(line, "%31s %d %d %d", cmd, &token, &threads, &per);
            std::atomic<int> ok{0};
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> ts;
            for (int i = 0; i < threads; ++i)
                ts.emplace_back([&] {
                    for (int j = 0; j < per; ++j) {
                        uint64_t h = 0;
                        if (aes(session, token != 0, &h) == ZYM2_SUCCESS) ++ok;
                    }
                });
            for (std::thread &t : ts) t.join();
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            std::printf("bench %d %lld\n", ok.load(), static_cast<long long>(us));
        } else {
            std::printf("unknown %s\n", cmd);
        }
        std::fflush(stdout);
    }
    return 0;
}
