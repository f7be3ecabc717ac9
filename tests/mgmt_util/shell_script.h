// Running the installed amberw_mgmt_util against a suite's simulated
// cluster: scripted from a pipe, or on a terminal through the pty driver,
// with each node's port replaced by a marker so that hand-written
// transcripts can be compared. From a pipe the shell does not use the line
// editor: it prints each prompt itself and reads plain lines, so a piped
// transcript is the prompt followed at once by the command's output.
#ifndef AW_MGMT_SHELL_SCRIPT_H
#define AW_MGMT_SHELL_SCRIPT_H

#include <chrono>
#include <string>

#include "child_process.h"
#include "golden_text.h"
#include "mgmt_cluster_fixture.h"
#include "pty_driver.h"

namespace mgmttest {

// `Base` is the suite's cluster fixture (MgmtCluster or one derived from it).
template <typename Base>
class ScriptedShell : public Base {
  protected:
    // The one substitution table: each node's utility port becomes a marker.
    std::string normalise(std::string text) const {
        for (size_t i = 0; i < Base::sim_->size(); ++i)
            replace_all(&text, std::to_string(Base::sim_->node(i).util_port()),
                        "<PORT" + std::to_string(i) + ">");
        return text;
    }

    // Runs the program with `script` on a pipe; its exit status, and what it
    // printed from the first prompt on (the start-up lines are the client's).
    int scripted(const std::string &script, std::string *transcript,
                 std::string *startup = nullptr) {
        aw::ChildProcess p;
        if (!p.start(AMBERW_MGMT_UTIL, {Base::write_conf({{}})})) return -1;
        p.say(script);
        p.close_input();
        int rc = p.wait(nullptr, std::chrono::milliseconds(60000));
        std::string out = p.rest();
        size_t first = out.find("orvmgmt>");
        if (startup) *startup = out.substr(0, first);
        *transcript = normalise(first == std::string::npos ? out : out.substr(first));
        return rc;
    }

    awtest::PtyProgram program() const {
        awtest::PtyProgram p;
        p.path = AMBERW_MGMT_UTIL;
        p.args = {Base::write_conf({{}})};
        p.env = {{"TERM", "dumb"}};
        return p;
    }
};

}  // namespace mgmttest

#endif
