// Start-up and end of the management utility: command line, version
// check, configuration, signals, the keepalive thread, the connections and
// the shell. Main thread, apart from the keepalive thread's own body.
#ifndef AMBERW_STARTUP_H
#define AMBERW_STARTUP_H

#include <cstdint>

namespace amberw {

// The program: 0 after a normal end of the shell, 1 on a start-up failure.
// `shell` runs the command shell until it ends (cli_start).
int mgmt_main(int argc, char **argv, int (*shell)());

void print_help(const char *program);
// "%u.%02u.%02u.%02u" (and "-Tag%02u" for a non-zero tag) of a five-byte
// version into a 64-byte buffer; NULL without a buffer.
char *get_version_string(const uint8_t *version, char *buf);
void sighandler(int sig);

}  // namespace amberw

#endif
