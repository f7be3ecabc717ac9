// Fixture of the simulator tests: a fresh temporary directory with a test
// PKI, a simulated cluster started from node configurations that use it, and
// the daemon-side settings that trust it. Everything ends with the test.
#ifndef HSMSIM_SIM_FIXTURE_H
#define HSMSIM_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "simulator.h"
#include "temp_dir.h"
#include "test_daemon_side.h"
#include "testpki.h"

namespace simtest {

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
