// The steps of a test run before and after its workers: the parameter
// prompts, the keys and prepared inputs made on the HSM through the main
// session, and their deletion.
#ifndef PERFTOOL_RUN_SETUP_H
#define PERFTOOL_RUN_SETUP_H

#include <cstdint>

#include "harness.h"

namespace perftool {

// The program ends with this status (a failed quorum flow); the driver
// shuts down first.
struct ProgramEnd {
    int status;
};

bool is_rsa_type(uint32_t type);
// Asks the run's parameters: false when an answer ended the run.
bool ask_run_params(uint32_t type, uint32_t non_blocking, RunParams *p);
// Makes the run's keys and prepared inputs: false (after its message) when
// the run ends; what was made stays recorded for clean_up_run.
bool set_up_keys(uint32_t type, RunParams *p);
// Deletes the keys the run made.
void clean_up_run(uint32_t type);

}  // namespace perftool

#endif
