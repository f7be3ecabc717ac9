// Start-up, the three ways commands arrive (console, script file, process
// arguments) and shut-down. keyutil_main is the program.
#ifndef KEYUTIL_MODES_H
#define KEYUTIL_MODES_H

namespace keyutil {

// The exit status: 0 for a completed mode whose commands all succeeded (and
// always for interactive mode), 1 when a single command or a script's
// command or shell line failed, 255 when start-up fails or the login
// prefix does.
int keyutil_main(int argc, char **argv);

int run_interactive();
int run_script(const char *path);
// argv[first] is the command word (or "loginHSM" of the login prefix).
int run_single(int argc, char **argv, int first);

}  // namespace keyutil

#endif
