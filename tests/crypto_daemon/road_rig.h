// The whole road of the SDK's calls for tests and benchmarks: this
// program is an application of the SDK's client build, the real
// kst_client_daemon runs as a child process, and the simulated nodes run
// in this process. The daemon is configured with node 0 (which announces
// the others); the application registers with the daemon, opens a session
// and logs in as the crypto user cu1 through it. stop() ends everything
// start() began.
#ifndef ROAD_RIG_H
#define ROAD_RIG_H

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster_setup.h"
#include "daemon_process_util.h"
#include "simulator.h"
#include "test_daemon_side.h"
#include "zym2_init.h"
#include "zym2_sessions.h"

namespace roadtest {

constexpr const char *kUser = "cu1";
constexpr const char *kPassword = "cu1-password";

struct RoadOptions {
    size_t nodes = 1;
    std::function<void(hsmsim::NodeConfig &)> node;       // each node's settings
    std::function<void(aw::DaemonConfOptions &)> daemon;  // the daemon's
    // Runs once the nodes are up, before the daemon starts: "" or what
    // failed.
    std::function<std::string()> before_daemon;
    // The port the SDK connects to, given the daemon's application port
    // (a relay in between); unset: the daemon's own.
    std::function<uint16_t(uint16_t)> app_port;
    // The application reaches the daemon over its abstract UNIX socket
    // (named after the daemon id) instead of TCP.
    bool unix_socket = false;
    // The application logs in as cu1; off for tests whose own client logs in.
    bool sdk_login = true;
};

class RoadRig {
  public:
    ~RoadRig() { stop(); }

    // Starts the nodes, the daemon and the SDK and logs in: "" or what
    // failed.
    std::string start(const RoadOptions &o) {
        signal(SIGPIPE, SIG_IGN);
        nodes_ = o.nodes;
        std::vector<hsmsim::NodeConfig> nodes;
        for (uint32_t i = 0; i < o.nodes; ++i) {
            nodes.push_back(aw::sim_node_config(pki_, i));
            hsmsim::PartitionSpec p;
            p.name = nodes.back().partition;
            p.users = {{kUser, hsmsim::kUserCU, kPassword, false}};
            nodes.back().partitions = {p};
            if (o.node) o.node(nodes.back());
        }
        std::string err;
        if (!sim_.start(nodes, &err)) return err;
        if (o.nodes > 1) sim_.node(0).faults().add(aw::announce_cluster());
        if (o.before_daemon && !(err = o.before_daemon()).empty()) return err;
        if (!(err = start_daemon(o)).empty()) return err;
        if (o.unix_socket) {
            setenv("amberward_daemon_socket_type", "UNIXSOCKET", 1);
        } else {
            setenv("amberward_daemon_socket_type", "TCPSOCKET", 1);
            const uint16_t sdk_port = o.app_port ? o.app_port(app_port_) : app_port_;
            if (!sdk_port) return "no port for the application";
            setenv("amberward_daemon_tcp_port", std::to_string(sdk_port).c_str(), 1);
        }
        setenv("amberward_daemon_id", std::to_string(daemon_id_).c_str(), 1);
        sdk_started_ = true;
        if (StatusCode rc = Zym2Initialize2(0, 0, &app_)) return "registration " + hex(rc);
        if (!(session_ = open_session())) return "open session";
        if (!o.sdk_login) return "";
        if (StatusCode rc =
                Zym2LoginHSM(session_, ZYM2_USER_CU, kUser, static_cast<uint32_t>(strlen(kUser)),
                             reinterpret_cast<const uint8_t *>(kPassword),
                             static_cast<uint32_t>(strlen(kPassword))))
            return "login " + hex(rc);
        return "";
    }

    // Ends the SDK, the daemon (SIGTERM) and the nodes: the daemon's exit
    // status (0 for a clean stop; also 0 when none ran).
    int stop() {
        if (sdk_started_) {
            Zym2SDKCleanup();
            process_id = -1;
            global_dma_mode = 0;
            sdk_started_ = false;
        }
        int status = 0;
        if (daemon_) {
            kill(daemon_->pid(), SIGTERM);
            status = daemon_->wait_exit(std::chrono::milliseconds(30000));
            if (status != 0) std::fprintf(stderr, "%s\n", daemon_->output().c_str());
            daemon_.reset();
        }
        sim_.stop();
        for (const char *v : {"amberward_daemon_socket_type", "amberward_daemon_tcp_port",
                              "amberward_daemon_id", "AW_ROOT"})
            unsetenv(v);
        return status;
    }

    // A new session of the registration; 0 when it failed.
    uint32_t open_session() {
        uint32_t session = 0;
        return Zym2OpenSession2(app_, &session) == 0 ? session : 0;
    }

    std::string daemon_log() const {
        std::string text;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir_.file("logs"), ec))
            text += awtest::read_file(e.path());
        return text;
    }
    simtest::ClientTls client_tls() const {
        return {true, pki_.ca_path, pki_.client.cert, pki_.client.key};
    }

    hsmsim::Simulator &sim() { return sim_; }
    const aw::testpki::TestPki &pki() const { return pki_; }
    uint32_t app() const { return app_; }
    // The daemon's process id (-1 when none runs) and its application port.
    pid_t daemon_pid() const { return daemon_ ? daemon_->pid() : -1; }
    uint16_t daemon_app_port() const { return app_port_; }
    uint32_t session() const { return session_; }

  private:
    static std::string hex(StatusCode rc) {
        char b[16];
        snprintf(b, sizeof b, "0x%x", rc);
        return b;
    }

    std::string start_daemon(const RoadOptions &opts) {
        std::filesystem::create_directories(dir_.file("logs"));
        aw::DaemonConfOptions o;
        o.log_dir = dir_.file("logs");
        if (opts.daemon) opts.daemon(o);
        if (opts.unix_socket) o.client_extra.push_back({"socket_type", "\"UNIXSOCKET\""});
        daemon_id_ = o.daemon_id;
        const std::string conf = dir_.file("daemon.conf");
        aw::write_daemon_conf(conf, pki_, sim_.node(0).port(), o);
        const std::string text = awtest::read_file(conf);
        const std::string key = "\"tcp_port\": ";
        size_t at = text.find(key);
        if (at == std::string::npos) return "no tcp_port in " + text;
        app_port_ = static_cast<uint16_t>(std::stoi(text.substr(at + key.size())));
        setenv("AW_ROOT", dir_.path().c_str(), 1);
        awtest::ChildOptions c;
        c.args = {conf};
        c.env = {{"AW_ROOT", dir_.path()}, {"AW_DAEMON_FOREGROUND", "1"}};
        c.cwd = dir_.path();
        c.stdout_path = dir_.file("stdout.txt");
        daemon_ = std::make_unique<awtest::DaemonProcess>(c);
        for (uint32_t n = 0; n < nodes_; ++n)
            if (!awtest::wait_until([&] {
                    return daemon_log().find("Handshake with server: " + std::to_string(n) +
                                             " completed\n") != std::string::npos;
                }))
                return "no handshake with node " + std::to_string(n);
        return "";
    }

    aw::TempDir dir_{"aw-road"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
    hsmsim::Simulator sim_;
    std::unique_ptr<awtest::DaemonProcess> daemon_;
    size_t nodes_ = 0;
    uint16_t app_port_ = 0;
    int daemon_id_ = 7;
    bool sdk_started_ = false;
    uint32_t app_ = 0;
    uint32_t session_ = 0;
};

}  // namespace roadtest

#endif
