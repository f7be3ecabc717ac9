// The command line of pacerate: the option table, whole words matched
// case-sensitively in any order.
#ifndef PERFTOOL_COMMAND_LINE_H
#define PERFTOOL_COMMAND_LINE_H

#include "perf_settings.h"

namespace perftool {

extern const char *const kUsage;

// Reads the arguments into `s`, printing "\nlogin as USER" first and the
// refusals the tool prints. 0 to go on, else the exit status (1). The
// password's argument is overwritten in `argv` once copied, so that it does
// not stay in the process's command line.
int parse_command_line(int argc, char **argv, Settings *s);

}  // namespace perftool

#endif
