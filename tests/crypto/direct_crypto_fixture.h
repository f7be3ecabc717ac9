// Fixture of the crypto calls of the direct build against one simulated
// node: a session logged in as a crypto user, keys entered through the
// SDK by create object with their published values, contexts from the
// SDK's context calls. One thread; everything ends with the test.
#ifndef DIRECT_CRYPTO_FIXTURE_H
#define DIRECT_CRYPTO_FIXTURE_H

#include <string>
#include <vector>

#include "crypto_host.h"
#include "key_round_trip.h"

namespace cryptotest {

class CryptoFixture : public keytrip::KeyRoundTrip {
  protected:
    void SetUp() override {
        KeyRoundTrip::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        s_ = session_as("cu1");
    }
    std::vector<hsmsim::NodeConfig> nodes() override {
        count_ = 1;
        return {family_node(0)};
    }

    uint64_t key(uint32_t key_type, const Bytes &value, bool usage = true) {
        return create_known_key(s_, key_type, value, usage);
    }
    uint64_t context() {
        uint64_t c = 0;
        EXPECT_EQ(Zym2AllocContext3(s_, &c), 0u);
        return c;
    }

    // What the node noted as broken frames so far.
    std::string node_violations() { return violations(); }

    uint32_t s_ = 0;
};

}  // namespace cryptotest

#endif
