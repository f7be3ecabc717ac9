// Least form of the shell loop (see cli_least.h).
#include "cli_least.h"

#include <event2/event.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace amberw {

volatile sig_atomic_t global_run = 1;
std::atomic<event_base *> main_evbase{nullptr};

int cli_start() {
    char buf[512];
    while (global_run) {
        // A bounded wait, so that the run flag is seen even where a signal
        // does not interrupt the read.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&in, 1, 200);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0 || (in.revents & POLLNVAL)) break;
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;  // end of input, or standard input closed by cli_stop
    }
    if (event_base *base = main_evbase.load()) event_base_loopbreak(base);
    return 0;
}

void cli_stop() {
    global_run = 0;
    close(STDIN_FILENO);
}

}  // namespace amberw
