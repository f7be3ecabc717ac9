// The program entry of pacerate: start-up, the menu loop and shut-down.
#ifndef PERFTOOL_DRIVER_H
#define PERFTOOL_DRIVER_H

#include <cstdint>

namespace perftool {

// The whole program; returns its exit status.
int pacerate_main(int argc, char **argv);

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
