// fake_daemon: the fake daemon as a program, for tests that need it in
// another process. Options: --tcp, --id N, --validate. It prints one line
// "listening id=<id> port=<port>" and serves until its standard input
// closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "fake_daemon.h"

int main(int argc, char **argv) {
    fake::Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tcp") == 0) {
            o.tcp = true;
        } else if (std::strcmp(argv[i], "--validate") == 0) {
            o.validate_apps = true;
        } else if (std::strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            o.daemon_id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--tcp] [--id N] [--validate]\n", argv[0]);
            return 2;
        }
    }
    try {
        fake::FakeDaemon daemon(o);
        std::printf("listening id=%u port=%u\n", daemon.daemon_id(),
                    static_cast<unsigned>(daemon.tcp_port()));
        std::fflush(stdout);
        char buf[64];
        while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        daemon.stop();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fake_daemon: %s\n", e.what());
        return 1;
    }
    return 0;
}
