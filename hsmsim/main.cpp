// hsmsim: runs simulated HSM nodes on loopback from a JSON configuration,
// prints where each listens, serves the control interface, and stops on
// SIGINT or SIGTERM (or the control command "stop"). Signals are taken by
// sigwait on the main thread; every other thread has them blocked.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config_json.h"
#include "control_server.h"
#include "simulator.h"

namespace {

int usage(const char *prog) {
    std::fprintf(stderr,
                 "Usage: %s <config.json>\n"
                 "Runs simulated HSM nodes on loopback; see hsmsim.sample.json.\n",
                 prog);
    return 2;
}

std::string where(const hsmsim::NodeConfig &cfg, uint16_t port) {
    bool v6 = cfg.address.find(':') != std::string::npos;
    return (v6 ? "[" + cfg.address + "]" : cfg.address) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '-') return usage(argv[0]);
    hsmsim::ProgramConfig config;
    std::string err;
    if (!hsmsim::read_program_config(argv[1], &config, &err)) {
        std::fprintf(stderr, "hsmsim: %s\n", err.c_str());
        return 1;
    }
    // Block the stop signals before any thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<hsmsim::NodeConfig> nodes;
    for (const auto &pn : config.nodes) nodes.push_back(pn.cfg);
    hsmsim::Simulator sim;
    if (!sim.start(nodes, &err)) {
        std::fprintf(stderr, "hsmsim: %s\n", err.c_str());
        return 1;
    }
    for (size_t i = 0; i < config.nodes.size(); ++i) {
        if (!hsmsim::apply_initial_faults(sim.node(i), config.nodes[i], &err)) {
            std::fprintf(stderr, "hsmsim: node %u: %s\n", config.nodes[i].cfg.node_id, err.c_str());
            return 1;
        }
    }
    pid_t self = getpid();
    hsmsim::ControlServer control(sim, [self] { kill(self, SIGTERM); });
    if (config.control_port >= 0 &&
        !control.start(static_cast<uint16_t>(config.control_port), &err)) {
        std::fprintf(stderr, "hsmsim: %s\n", err.c_str());
        return 1;
    }
    for (size_t i = 0; i < sim.size(); ++i) {
        hsmsim::Node &n = sim.node(i);
        std::printf("node %u listening on %s\n", n.node_id(), where(n.config(), n.port()).c_str());
        std::printf("node %u utility listening on %s\n", n.node_id(),
                    where(n.config(), n.util_port()).c_str());
    }
    if (config.control_port >= 0)
        std::printf("control listening on 127.0.0.1:%u\n", control.port());
    std::printf("ready\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    control.stop();
    sim.stop();
    std::printf("stopped on %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
}
