// The crypto tests' fixture on the daemon road: the client build's calls
// through the real daemon to one simulated node, with the members the
// direct fixture offers (see crypto_fixture.h). Known keys are put on the
// node beside the daemon (node_side_keys.h) with the direct tests'
// template.
#ifndef DAEMON_CRYPTO_FIXTURE_H
#define DAEMON_CRYPTO_FIXTURE_H

#include "crypto_host.h"
#include "daemon_road.h"
#include "node_side_keys.h"

namespace cryptotest {

class CryptoFixture : public roadtest::DaemonRoad {
  protected:
    void SetUp() override {
        DaemonRoad::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(
            keys_.open(sim_.node(0).port(), client_tls(), roadtest::kUser, roadtest::kPassword));
    }
    uint64_t key(uint32_t key_type, const Bytes &value, bool usage = true) {
        return node_key(known_key_template(key_type, value.size(), usage), value);
    }
    uint64_t node_key(const simtest::Tmpl &t, const Bytes &value) {
        uint64_t h = keys_.create(t, value);
        EXPECT_NE(h, 0u) << keys_.error();
        return h;
    }
    uint64_t context() {
        uint64_t c = 0;
        EXPECT_EQ(Zym2AllocContext3(s_, &c), 0u);
        return c;
    }

    roadtest::NodeSideKeys keys_;
};

}  // namespace cryptotest

#endif
