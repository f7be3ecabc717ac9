// The crypto tests' fixture on the daemon road: the client build's calls
// through the real daemon to one simulated node, with the members the
// direct fixture offers (see crypto_fixture.h). Known keys are imported
// through the daemon under the KEK with the direct tests' template.
#ifndef DAEMON_CRYPTO_FIXTURE_H
#define DAEMON_CRYPTO_FIXTURE_H

#include "crypto_host.h"
#include "daemon_road.h"

namespace cryptotest {

class CryptoFixture : public roadtest::DaemonRoad {
  protected:
    uint64_t key(uint32_t key_type, const Bytes &value, bool usage = true) {
        return import_known_key(s_, key_type, value, usage);
    }
    uint64_t context() {
        uint64_t c = 0;
        EXPECT_EQ(Zym2AllocContext3(s_, &c), 0u);
        return c;
    }
};

}  // namespace cryptotest

#endif
