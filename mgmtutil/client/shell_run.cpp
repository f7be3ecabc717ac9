// The shell's run flag and its stop (see shell_run.h).
#include "shell_run.h"

#include <unistd.h>

namespace amberw {

volatile sig_atomic_t global_run = 1;
std::atomic<event_base *> main_evbase{nullptr};

void cli_stop() {
    global_run = 0;
    close(STDIN_FILENO);
}

}  // namespace amberw
