// Fixture of the tests that run the utility's client against simulated
// nodes: one three-node cluster per suite (test PKI in a temporary
// directory), the utility's globals reset around every test, and helpers
// that write a configuration naming node 0's utility port and connect.
#ifndef AW_MGMT_CLUSTER_FIXTURE_H
#define AW_MGMT_CLUSTER_FIXTURE_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shell_run.h"
#include "keepalive.h"
#include "mgmt_config.h"
#include "request_channel.h"
#include "server_table.h"
#include "sessions.h"
#include "simulator.h"
#include "temp_dir.h"
#include "testpki.h"
#include "zym2_api.h"

namespace mgmttest {

// Settings of one configured server entry.
struct Entry {
    size_t node = 0;         // the simulated node whose utility port it names
    std::string owner_cert;  // "" = the PKI's owner CA
    // An empty string makes entry_json fall back to the same owner CA file that node_config gives
    // the nodes, so a default entry matches them; a test sets another path to name a different
    // certificate.
    int nonce_size = 16;
    bool mutual = false;
    bool enabled = true;
    hsmsim::Simulator *cluster = nullptr;  // nullptr: the suite's cluster
};

// The static members belong to the whole suite and are shared with derived fixtures, whose own
// SetUpTestSuite replaces this one and must fill dir_, pki_ and sim_ itself. SetUp brings the
// nodes back to a known state before each test, since the same cluster serves them all.
class MgmtCluster : public testing::Test {
  protected:
    static inline std::unique_ptr<aw::TempDir> dir_;
    static inline std::unique_ptr<aw::testpki::TestPki> pki_;
    static inline std::unique_ptr<hsmsim::Simulator> sim_;

    // Reads the paths from pki_, so the PKI must be written before the first call.
    static hsmsim::NodeConfig node_config(uint32_t id) {
        hsmsim::NodeConfig c;
        c.node_id = id;
        c.zone_id = 0;
        c.tls.cert = pki_->server.cert;
        c.tls.key = pki_->server.key;
        c.tls.client_ca = pki_->ca_cert;
        c.e2e.cert = pki_->e2e_server.cert;
        c.e2e.key = pki_->e2e_server.key;
        c.e2e.owner_ca = pki_->e2e_owner_ca;
        return c;
    }

    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);  // a write to a dropped node fails instead
        dir_ = std::make_unique<aw::TempDir>("aw-mgmt-cluster");
        pki_ = std::make_unique<aw::testpki::TestPki>(aw::testpki::write_test_pki(dir_->path()));
        sim_ = std::make_unique<hsmsim::Simulator>();
        std::string err;
        ASSERT_TRUE(sim_->start({node_config(0), node_config(1), node_config(2)}, &err)) << err;
        amberw::ssl_library_init();
    }
    static void TearDownTestSuite() {
        // The nodes go first because their configuration names certificate files in the directory
        // that dir_ owns.
        sim_.reset();
        pki_.reset();
        dir_.reset();
    }

    void SetUp() override {
        // Runs before the nodes are restored, so no server entry of an earlier test is left while
        // their state changes.
        reset_utility();
        for (size_t i = 0; i < sim_->size(); ++i) {
            hsmsim::Node &n = sim_->node(i);
            n.faults().clear();
            n.set_down(false);
            n.set_refuse_connections(false);
            n.update([](hsmsim::NodeConfig &c) {
                c.fips_state = 2;
                c.awpay_mode = 0;
            });
            // The running state is restored apart from the configuration above: a test that
            // zeroised a node would otherwise leave it so for the next one.
            n.edit_state([](hsmsim::HsmState &s) {
                s.admin.zeroised = false;
                s.admin.fips_state.reset();
            });
            n.set_cluster_info(1, sim_->peers_of(n.node_id()));
        }
        size_t first = 0;
        log_start_ = sim_->log().snapshot(&first).size();
        // The sum is an absolute entry number: with 10 entries held and the oldest numbered 40,
        // the test starts at 50.
        log_start_ += first;
        kst_mgmt_request_handler_func_pointer = amberw::kst_mgmt_common_request_handler;
    }
    void TearDown() override {
        amberw::free_all_servers();
        reset_utility();
    }

    static void reset_utility() {
        amberw::free_all_servers();
        std::memset(&amberw::clust_info, 0, sizeof amberw::clust_info);
        amberw::connected_servers_cnt = 0;
        // -1 differs from the 2 and 0 SetUp configures on the nodes, so a value left by an earlier
        // test cannot pass for one read in this test.
        amberw::g_fips_state = -1;
        amberw::g_awpay_state = -1;
        amberw::cmd_ctx = {nullptr, 0};
        amberw::global_run = 1;
    }

    // Values are pasted in without JSON escaping, so paths must hold no quotes or backslashes. The
    // port comes from the running node, so the cluster must be started first.
    std::string entry_json(const Entry &e) const {
        std::string s =
            "{\"enable\": \"" + std::string(e.enabled ? "yes" : "no") +
            "\", \"hostname\": \"127.0.0.1\", \"port\": " +
            std::to_string((e.cluster ? e.cluster : sim_.get())->node(e.node).util_port()) +
            ", \"certificate\": \"" + pki_->client.cert + "\", \"pkey\": \"" + pki_->client.key +
            "\", \"CAfile\": \"" + pki_->ca_cert + "\", \"CApath\": \"" + pki_->ca_path +
            "\", \"owner_cert_path\": \"" +
            (e.owner_cert.empty() ? pki_->e2e_owner_ca : e.owner_cert) +
            "\", \"nonce_size\": " + std::to_string(e.nonce_size);
        // Without mutual authentication both keys are left out altogether, not written as empty
        // strings.
        if (e.mutual)
            s += ", \"e2e_mutual_auth_cert_path\": \"" + pki_->e2e_client.cert +
                 "\", \"e2e_mutual_auth_pkey\": \"" + pki_->e2e_client.key + "\"";
        return s + "}";
    }

    // Each call overwrites the same conf.json. The temporary stream closes at the end of its
    // statement, so the file is complete when the path is returned.
    std::string write_conf(const std::vector<Entry> &entries) const {
        std::string json = "{\"servers\": [";
        for (size_t i = 0; i < entries.size(); ++i) json += (i ? "," : "") + entry_json(entries[i]);
        json += "]}";
        std::string path = dir_->file("conf.json");
        std::ofstream(path) << json;
        return path;
    }

    // Reads the configuration and runs the start-up connection; the
    // utility's output goes to *out.
    int connect(const std::vector<Entry> &entries, std::string *out) {
        std::string path = write_conf(entries);
        // GoogleTest allows one stdout capture at a time, so connect must not be called inside
        // captured().
        testing::internal::CaptureStdout();
        int rc = amberw::parse_config(path.c_str());
        // A parse error skips the connection and is returned as the result, with the output still
        // handed over.
        if (rc == 0) rc = amberw::connect_to_servers(&amberw::conf);
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }

    // Runs `fn` with the utility's output captured.
    template <typename Fn>
    std::string captured(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }

    // Can give null, which e2e_active checks for; other callers must know the id is connected.
    amberw::ServerConn *server(int id) {
        return amberw::get_server_by_id(static_cast<uint32_t>(id));
    }
    bool e2e_active(int id) {
        amberw::ServerConn *s = server(id);
        return s && s->connected && amberw::server_uses_e2e(s);
    }

    // Protocol violations the nodes saw since the test began.
    std::string violations() {
        // Covers the suite's own cluster only, not another one named in an Entry.
        std::string out;
        size_t first = 0;
        auto all = sim_->log().snapshot(&first);
        // Turns the absolute start into an index: start 50 with the oldest entry at 40 begins at
        // 10. If older entries were dropped and the oldest is 60, it begins at 0 instead of
        // wrapping below zero.
        for (size_t i = log_start_ > first ? log_start_ - first : 0; i < all.size(); ++i)
            if (all[i].kind == hsmsim::ObsKind::Violation) out += all[i].note + "; ";
        return out;
    }

    // An entry number counted over the log's whole life, not an index into a snapshot.
    size_t log_start_ = 0;
};

// An empty `part` is found in every text.
inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

}  // namespace mgmttest

#endif
