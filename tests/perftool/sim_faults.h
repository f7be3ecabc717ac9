// Refusals a simulated node gives the tool's requests.
#ifndef PERFTOOL_TEST_SIM_FAULTS_H
#define PERFTOOL_TEST_SIM_FAULTS_H

#include <cstdint>

#include "simulator.h"

namespace perftest {

// `node` serves `passes` requests of `command` as ever, then refuses the
// next one with `status` without running it (a refused allocation makes
// nothing).
inline void refuse_after(hsmsim::Node &node, hsmsim::CommandKey command, int passes,
                         uint32_t status) {
    hsmsim::AnswerFault pass;
    pass.command = command;
    pass.times = passes;
    hsmsim::AnswerFault refuse = pass;
    refuse.times = 1;
    refuse.hsm_status = status;
    refuse.not_run = true;
    node.faults().add(pass);
    node.faults().add(refuse);
}

}  // namespace perftest

#endif
