// Fixture of the command-handler tests: the operations' three-node cluster
// with an officer logged in on every node, and the shell's real grammar in
// this process. Lines run through the engine as typed; the prompts read
// their answers from a text the test gives; a transcript is each prompt,
// the line typed and what the command printed.
#ifndef AW_MGMT_SHELL_COMMANDS_FIXTURE_H
#define AW_MGMT_SHELL_COMMANDS_FIXTURE_H

#include <fstream>
#include <sstream>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "libcommand.h"
#include "ops_fixture.h"
#include "shell_lines.h"

namespace mgmttest {

inline int no_pre_command(int) {
    return 0;  // the cluster refresh is the start-up's, tested with it
}

class ShellCommands : public OpsCluster {
  protected:
    void SetUp() override {
        OpsCluster::SetUp();
        connect_all();
        for (int id = 0; id < 3; ++id)
            ASSERT_EQ(login(id, "CO", kCoName, kCoPassword), 0) << last_out_;
        amberw::LibcommandHooks hooks = amberw::shell_hooks();
        hooks.pre_command = no_pre_command;
        ASSERT_EQ(install_shell_grammar(hooks), 0);
    }
    void TearDown() override {
        while (amberw::libcommand_get_mode() != 0) run("exit");
        remove_shell_grammar();
        amberw::set_prompt_input(nullptr);
        if (answers_) std::fclose(answers_);
        answers_ = nullptr;
        OpsCluster::TearDown();
    }

    // What one line printed.
    std::string run(const std::string &line) {
        testing::internal::CaptureStdout();
        amberw::libcommand_execute_command(line.c_str());
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // The answers the prompts read, in order, one a line.
    void answer(const std::string &text) {
        amberw::set_prompt_input(nullptr);
        if (answers_) std::fclose(answers_);
        answers_text_ = text;
        answers_ = fmemopen(&answers_text_[0], answers_text_.size() + 1, "r");
        amberw::set_prompt_input(answers_);
    }

    // Each line after its prompt, then its output; the temporary folder
    // shows as "<DIR>".
    std::string transcript(const std::vector<std::string> &lines) {
        std::string out;
        for (const std::string &line : lines) {
            out += amberw::libcommand_get_prompt() + line + "\n";
            out += run(line);
        }
        return with_markers(out);
    }

    std::string with_markers(std::string text) const {
        const std::string dir = dir_->path();
        for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
            text.replace(at, dir.size(), "<DIR>");
        return text;
    }

    static std::string golden(const std::string &name) {
        std::ifstream in(std::string(AW_MGMT_GOLDEN) + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static std::string read_bytes(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write_bytes(const std::string &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Requests node `node` received of one class and opcode since the start.
    uint64_t requests(uint32_t node, uint8_t msg_class, uint16_t opcode) {
        return sim_->log().count(node, msg_class, opcode).requests;
    }

    FILE *answers_ = nullptr;
    std::string answers_text_;
};

}  // namespace mgmttest

#endif
