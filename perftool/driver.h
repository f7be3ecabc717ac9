// The program entry of pacerate: start-up, the menu loop and shut-down.
#ifndef PERFTOOL_DRIVER_H
#define PERFTOOL_DRIVER_H

#include <cstdint>

namespace perftool {

// The whole program; returns its exit status.
int pacerate_main(int argc, char **argv);

// The start-up questions: latency or throughput, blocking or not and the
// number of workers; the run time; the latency iterations.
void choose_mode();
void ask_run_time();
void ask_iterations();
// The menu shown until a one-character answer comes.
char menu_answer();

// The RSA sub-menu: the test type of the operation chosen.
uint32_t process_rsa_input(bool crt);
// Ends the tool's SDK registration.
void PceShutdown();

// One menu answer → the test type and how the run goes: Run (start it),
// Exit, or Refused after the refusal's line was printed.
enum class MenuAction { Run, Exit, Refused };
MenuAction menu_choice(char key, uint32_t *type);

}  // namespace perftool

#endif
