// The real pacerate program against one cluster per suite: three simulated
// nodes and the real daemon (RoadRig), the program started as a child with
// the daemon's settings in its environment, logging in as the rig's crypto
// user.
#ifndef PERFTOOL_TEST_PROGRAM_RIG_H
#define PERFTOOL_TEST_PROGRAM_RIG_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "road_rig.h"

namespace perftest {

class ProgramRig {
  public:
    // Starts the cluster: "" or what failed.
    std::string start(size_t nodes, const std::function<void(hsmsim::NodeConfig &)> &node = {},
                      const std::function<void(aw::DaemonConfOptions &)> &daemon = {},
                      const std::function<uint16_t(uint16_t)> &app_port = {}) {
        roadtest::RoadOptions o;
        o.nodes = nodes;
        o.node = node;
        o.daemon = daemon;
        o.app_port = [this, app_port](uint16_t daemon_port) {
            return sdk_port_ = app_port ? app_port(daemon_port) : daemon_port;
        };
        std::string err = rig_.start(o);
        return err.empty() ? err : err + "\n" + rig_.daemon_log();
    }
    int stop() { return rig_.stop(); }

    // pacerate with `args` (default: the rig's user) and the daemon's
    // settings; the caller writes its answers.
    std::unique_ptr<aw::ChildProcess> program(std::vector<std::string> args = {}) {
        if (args.empty()) args = {"-s", roadtest::kUser, "-p", roadtest::kPassword};
        auto p = std::make_unique<aw::ChildProcess>();
        EXPECT_TRUE(p->start(AW_PACERATE_BIN, args, environment()));
        return p;
    }
    // Runs pacerate on `answers` to its end: its exit status and output.
    int run(const std::string &answers, std::string *output, std::vector<std::string> args = {},
            std::chrono::milliseconds limit = std::chrono::milliseconds(300000)) {
        auto p = program(std::move(args));
        p->say(answers);
        p->close_input();
        std::string err;
        int status = p->wait(&err, limit);
        *output = p->rest();
        if (!err.empty()) *output += "\n[stderr]\n" + err;
        return status;
    }

    hsmsim::Simulator &sim() { return rig_.sim(); }
    uint16_t sdk_port() const { return sdk_port_; }
    roadtest::RoadRig &rig() { return rig_; }

  private:
    std::vector<std::string> environment() const {
        return {"amberward_daemon_socket_type=TCPSOCKET",
                "amberward_daemon_tcp_port=" + std::to_string(sdk_port_), "amberward_daemon_id=7",
                "ASAN_OPTIONS=detect_leaks=1"};
    }
    roadtest::RoadRig rig_;
    uint16_t sdk_port_ = 0;  // where the program connects (the daemon, or a relay)
};

// Waits (bounded) until `done` holds.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace perftest

#endif
