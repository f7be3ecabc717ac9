// An application of the SDK's client build for the daemon's cluster tests:
// it registers, opens the number of sessions named on its command line,
// prints "app <handle>", one "session <handle>" per session and "ready",
// then waits for a line on its standard input and ends without logging
// out, closing a session or de-registering, as a crashed application would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zym2_init.h"
#include "zym2_sessions.h"

int main(int argc, char **argv) {
    int sessions = argc > 1 ? std::atoi(argv[1]) : 1;
    uint32_t app = 0;
    StatusCode rc = Zym2Initialize2(0, 0, &app);
    if (rc != ZYM2_SUCCESS) {
        std::printf("registration failed 0x%x\n", rc);
        return 1;
    }
    std::printf("app %u\n", app);
    for (int i = 0; i < sessions; ++i) {
        uint32_t session = 0;
        rc = Zym2OpenSession2(app, &session);
        if (rc != ZYM2_SUCCESS) {
            std::printf("open session failed 0x%x\n", rc);
            return 1;
        }
        std::printf("session %u\n", session);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 2;
    _exit(0);
}
