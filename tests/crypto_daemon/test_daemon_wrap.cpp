// Key wrap through the client build, the real daemon and a node whose KEK
// (handle 4) holds the RFC 3394 section 4.6 key: the published RFC 3394
// and 5649 vectors through the buffer wrap (227) both ways, and a key of
// known value wrapped (225) by every AES mechanism, opened on the host.
#include "crypto_fixture.h"
#include "wrap_checks.h"

namespace {

using cryptotest::Bytes;
using wraphost::hex;

const Bytes kKek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
constexpr uint64_t kKekHandle = 4;

class DaemonWrap : public cryptotest::CryptoFixture {
  protected:
    void node_options(hsmsim::NodeConfig &c) override {
        c.keys.user_kek.assign(kKek.begin(), kKek.end());
    }
};

TEST_F(DaemonWrap, Rfc3394And5649VectorsThroughTheBufferWrap) {
    wrapcheck::buffer_wrap_vectors(s_, kKekHandle, kKek, [&](const Bytes &kek) {
        return kek == kKek ? kKekHandle : key(KEY_TYPE_AES, kek);
    });
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DaemonWrap, KnownKeyWrappedByEveryAesMechanismOpensOnTheHost) {
    const Bytes value = hex("8899AABBCCDDEEFF00112233445566770123456789ABCDEFFEDCBA9876543210");
    const uint64_t k = key(KEY_TYPE_AES, value);
    wrapcheck::aes_mechanism_wraps(s_, kKekHandle, kKek, k, value);
    wrapcheck::GcmWrap g;
    wrapcheck::gcm_wrap(s_, kKekHandle, kKek, k, value, &g);
    EXPECT_EQ(node_violations(), "");
}

}  // namespace
