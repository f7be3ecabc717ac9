// Fixture of the crypto-engine calls against one simulated node: a
// logged-in session and the host's side of every check (OpenSSL on the
// host, keys moved in as public keys or PKCS#8). The road is the direct
// build's (with the attestation byte sent as the client build sends it),
// or, in programs built with AW_CRYPTO_THROUGH_DAEMON, the client build's
// through the real daemon (daemon_pk_road.h); either gives `s_`,
// create_with_template(), create_object() and generate_pair(). One
// thread; everything ends with the test.
#ifndef CRYPTO_ROUND_TRIP_H
#define CRYPTO_ROUND_TRIP_H

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "zym2_attributes.h"
#include "zym2_crypto_pk.h"

#ifdef AW_CRYPTO_THROUGH_DAEMON
#include "daemon_pk_road.h"
#else
#include "key_round_trip.h"
#endif

namespace cryptotrip {

using simtest::HostBytes;
using simtest::HostKey;

#ifdef AW_CRYPTO_THROUGH_DAEMON
using PkRoad = roadtest::DaemonPkRoad;
#else
class PkRoad : public keytrip::KeyRoundTrip {
  protected:
    void SetUp() override {
        KeyRoundTrip::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        links_[0].send_attestation_byte(true);
        s_ = session_as("cu1");
    }
    std::vector<hsmsim::NodeConfig> nodes() override {
        count_ = 1;
        return {family_node(0)};
    }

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

    // A session of the node's registration that never logged in.
    uint32_t logged_out_session() { return session_as(""); }

    uint32_t s_ = 0;
};
#endif

class CryptoRoundTrip : public PkRoad {
  protected:
    // A key pair made on the node: its handles and the host's copy of its
    // public key (from the export).
    struct NodeRsa {
        uint64_t pub = 0, priv = 0;
        HostKey host{nullptr, EVP_PKEY_free};
        uint16_t size = 0;
    };
    NodeRsa node_rsa(uint32_t bits) {
        NodeRsa k;
        auto h = generate_pair(pair(s_, KEY_TYPE_RSA, bits));
        k.pub = h.first;
        k.priv = h.second;
        k.size = static_cast<uint16_t>(bits / 8);
        HostBytes e = exported(s_, k.pub);
        EXPECT_EQ(e.size(), 2u * k.size);
        if (e.size() == 2u * k.size)
            k.host = simtest::host_rsa_public(HostBytes(e.begin(), e.begin() + k.size),
                                              HostBytes(e.begin() + k.size, e.end()));
        return k;
    }

    // A host public key moved in as a public-key object.
    uint64_t public_object(EVP_PKEY *host) {
        HostBytes n = host_bn(host, "n");
        KeyGenArgs a{};
        a.session = s_;
        a.attrs.key_type = KEY_TYPE_RSA;
        a.attrs.public_exponent = 65537;
        a.attrs.modulus_bits = static_cast<uint32_t>(EVP_PKEY_get_bits(host));
        a.attrs.label = "host";
        a.attrs.label_len = 4;
        unset_flags(a.attrs);
        default_attributes(&a.attrs);
        a.create.object_value = n.data();
        a.create.object_value_len = static_cast<uint32_t>(n.size());
        return create_object(&a);
    }

    // A private key moved in by its PKCS#8 DER (class 3 object).
    uint64_t private_object(EVP_PKEY *host, uint32_t curve_nid) {
        unsigned char *der = nullptr;
        PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(host);
        int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
        PKCS8_PRIV_KEY_INFO_free(p8);
        EXPECT_GT(len, 0);
        KeyAttrSet s{};
        s.key_class = KEY_CLASS_PRIVATE;
        s.key_type = KEY_TYPE_EC;
        s.curve_id = curve_nid;
        s.label = "vector";
        s.label_len = 6;
        unset_flags(s);
        default_attributes(&s);
        uint32_t tlen = 0, count = 0;
        uint8_t *t = CreateTemplate(&s, &tlen, &count);
        EXPECT_NE(t, nullptr);
        uint64_t handle = create_with_template(t, tlen, count, der, static_cast<uint32_t>(len));
        free(t);
        OPENSSL_free(der);
        return handle;
    }

    // An AES key of known value (class 4 object).
    uint64_t aes_object(const HostBytes &value) {
        KeyAttrSet s{};
        s.key_class = KEY_CLASS_SECRET;
        s.key_type = KEY_TYPE_AES;
        s.value_len = static_cast<uint32_t>(value.size());
        s.label = "aes";
        s.label_len = 3;
        unset_flags(s);
        default_attributes(&s);
        uint32_t tlen = 0, count = 0;
        uint8_t *t = CreateTemplate(&s, &tlen, &count);
        EXPECT_NE(t, nullptr);
        uint64_t handle =
            create_with_template(t, tlen, count, value.data(), static_cast<uint32_t>(value.size()));
        free(t);
        return handle;
    }

    uint64_t context() {
        uint64_t c = 0;
        EXPECT_EQ(Zym2AllocContextNew(s_, &c), 0u);
        return c;
    }

    static HostBytes host_bn(EVP_PKEY *k, const char *name) {
        BIGNUM *b = nullptr;
        EVP_PKEY_get_bn_param(k, name, &b);
        HostBytes out(b ? BN_num_bytes(b) : 0);
        if (b) BN_bn2bin(b, out.data());
        BN_free(b);
        return out;
    }
    static HostBytes random_bytes(size_t n) {
        HostBytes b(n);
        RAND_bytes(b.data(), static_cast<int>(n));
        return b;
    }
    static HostBytes hex(const std::string &h) {
        HostBytes b;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
        return b;
    }
};

}  // namespace cryptotrip

#endif
