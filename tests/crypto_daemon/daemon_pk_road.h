// The crypto round-trip tests' road through the daemon (see
// crypto_round_trip.h): the client build's calls through the real daemon
// to one simulated node. Every key enters through the SDK's calls on that
// road: objects by create object, EC pairs by generation, RSA pairs made on
// the host and moved in (the public key by create object, the private key
// by import under the KEK with the template the SDK builds from the pair's
// record). A node's loop makes an RSA pair in one go, which under a
// sanitizer on a busy machine can outlast the daemon's 5-second management
// read limit; the host's pair does not stall the node.
#ifndef DAEMON_PK_ROAD_H
#define DAEMON_PK_ROAD_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <utility>

#include "daemon_road.h"
#include "key_calls.h"
#include "zym2_attributes.h"
#include "zym2_wrap.h"

namespace roadtest {

class DaemonPkRoad : public DaemonRoad, public keytrip::KeyCalls {
  protected:
    uint64_t create_with_template(const uint8_t *t, uint32_t tlen, uint32_t count,
                                  const uint8_t *value, uint32_t value_len) {
        uint64_t handle = 0;
        EXPECT_EQ(Zym2CreateObjectWithTemplateCommon(s_, value, value_len, tlen, t, count, &handle,
                                                     nullptr, nullptr, nullptr),
                  0u);
        return handle;
    }
    uint64_t create_object(KeyGenArgs *a) {
        EXPECT_EQ(ZymCreateObject(a), 0u);
        return a->new_handle;
    }
    // A key pair from the records of `a`: {public, private}.
    std::pair<uint64_t, uint64_t> generate_pair(KeyGenArgs a) {
        if (a.attrs.key_type != KEY_TYPE_RSA) return KeyCalls::generate_pair(a);
        simtest::HostKey host(host_rsa(a.attrs.modulus_bits), EVP_PKEY_free);
        EXPECT_NE(host, nullptr);
        if (!host) return {0, 0};
        return import_rsa_pair(a, host.get());
    }
    // The host's RSA pair moved in with the records of `a`: {public, private}.
    std::pair<uint64_t, uint64_t> import_rsa_pair(const KeyGenArgs &a, EVP_PKEY *host) {
        return {rsa_public(a, host), rsa_private(a, host)};
    }
    static EVP_PKEY *host_rsa(uint32_t bits) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY *k = nullptr;
        if (ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1)
            EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        return k;
    }

  private:
    uint64_t rsa_public(const KeyGenArgs &a, EVP_PKEY *host) {
        BIGNUM *n = nullptr;
        EVP_PKEY_get_bn_param(host, "n", &n);
        simtest::HostBytes modulus(a.attrs.modulus_bits / 8);
        if (n) BN_bn2binpad(n, modulus.data(), static_cast<int>(modulus.size()));
        BN_free(n);
        KeyGenArgs p{};
        p.session = a.session;
        p.attrs = a.attrs;
        p.attrs.key_class = KEY_CLASS_PUBLIC;
        p.create.object_value = modulus.data();
        p.create.object_value_len = static_cast<uint32_t>(modulus.size());
        return create_object(&p);
    }
    uint64_t rsa_private(const KeyGenArgs &a, EVP_PKEY *host) {
        PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(host);
        unsigned char *der = nullptr;
        int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
        PKCS8_PRIV_KEY_INFO_free(p8);
        KeyAttrSet s = a.private_attrs;
        s.op = TEMPLATE_OP_UNWRAP;
        s.key_class = KEY_CLASS_PRIVATE;
        uint32_t tlen = 0, count = 0;
        uint8_t *t = CreateTemplate(&s, &tlen, &count);
        EXPECT_NE(t, nullptr);
        EXPECT_GT(len, 0);
        const uint8_t zero_iv[8] = {};
        uint64_t h = 0;
        if (t && len > 0)
            EXPECT_EQ(
                Zym2ImportKeyTemplate(a.session, 0, 4241, zero_iv, der, static_cast<uint32_t>(len),
                                      t, tlen, 4, &h, nullptr, nullptr),
                0u);
        std::free(t);
        OPENSSL_free(der);
        return h;
    }
};

}  // namespace roadtest

#endif
