// The management shell's engine with its whole grammar in the test's own
// process, fed lines as the program reads them from a pipe: each line
// prints the prompt, then what the command printed; the answers to its
// questions come from a text of their own. The test connects and logs in
// with the operations first, so a script needs no login command.
#ifndef AW_MGMT_SHELL_LINES_H
#define AW_MGMT_SHELL_LINES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_shell.h"
#include "client_helpers.h"
#include "simulator.h"
#include "libcommand.h"

namespace mgmttest {

// The program's whole grammar and prompt, as its start-up sets them.
inline int install_shell_grammar(const amberw::LibcommandHooks &hooks) {
    int rc = amberw::libcommand_initialize(0);
    if (rc != 0) return rc;
    amberw::libcommand_set_hooks(hooks);
    amberw::add_exit_quit_commands();
    amberw::add_global_mode_commands();
    amberw::add_server_mode_commands();
    amberw::libcommand_set_prompt("orvmgmt>");
    return 0;
}

inline void remove_shell_grammar() {
    amberw::del_exit_quit_commands();
    amberw::del_global_mode_commands();
    amberw::del_server_mode_commands();
    amberw::libcommand_deinitialize();
}

class ShellLines {
  public:
    ShellLines() { EXPECT_EQ(install_shell_grammar(amberw::shell_hooks()), 0); }
    ~ShellLines() {
        amberw::set_prompt_input(stdin);
        remove_shell_grammar();
    }
    ShellLines(const ShellLines &) = delete;
    ShellLines &operator=(const ShellLines &) = delete;

    // The transcript of `lines` (one command each); `answers` holds the
    // lines the questions read, in order.
    std::string run(const std::vector<std::string> &lines, const std::string &answers = "") {
        std::string text = answers;
        FILE *in = fmemopen(text.empty() ? nullptr : &text[0], text.size() + 1, "r");
        amberw::set_prompt_input(in);
        testing::internal::CaptureStdout();
        for (const std::string &line : lines) {
            std::printf("%s", amberw::libcommand_get_prompt());
            amberw::libcommand_execute_command(line.c_str());
        }
        std::printf("%s", amberw::libcommand_get_prompt());
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        amberw::set_prompt_input(stdin);
        if (in) std::fclose(in);
        return out;
    }
};

// The messages the nodes received from the utility since `mark` (an entry
// number of the log), as "node:class:opcode" words.
inline std::vector<std::string> received_since(hsmsim::Simulator &sim, size_t mark) {
    size_t first = 0;
    auto all = sim.log().snapshot(&first);
    std::vector<std::string> out;
    for (size_t i = mark > first ? mark - first : 0; i < all.size(); ++i)
        if (all[i].kind == hsmsim::ObsKind::Received)
            out.push_back(std::to_string(all[i].node_id) + ":" +
                          std::to_string(all[i].header.msg_type) + ":" +
                          std::to_string(all[i].header.opcode));
    return out;
}

inline size_t log_mark(hsmsim::Simulator &sim) {
    size_t first = 0;
    return sim.log().snapshot(&first).size() + first;
}

}  // namespace mgmttest

#endif
