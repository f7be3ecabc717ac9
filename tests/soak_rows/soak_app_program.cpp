// An application of the SDK's client build that the fault rows run as a
// child process, so that it can be killed or see its daemon go away. It
// registers, opens one session, prints "ready", then runs the commands read
// line by line from its standard input:
//   login <user> <password>   crypto-user login -> "login <status>"
//   hold <sessions> <contexts> <keys>
//                             opens that many more sessions and on each
//                             session (the first one too) allocates
//                             <contexts> contexts and generates <keys> AES
//                             session keys -> "hold <contexts> <keys>" (how
//                             many were made)
//   load <threads>            each thread makes a session key, then asks for
//                             HSM information and encrypts with the key in a
//                             loop until an answer is not a success; prints
//                             "running" once every thread has had an answer,
//                             "end <status> <answers>" per thread as it stops
//                             and "load done" when all have
//   quit
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk_app_start.h"
#include "sdk_aes_key.h"
#include "zym2_api.h"
#include "zym2_crypto.h"
#include "zym2_info.h"
#include "zym2_init.h"
#include "zym2_sessions.h"

namespace {

std::mutex out_mu;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    std::lock_guard<std::mutex> lock(out_mu);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

StatusCode session_key(uint32_t session, uint64_t *handle) {
    return aw::aes_key(session, false, handle);
}

void hold(uint32_t app, uint32_t first, int sessions, int contexts, int keys) {
    std::vector<uint32_t> all{first};
    for (int i = 0; i < sessions; ++i) {
        uint32_t s = 0;
        if (Zym2OpenSession2(app, &s) == ZYM2_SUCCESS) all.push_back(s);
    }
    int made_ctx = 0, made_keys = 0;
    for (uint32_t s : all) {
        for (int i = 0; i < contexts; ++i) {
            uint64_t ctx = 0;
            made_ctx += Zym2AllocContextNew(s, &ctx) == ZYM2_SUCCESS;
        }
        for (int i = 0; i < keys; ++i) {
            uint64_t h = 0;
            made_keys += session_key(s, &h) == ZYM2_SUCCESS;
        }
    }
    say("hold %d %d\n", made_ctx, made_keys);
}

void load(uint32_t session, int threads) {
    std::atomic<int> answered{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&] {
            uint64_t key = 0;
            StatusCode st = session_key(session, &key);
            bool first = true;
            unsigned answers = 0;
            uint8_t in[64] = {1}, out[64], iv[16] = {0};
            while (st == ZYM2_SUCCESS) {
                ++answers;
                if (first) {
                    first = false;
                    if (++answered == threads) say("running\n");
                }
                HsmInfo info{};
                st = (answers % 2)
                         ? Zym2GetHSMInfo2(session, &info)
                         : Zym2EncryptAesCBC(session, 0, sizeof in, in, out, iv, key, nullptr);
            }
            if (first && ++answered == threads) say("running\n");
            say("end 0x%x %u\n", st, answers);
        });
    for (std::thread &t : ts) t.join();
    say("load done\n");
}

}  // namespace

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    say("ready\n");
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {0}, user[64] = {0}, pw[64] = {0};
        int a = 0, b = 0, c = 0;
        std::sscanf(line, "%31s %d %d %d", cmd, &a, &b, &c);
        const std::string name = cmd;
        if (name == "quit") break;
        if (name == "login") {
            std::sscanf(line, "%31s %63s %63s", cmd, user, pw);
            StatusCode st = Zym2LoginHSM(
                session, ZYM2_USER_CU, user, static_cast<uint32_t>(std::strlen(user)),
                reinterpret_cast<const uint8_t *>(pw), static_cast<uint32_t>(std::strlen(pw)));
            say("login 0x%x\n", st);
        } else if (name == "hold") {
            hold(app, session, a, b, c);
        } else if (name == "load") {
            load(session, a);
        } else {
            say("unknown %s\n", cmd);
        }
    }
    return 0;
}
