// Fixture of the session, login and context tests: nodes whose partition has
// users, plain links that register as a direct client would, and helpers
// that run the test request records and build password blocks with the
// independent OpenSSL helper. Everything ends with the test.
#ifndef HSMSIM_FAMILY_FIXTURE_H
#define HSMSIM_FAMILY_FIXTURE_H

#include "plain_hsm_link.h"
#include "pswd_block.h"
#include "sim_fixture.h"
#include "test_requests.h"

namespace simtest {

using aw::directhsm::PlainHsmLink;

constexpr uint32_t kOpenFailed = 0;

class FamilyFixture : public SimFixture {
  protected:
    static constexpr uint32_t kCU = hsmsim::kUserCU, kCO = hsmsim::kUserCO;

    // PARTITION_1 with cu1, cu2 (CU), co1 (CO) and cu2fa (a two-factor CU),
    // locked after `limit` wrong passwords.
    hsmsim::NodeConfig family_node(uint32_t id, uint32_t limit = 3) const {
        hsmsim::NodeConfig c = node_config(id);
        hsmsim::PartitionSpec p;
        p.name = "PARTITION_1";
        p.login_fail_limit = limit;
        p.users = {{"cu1", kCU, "cu1-password", false},
                   {"cu2", kCU, "cu2-password", false},
                   {"co1", kCO, "co1-password", false},
                   {"cu2fa", kCU, "cu2fa-password", true}};
        c.partitions = {p};
        return c;
    }

    // Connects `l` to node `node` and registers with a nonce of `nonce_size`.
    void link(PlainHsmLink &l, size_t node = 0, uint16_t nonce_size = 32) {
        std::string err;
        ASSERT_TRUE(l.connect(sim_.node(node).port(), client_tls(), &err)) << err;
        TestRequest r = registration_request(l.info().partition, nonce_size);
        ASSERT_EQ(plain(l, r), 0u);
        ASSERT_NE(l.info().app_id, 0u);
        ASSERT_EQ(l.info().nonce.size(), nonce_size);
    }

    // Runs `r` as a plain request; the result in the builders' order.
    static uint32_t plain(PlainHsmLink &l, TestRequest &r) {
        r.bind();
        return r.result(l.exchange(&r.req));
    }

    static Bytes block(const PlainHsmLink &l, uint32_t id, const std::string &password) {
        return aw::testblock::password_block(l.info().pek, id, password, l.info().nonce);
    }

    // Opens a session; kOpenFailed after a failure the test reports.
    static uint32_t open(PlainHsmLink &l) {
        TestRequest r = open_session_request(l.info().app_id, l.info().nonce);
        uint32_t rc = plain(l, r);
        EXPECT_EQ(rc, 0u) << "open session";
        return rc ? kOpenFailed : rd_be32(r.out[0].data() + 16);
    }

    static uint32_t login(PlainHsmLink &l, uint32_t session, const std::string &user,
                          const std::string &password, uint32_t type = hsmsim::kUserCU,
                          Bytes *nonce_out = nullptr) {
        TestRequest r = login_request(session, type, user, block(l, session, password));
        uint32_t rc = plain(l, r);
        if (nonce_out) *nonce_out = returned_nonce(r);
        return rc;
    }

    // The login state session information reports for `session`.
    static uint32_t login_state(PlainHsmLink &l, uint32_t session) {
        TestRequest r = session_info_request(session);
        EXPECT_EQ(plain(l, r), 0u) << "session information";
        return rd_be32(r.out[0].data() + 20);
    }

    hsmsim::UserStatus user(const std::string &name, size_t node = 0) {
        auto u = sim_.node(node).user_status("", name);
        EXPECT_TRUE(u) << name;
        return u ? *u : hsmsim::UserStatus{};
    }

    static uint32_t rd_be32(const uint8_t *p) {
        return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }
    static uint64_t rd_be64(const uint8_t *p) {
        return (uint64_t{rd_be32(p)} << 32) | rd_be32(p + 4);
    }
};

}  // namespace simtest

#endif
