// Fixture of the simulator tests: a fresh temporary directory with a test
// PKI, a simulated cluster started from node configurations that use it, and
// the daemon-side settings that trust it. Everything ends with the test.
#ifndef HSMSIM_SIM_FIXTURE_H
#define HSMSIM_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simulator.h"
#include "temp_dir.h"
#include "test_daemon_side.h"
#include "testpki.h"

namespace simtest {

// The daemon side of one handshake run.
struct HsRun {
    Channel mgmt, worker;
    MgmtInfo info, seen;
};

class SimFixture : public testing::Test {
  protected:
    aw::TempDir dir_{"aw-hsmsim"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
    hsmsim::Simulator sim_;

    hsmsim::NodeConfig node_config(uint32_t id) const {
        hsmsim::NodeConfig c;
        c.node_id = id;
        c.zone_id = id / 2;
        c.tls.cert = pki_.server.cert;
        c.tls.key = pki_.server.key;
        c.tls.client_ca = pki_.ca_cert;
        c.e2e.cert = pki_.e2e_server.cert;
        c.e2e.key = pki_.e2e_server.key;
        c.e2e.owner_ca = pki_.e2e_owner_ca;
        return c;
    }
    void start(std::vector<hsmsim::NodeConfig> nodes) {
        std::string err;
        ASSERT_TRUE(sim_.start(nodes, &err)) << err;
    }
    void start_nodes(size_t n) {
        std::vector<hsmsim::NodeConfig> nodes;
        for (uint32_t i = 0; i < n; ++i) nodes.push_back(node_config(i));
        start(nodes);
    }
    ClientTls client_tls() const { return {true, pki_.ca_path, pki_.client.cert, pki_.client.key}; }
    E2eClientConfig e2e_config() const {
        E2eClientConfig c;
        c.owner_ca = pki_.e2e_owner_ca;
        return c;
    }
    bool connect(Channel &ch, size_t node = 0) {
        std::string err;
        bool ok = ch.conn.connect(sim_.node(node).port(), client_tls(), &err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    // Management handshake on node `node`, asserting success.
    void handshake(Channel &mgmt, MgmtInfo *info, size_t node = 0) {
        if (!connect(mgmt, node)) return;
        std::string err;
        ASSERT_TRUE(management_handshake(mgmt, e2e_config(), info, &err)) << err;
    }
    void worker(Channel &mgmt, Channel &w, int index, const MgmtInfo &info, size_t node = 0) {
        if (!connect(w, node)) return;
        std::string err;
        ASSERT_TRUE(worker_handshake(mgmt, w, index, e2e_config(), info, &err)) << err;
    }
    // Runs the handshake (the management one, then worker 0's when
    // `on_worker`) up to the step named `step`, calls `arm` just before that
    // step's request goes out, and returns the step's raw answer.
    std::optional<TestMsg> raw_answer(HsRun &r, const std::string &step, bool on_worker,
                                      const std::function<void()> &arm = {},
                                      milliseconds timeout = milliseconds(5000)) {
        std::vector<HsStep> steps = management_steps(r.mgmt, e2e_config(), &r.info);
        if (!connect(r.mgmt) || (on_worker && !connect(r.worker))) return std::nullopt;
        if (on_worker) {
            std::string err;
            if (!run_steps(steps, &err)) {
                ADD_FAILURE() << err;
                return std::nullopt;
            }
            steps = worker_steps(r.mgmt, r.worker, 0, e2e_config(), &r.info, &r.seen);
        }
        for (const HsStep &s : steps) {
            std::string err;
            if (s.name != step) {
                if (!run_step(s, &err)) ADD_FAILURE() << err;
                continue;
            }
            if (arm) arm();
            if (!s.send(&err)) ADD_FAILURE() << err;
            return s.answer_on->conn.recv(timeout);
        }
        ADD_FAILURE() << "no step " << step;
        return std::nullopt;
    }
    // The step of the last raw_answer() by name, to check an answer as the
    // daemon would.
    HsStep step_named(HsRun &r, const std::string &step, bool on_worker) {
        std::vector<HsStep> steps =
            on_worker ? worker_steps(r.mgmt, r.worker, 0, e2e_config(), &r.info, &r.seen)
                      : management_steps(r.mgmt, e2e_config(), &r.info);
        for (HsStep &s : steps)
            if (s.name == step) return s;
        return steps.front();
    }

    // Observations of one kind (and class) so far.
    size_t count(hsmsim::ObsKind kind, uint8_t msg_type = 0) {
        return sim_.log().select(kind, msg_type).size();
    }
    std::string violations() {
        std::string out;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Violation)) out += o.note + "; ";
        return out;
    }
};

}  // namespace simtest

#endif
