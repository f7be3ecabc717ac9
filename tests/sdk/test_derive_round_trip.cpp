// Derivation, split and the KEK exchange of the direct build against
// simulated nodes, checked by an independent party: RFC 5869's HKDF vector,
// OpenSSL's KBKDF, host ECDH, the shares XORed back on the host, and the
// host's master-key computation against the secret the node kept.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include "host_kdfs.h"
#include "key_round_trip.h"
#include "sdk_test_env.h"
#include "zym2_derive.h"
#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"

namespace {

using namespace keytrip;
using namespace hostkdf;

// Mechanism words: bit 31, the mechanism in bits 27..30, the hash code
// (2 SHA-1, 5 SHA-224, 6 SHA-256, 7 SHA-384, 8 SHA-512) in the low bits.
constexpr uint32_t word(uint32_t mechanism, uint32_t hash_code = 0) {
    // The shift binds tighter than the OR, so word(3, 6) is 0x80000000 | 0x18000000 | 6 =
    // 0x98000006. A mechanism above 15 would run into bit 31.
    return 0x80000000u | mechanism << 27 | hash_code;
}
// kEcdhDerive is a plain number without bit 31, so it doesn't go through word() and can't carry a
// hash code.
constexpr uint32_t kHkdfSha256 = word(3, 6), kCmacKdf = word(2), kEcdhDerive = 4176;
// Pairs the hash code that goes into the mechanism word with the digest name the host functions
// take, so that one loop drives both sides of a comparison.
struct Hash {
    uint32_t code;
    const char *name;
};
constexpr Hash kHashes[] = {
    {2, "SHA1"}, {5, "SHA224"}, {6, "SHA256"}, {7, "SHA384"}, {8, "SHA512"}};

// Takes two digits at a time, so "6c61" becomes 0x6c, 0x61. An odd last digit is dropped, and a
// pair that doesn't start with a hex digit makes stoul throw.
Bytes hex(const std::string &h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The bytes 0xA0 to 0xBF are all different, so a shifted or swapped byte shows in a comparison.
// The vector is static because RefusedDerivations keeps a pointer into it after the call has
// returned.
const Bytes &pattern32() {
    static const Bytes b = [] {
        Bytes v(32);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(0xA0 + i);
        return v;
    }();
    return b;
}

// A handle as the split answers it (big-endian in memory), in host order.
uint64_t be64_of(uint64_t raw) {
    // Goes through the bytes in memory order, so the result doesn't depend on the host's byte
    // order. The bytes 00 00 00 00 00 00 0B C2 give 0xBC2, which is 3010.
    const auto *p = reinterpret_cast<const uint8_t *>(&raw);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

Bytes concat_entries(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A template entry in the host's text encoding.
Bytes entry(uint32_t id, const std::string &v) {
    // Four bytes of id and four of length, big-endian, then the text. Only the lowest length byte
    // is filled, so the text may have at most 255 bytes. The value "32\n" gives 8 + 3 = 11 bytes
    // with a length byte of 3.
    Bytes b = {static_cast<uint8_t>(id >> 24),
               static_cast<uint8_t>(id >> 16),
               static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id),
               0,
               0,
               0,
               static_cast<uint8_t>(v.size())};
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

// Puts known keys straight into a simulated node and reads derived values straight out of it. The
// SDK call under test therefore supplies nothing but a handle, and the expected bytes come from
// the host.
class DeriveRoundTrip : public KeyRoundTrip {
  protected:
    // A secret key of `value` put on node `node` under number `number`,
    // owned by cu1, derive allowed.
    uint64_t provision(size_t node, uint32_t number, uint32_t type, const Bytes &value,
                       bool derive = true) {
        // The test picks the handle number itself, so the same number can be put on two nodes. The
        // check is an EXPECT because an ASSERT can't be used in a function that returns a value.
        hsmsim::KeyProvision k;
        k.handle = number;
        k.key_class = KEY_CLASS_SECRET;
        k.key_type = type;
        k.value = value;
        k.owner = "cu1";
        // The attribute is written in both cases, so a key without derive carries an explicit
        // "0\n" and not a missing entry.
        Bytes attrs = entry(OBJ_ATTR_DERIVE, derive ? "1\n" : "0\n");
        k.attributes = attrs;
        EXPECT_EQ(sim_.node(node).provision_key(k), 0u);
        return number;
    }
    // A derivation record of a secret key of `type` and `len` bytes.
    static KeyGenArgs derive_record(uint32_t s, uint64_t base, uint32_t mechanism, uint32_t type,
                                    uint32_t len) {
        // Fills in the fields that the tests share. The 32-bit counter width and kdf 1 are
        // starting values that callers overwrite where a mechanism or a refusal case needs others.
        KeyGenArgs a = secret(s, type, len, "derived");
        a.base_key = base;
        a.derive.derive_mechanism = mechanism;
        a.derive.counter_width = 32;
        a.derive.kdf = 1;
        return a;
    }
    Bytes value_of(uint64_t handle) {
        // An unknown handle gives an empty value, so a comparison fails with a readable message
        // instead of following a null pointer.
        const hsmsim::ObjectListing *o = object(handle);
        return o ? o->value : Bytes{};
    }
};

// For HKDF the salt travels in the prf_label fields and the info in the prf_context fields. The 42
// bytes exceed one SHA-256 block of 32, so the expansion has to run a second round and cut it to
// 10 bytes.
TEST_F(DeriveRoundTrip, HkdfGivesRfc5869Case1) {
    uint32_t s = session_as("cu1");
    uint64_t base = provision(0, 3000, KEY_TYPE_GENERIC_SECRET, Bytes(22, 0x0b));
    const Bytes salt = hex("000102030405060708090a0b0c"), info = hex("f0f1f2f3f4f5f6f7f8f9");
    KeyGenArgs a = derive_record(s, base, kHkdfSha256, KEY_TYPE_GENERIC_SECRET, 42);
    a.derive.prf_label = salt.data();
    a.derive.prf_label_len = static_cast<uint32_t>(salt.size());
    a.derive.prf_context = info.data();
    a.derive.prf_context_len = static_cast<uint32_t>(info.size());
    ASSERT_EQ(ZymDeriveKey(&a), 0u);
    EXPECT_EQ(value_of(a.new_handle),
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887"
                  "185865"));
    // The length attribute comes back as decimal text, hence the string comparison.
    EXPECT_EQ(text_attribute(s, a.new_handle, OBJ_ATTR_VALUE_LEN), "42");
}

TEST_F(DeriveRoundTrip, CounterKdfEqualsOpenSslKbkdf) {
    uint32_t s = session_as("cu1");
    const Bytes key = pattern32(), label = hex("6c6162656c"), context = hex("0102030405060708"),
                fixed = hex("deadbeef00cafe");
    // Both base keys hold the same 32 bytes, so a single host key serves the HMAC and the CMAC
    // rows. They differ in type because CMAC over a generic secret is refused, as
    // RefusedDerivations shows.
    uint64_t hmac_base = provision(0, 3001, KEY_TYPE_GENERIC_SECRET, key);
    uint64_t aes_base = provision(0, 3002, KEY_TYPE_AES, key);
    // One derivation on the node together with what the host needs to repeat it. The md field
    // stays empty for CMAC, which has no digest.
    struct Row {
        std::string name;
        uint64_t base;
        uint32_t mechanism;
        const char *mac, *md;
        bool with_fixed;
        uint32_t type, len;
    };
    std::vector<Row> rows;
    for (const Hash &h : kHashes) {
        // 80 bytes is more than one output of any of the hashes. SHA-512 needs two blocks of 64
        // and SHA-1 four of 20, so the counter has to advance in each row.
        rows.push_back({std::string("HMAC-") + h.name + ", label and context, two blocks",
                        hmac_base, word(1, h.code), "HMAC", h.name, false, KEY_TYPE_GENERIC_SECRET,
                        80});
        rows.push_back({std::string("HMAC-") + h.name + ", fixed input", hmac_base, word(1, h.code),
                        "HMAC", h.name, true, KEY_TYPE_AES, 32});
    }
    rows.push_back(
        {"CMAC-AES, label and context", aes_base, kCmacKdf, "CMAC", "", false, KEY_TYPE_AES, 32});
    // The CMAC block is 16 bytes, so 40 bytes take three blocks with the last one cut to 8.
    rows.push_back({"CMAC-AES, fixed input", aes_base, kCmacKdf, "CMAC", "", true,
                    KEY_TYPE_GENERIC_SECRET, 40});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KeyGenArgs a = derive_record(s, r.base, r.mechanism, r.type, r.len);
        // The fixed input stands in for label and context, so a row sends one or the other and
        // never both.
        if (r.with_fixed) {
            a.derive.fixed_input = fixed.data();
            a.derive.fixed_input_len = static_cast<uint32_t>(fixed.size());
        } else {
            // Only this branch sets dkm_width. The counter width of 32 is already there from
            // derive_record.
            a.derive.dkm_width = 32;
            a.derive.prf_label = label.data();
            a.derive.prf_label_len = static_cast<uint32_t>(label.size());
            a.derive.prf_context = context.data();
            a.derive.prf_context_len = static_cast<uint32_t>(context.size());
        }
        ASSERT_EQ(ZymDeriveKey(&a), 0u);
        Bytes want =
            host_kbkdf(r.mac, key, label, context, r.with_fixed ? fixed : Bytes{}, r.len, r.md);
        // Checked before the comparison so that a failed host computation isn't reported as a
        // wrong value from the node.
        ASSERT_EQ(want.size(), r.len);
        EXPECT_EQ(value_of(a.new_handle), want);
    }
}

// Extends the RFC vector, which covers SHA-256, to all five hashes. 70 bytes is more than the 64
// of SHA-512, so even the longest hash needs a second expansion block.
TEST_F(DeriveRoundTrip, HkdfWithEachHashEqualsOpenSsl) {
    uint32_t s = session_as("cu1");
    const Bytes key = pattern32(), salt = hex("73616c74"), info = hex("696e666f");
    uint64_t base = provision(0, 3005, KEY_TYPE_GENERIC_SECRET, key);
    for (const Hash &h : kHashes) {
        SCOPED_TRACE(h.name);
        KeyGenArgs a = derive_record(s, base, word(3, h.code), KEY_TYPE_GENERIC_SECRET, 70);
        // HKDF is sent here with a zero counter width, while the RFC test leaves it at 32. Both
        // are expected to succeed.
        a.derive.counter_width = 0;
        a.derive.prf_label = salt.data();
        a.derive.prf_label_len = static_cast<uint32_t>(salt.size());
        a.derive.prf_context = info.data();
        a.derive.prf_context_len = static_cast<uint32_t>(info.size());
        ASSERT_EQ(ZymDeriveKey(&a), 0u);
        EXPECT_EQ(value_of(a.new_handle), host_hkdf(h.name, key, salt, info, 70));
    }
}

TEST_F(DeriveRoundTrip, EcdhDeriveEqualsHostDerive) {
    uint32_t s = session_as("cu1");
    KeyGenArgs p = pair(s, KEY_TYPE_EC, NID_X9_62_prime256v1);
    // Has to be set before the pair is generated, since the private key then serves as the base
    // key of the derivation.
    p.private_attrs.derive = 1;
    auto [pub, priv] = generate_pair(p);
    EVP_PKEY *host = EVP_EC_gen("P-256");
    ASSERT_NE(host, nullptr);
    Bytes point = simtest::host_ec_point(host);
    // Both sides use their own private key and the other's public point. The derived key is as
    // long as the P-256 secret, 32 bytes, so the raw secret is compared without any cut.
    KeyGenArgs a = derive_record(s, priv, kEcdhDerive, KEY_TYPE_AES, 32);
    a.derive.peer_key = point.data();
    a.derive.peer_key_len = static_cast<uint32_t>(point.size());
    ASSERT_EQ(ZymDeriveKey(&a), 0u);

    // The node's public point is read from the simulator. The host key is needed for this step and
    // can be freed only after it.
    const Bytes z = host_shared_secret(host, value_of(pub));
    EVP_PKEY_free(host);
    ASSERT_EQ(z.size(), 32u);
    EXPECT_EQ(value_of(a.new_handle), z);
}

// Each ECDH form from a node key and a host peer, for a P-256 and an
// X25519 base key: the host derives the shared secret and runs the same
// KDF with OpenSSL.
TEST_F(DeriveRoundTrip, EcdhVariantsEqualHostKdfs) {
    uint32_t s = session_as("cu1");
    const Bytes label = hex("6c6162656c"), context = hex("636f6e74657874"),
                mac_key = hex("000102030405060708090a0b0c0d0e0f");
    struct Curve {
        const char *name;
        int nid;
    } curves[] = {{"P-256", NID_X9_62_prime256v1}, {"X25519", NID_X25519}};
    // The rows are built anew for each curve because their expected values are computed from that
    // curve's shared secret.
    for (const Curve &c : curves) {
        SCOPED_TRACE(c.name);
        KeyGenArgs p = pair(s, KEY_TYPE_EC, static_cast<uint32_t>(c.nid));
        p.private_attrs.derive = 1;
        auto [pub, priv] = generate_pair(p);
        ASSERT_NE(priv, 0u);
        EVP_PKEY *host = c.nid == NID_X25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                             : EVP_EC_gen("P-256");
        ASSERT_NE(host, nullptr);
        const Bytes peer = simtest::host_ec_point(host);
        const Bytes z = host_shared_secret(host, value_of(pub));
        EVP_PKEY_free(host);
        ASSERT_EQ(z.size(), 32u);
        // The counter flag selects the 32-bit widths and the mac flag adds the MAC key of the
        // two-step forms. The expected value is computed while the row is built, before the node
        // is asked.
        struct Row {
            std::string name;
            uint32_t mechanism;
            bool counter, mac;
            Bytes want;
        };
        // Without a KDF the 24-byte key is the leading part of the 32-byte shared secret.
        std::vector<Row> rows = {{"ECDH", word(8), false, false, Bytes(z.begin(), z.begin() + 24)}};
        for (const Hash &h : kHashes) {
            const std::string hn = h.name;
            rows.push_back({"ECDH + HMAC-" + hn, word(9, h.code), true, false,
                            host_kbkdf("HMAC", z, label, context, {}, 24, h.name)});
            rows.push_back({"ECDH + HKDF-" + hn, word(11, h.code), false, false,
                            host_hkdf(h.name, z, label, context, 24)});
            // X9.63 has a single shared-info input. The label fills it and the context stays out,
            // which the mechanism 12 test below mirrors on the node's side.
            rows.push_back({"ECDH + X9.63-" + hn, word(12, h.code), false, false,
                            host_kdf("X963KDF", h.name, z, {}, label, 24)});
            // In the first step the shared secret is MACed under mac_key. The result, not the
            // secret itself, is the key of the counter KDF in the second step.
            rows.push_back(
                {"ECDH + two-step HMAC-" + hn, word(13, h.code), true, true,
                 host_kbkdf("HMAC", host_mac(h.name, mac_key, z), label, context, {}, 24, h.name)});
        }
        // The same two steps with CMAC. The first gives a 16-byte tag, which then keys the second.
        rows.push_back({"ECDH + two-step CMAC", word(14), true, true,
                        host_kbkdf("CMAC", host_mac("", mac_key, z), label, context, {}, 24)});
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            KeyGenArgs a = derive_record(s, priv, r.mechanism, KEY_TYPE_AES, 24);
            // Only the counter KDF rows carry widths. Plain ECDH, HKDF and X9.63 are sent with
            // both at zero.
            a.derive.counter_width = r.counter ? 32 : 0;
            a.derive.dkm_width = r.counter ? 32 : 0;
            a.derive.peer_key = peer.data();
            a.derive.peer_key_len = static_cast<uint32_t>(peer.size());
            // Plain ECDH has no KDF to feed, so it goes out without label and context.
            if (r.mechanism != word(8)) {
                a.derive.prf_label = label.data();
                a.derive.prf_label_len = static_cast<uint32_t>(label.size());
            }
            // The shift binds before the mask, which removes bit 31. word(12, 6) is 0xE0000006,
            // shifted right by 27 it is 0x1C, and masked it is 12.
            if (r.mechanism != word(8) && (r.mechanism >> 27 & 0xF) != 12) {
                a.derive.prf_context = context.data();
                a.derive.prf_context_len = static_cast<uint32_t>(context.size());
            }
            if (r.mac) {
                a.derive.mac_key = mac_key.data();
                a.derive.mac_key_len = static_cast<uint32_t>(mac_key.size());
            }
            ASSERT_EQ(ZymDeriveKey(&a), 0u);
            ASSERT_EQ(r.want.size(), 24u);
            EXPECT_EQ(value_of(a.new_handle), r.want);
        }
    }
}

// The rows show three kinds of refusal. 129 answers a mechanism word or parameter that isn't
// accepted, or a base key type that doesn't fit, 0x119 a base key without derive, and 0x118 a
// secret key where ECDH needs a private one.
TEST_F(DeriveRoundTrip, RefusedDerivations) {
    uint32_t s = session_as("cu1");
    uint64_t base = provision(0, 3003, KEY_TYPE_GENERIC_SECRET, pattern32());
    uint64_t no_derive = provision(0, 3004, KEY_TYPE_GENERIC_SECRET, pattern32(), false);
    struct Row {
        const char *name;
        uint64_t base;
        uint32_t mechanism, kdf, offset;
        StatusCode expected;
    } rows[] = {
        {"CMAC with a hash code", base, word(2, 6), 1, 0, 129},
        {"HMAC without a hash code", base, word(1), 1, 0, 129},
        {"HMAC with hash code 3", base, word(1, 3), 1, 0, 129},
        {"mechanism 4", base, word(4, 6), 1, 0, 129},
        {"the old HKDF word", base, 0x88000003, 1, 0, 129},
        {"counter offset 4", base, word(1, 6), 1, 4, 129},
        {"parameters of format 2", base, word(1, 6), 2, 0, 129},
        {"CMAC over a generic secret", base, kCmacKdf, 1, 0, 129},
        {"base key without derive", no_derive, word(1, 6), 1, 0, 0x119},
        {"ECDH + HMAC from a secret key", base, word(9, 6), 1, 0, 0x118},
        {"ECDH from a secret key", base, kEcdhDerive, 1, 0, 0x118},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KeyGenArgs a = derive_record(s, r.base, r.mechanism, KEY_TYPE_AES, 16);
        a.derive.kdf = r.kdf;
        a.derive.counter_offset = r.offset;
        // The "ECDH + HMAC" row goes without a peer key and still expects 0x118, so the class of
        // the base key has to be refused whether or not a peer is given.
        if (r.mechanism == kEcdhDerive) {
            a.derive.peer_key = pattern32().data();
            a.derive.peer_key_len = 32;
        }
        EXPECT_EQ(ZymDeriveKey(&a), r.expected);
    }
}

// Adds a hand-built split request to the derive helpers, so that a split made through the SDK on
// one node can be repeated on another with the handles fixed in advance.
class SplitRoundTrip : public DeriveRoundTrip {
  protected:
    // A split request with target handles, built by hand: the direct build
    // takes no targets, the daemon build's replicated split sends them.
    StatusCode split_with_targets(uint32_t s, uint64_t key, const std::vector<uint64_t> &targets,
                                  const Bytes &tmpl, uint32_t count, Bytes *reply) {
        // The request is three buffers: a fixed 448-byte body, a 12-byte template header and the
        // template itself. Numbers in the first two are big-endian.
        Bytes body(448, 0), header(12, 0);
        auto put32 = [](uint8_t *p, uint32_t v) {
            for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        auto put64 = [&](uint8_t *p, uint64_t v) {
            put32(p, static_cast<uint32_t>(v >> 32));
            put32(p + 4, static_cast<uint32_t>(v));
        };
        // The top two bits of a session handle are masked off here. KekRoundTrip uses the same
        // bits to choose a directory.
        put32(body.data() + 12, s & 0x3FFFFFFF);
        put32(body.data() + 16, 0x400);
        // The number of targets goes in twice, here and at offset 40, and the two have to agree.
        put32(body.data() + 24, static_cast<uint32_t>(targets.size()));
        put64(body.data() + 32, key);
        put32(body.data() + 40, static_cast<uint32_t>(targets.size()));
        // Targets start at byte 48 with 8 bytes each, so the body has room for at most (448 - 48)
        // / 8 = 50. Nothing checks this, so callers must stay below it.
        for (size_t i = 0; i < targets.size(); ++i) put64(body.data() + 48 + 8 * i, targets[i]);
        put32(header.data() + 4, count);
        // The length covers the header too. The four entries used below take 10 + 11 + 11 + 10 =
        // 42 bytes, which makes 54.
        put32(header.data() + 8, static_cast<uint32_t>(tmpl.size() + 12));
        // Sized before its address is taken below, and zeroed so that a reused reply holds nothing
        // from the call before.
        reply->assign(424, 0);
        ApiRequest r{};
        r.opcode = 24;
        r.req_class = REQ_CLASS_MGMT;
        r.sess_handle = s;
        r.timeout_s = 120;
        r.key_handle = key;
        const Bytes *ins[] = {&body, &header, &tmpl};
        // dlen grows to the sum of all inputs, 448 + 12 + 42 = 502 for the template below, and is
        // copied to param1 afterwards.
        for (const Bytes *b : ins) {
            r.in_ptr[r.n_in] = const_cast<uint8_t *>(b->data());
            r.in_size[r.n_in++] = static_cast<uint32_t>(b->size());
            r.dlen = static_cast<uint16_t>(r.dlen + b->size());
        }
        r.out_ptr[0] = reply->data();
        r.out_size[0] = 424;
        r.n_out = 1;
        r.rlen = 424;
        r.param1 = r.dlen;
        r.param2 = r.rlen;
        StatusCode rc = links_[node_].exchange(&r);
        if (rc) return rc;
        // A failure can show in three places: the transport result, the request status and the
        // first word of the reply. The first that isn't zero is returned.
        return r.status ? r.status : be32(*reply, 0);
    }
};

TEST_F(SplitRoundTrip, SharesXorBackAndTargetsRepeatTheSplit) {
    const Bytes source = pattern32();
    // The same key on both nodes, as replication leaves it.
    uint64_t key = provision(0, 3010, KEY_TYPE_AES, source);
    provision(1, 3010, KEY_TYPE_AES, source);
    uint32_t s = session_as("cu1");
    uint64_t handles[3] = {};
    KeyGenArgs a = secret(s, KEY_TYPE_AES, 32, "share");
    a.split.split_key = key;
    a.split.split_count = 3;
    a.split.split_handles = handles;
    ASSERT_EQ(ZymSplitSecretKey(&a), 0u);
    ASSERT_EQ(a.split.split_count, 3u);
    std::vector<uint64_t> made;
    // Starts at zero and takes in one share after another. The source comes out only if all three
    // shares are right.
    Bytes xored(32, 0);
    std::vector<Bytes> values;
    for (uint64_t h : handles) {
        // The SDK leaves these handles big-endian, so they must be converted before they can be
        // looked up on the node.
        uint64_t handle = be64_of(h);
        made.push_back(handle);
        Bytes v = value_of(handle);
        ASSERT_EQ(v.size(), 32u);
        EXPECT_NE(v, source);
        values.push_back(v);
        for (size_t i = 0; i < 32; ++i) xored[i] ^= v[i];
        std::map<uint32_t, Bytes> attrs = attribute_list(s, handle);
        // A missing attribute makes operator[] insert an empty value, which fails the comparison.
        EXPECT_EQ(attrs[0x80000003], Bytes{1}) << "marked as split";
    }
    EXPECT_EQ(xored, source);

    // The same split on the other node with the first node's handles as
    // targets: the same handles and the same values.
    on(1);
    // The split now goes to node 1, so it needs a session opened there.
    uint32_t s1 = session_as("cu1");
    Bytes tmpl = concat_entries({entry(OBJ_ATTR_CLASS, "4\n"), entry(OBJ_ATTR_KEY_TYPE, "31\n"),
                                 entry(OBJ_ATTR_VALUE_LEN, "32\n"), entry(OBJ_ATTR_TOKEN, "1\n")});
    Bytes reply;
    ASSERT_EQ(split_with_targets(s1, key, made, tmpl, 4, &reply), 0u);
    EXPECT_EQ(be32(reply, 16), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Handles in the reply start at byte 24, 8 bytes apart with the high word first: 24 and 28
        // for the first, 32 and 36 for the second.
        uint64_t h = (uint64_t{be32(reply, 24 + 8 * i)} << 32) | be32(reply, 28 + 8 * i);
        EXPECT_EQ(h, made[i]);
        // Shares drawn at random on each node couldn't pass this.
        EXPECT_EQ(value_of(h), values[i]);
    }
    // Targets already taken: nothing is made.
    size_t before = sim_.node(1).objects().size();
    // The handles now exist on this node, so the same request is refused. The object count shows
    // that no share was made before the refusal.
    EXPECT_EQ(split_with_targets(s1, key, made, tmpl, 4, &reply), 0xACu);
    EXPECT_EQ(sim_.node(1).objects().size(), before);
}

TEST_F(SplitRoundTrip, AttributesAndSessionKeys) {
    uint64_t key = provision(0, 3011, KEY_TYPE_GENERIC_SECRET, Bytes(800, 0x5A));
    uint32_t s = session_as("cu1");
    links_[0].send_attestation_byte(true);
    uint64_t handles[2] = {};
    uint8_t attrs[2048] = {};
    uint8_t attestation[424 + 2048 + 256] = {};
    KeyGenArgs a = secret(s, KEY_TYPE_GENERIC_SECRET, 800, "share");
    // Asks for session keys instead of token keys, which the handle then shows in bit 0x20000.
    a.attrs.token = 0;
    a.split.split_key = key;
    a.split.split_count = 2;
    a.split.split_handles = handles;
    a.attr_buf = attrs;
    a.attr_buf_len = sizeof attrs;
    a.attestation = attestation;
    a.attestation_len = sizeof attestation;
    ASSERT_EQ(ZymSplitSecretKey(&a), 0u);
    uint64_t first = be64_of(handles[0]);
    EXPECT_EQ(first & 0x20000, 0x20000u) << "a session key";
    // The big-endian word at offset 16 counts what follows it, so the total is that value plus the
    // 20 bytes up to its end.
    EXPECT_EQ(a.attr_buf_len, uint32_t{be32(Bytes(attrs, attrs + 24), 16)} + 20);
    EXPECT_EQ(attrs[5], 8);
    // attestation_len holds the array size before the call and the length in use after it, so only
    // that part is verified.
    EXPECT_TRUE(simtest::host_attestation_ok(sim_.node(0).attestation_public_key(),
                                             Bytes(attestation, attestation + a.attestation_len)));
    Bytes v0 = value_of(first), v1 = value_of(be64_of(handles[1]));
    ASSERT_EQ(v0.size(), 800u);
    // With two shares, the XOR of the pair must give back the 0x5A of each source byte. ASSERT
    // stops at the first mismatch instead of reporting up to 800.
    for (size_t i = 0; i < 800; ++i) ASSERT_EQ(v0[i] ^ v1[i], 0x5A);
}

class KekRoundTrip : public DeriveRoundTrip {
  protected:
    // The SDK calls below receive no path, so the files must lie where they look for them. Session
    // 0x8100C000 gives directory vtqx2 from its top two bits and the suffix _1 from the six bits
    // below.
    std::string file(uint32_t session, const char *name) {
        return env_.root() + "/hsm/vtqx" + std::to_string(session >> 30) + "/" + name + "_" +
               std::to_string((session >> 24) & 0x3F);
    }
    void make_dirs(uint32_t session) {
        // mkdir doesn't create missing parents, so the outer directory comes first. Key files can
        // be written only after this.
        mkdir((env_.root() + "/hsm").c_str(), 0700);
        mkdir((env_.root() + "/hsm/vtqx" + std::to_string(session >> 30)).c_str(), 0700);
    }
    Bytes master() {
        // With no master key on the node the result is empty, which can't equal the 64 bytes
        // computed on the host.
        auto m = sim_.node(node_).kek_master();
        return m ? *m : Bytes{};
    }
    SdkTestEnv env_;
};

TEST_F(KekRoundTrip, EcAndRsaMasterKeysAgreeWithTheNode) {
    uint32_t s = session_as("cu1");
    make_dirs(s);
    hsmsim::NodeConfig cfg = sim_.node(0).config();
    const Bytes block = pattern32();
    for (bool rsa : {false, true}) {
        SCOPED_TRACE(rsa ? "RSA-2048" : "secp521r1");
        // Both rounds use the same file names, so the RSA pair takes the place of the EC pair.
        std::string priv = file(s, "kek_pri_key.pem"), pub = file(s, "kek_pub_key.pem");
        ASSERT_EQ(rsa ? generate_kek_rsa_key_pair(2048, priv.c_str(), pub.c_str())
                      : generate_kek_ecc_key_pair("secp521r1", priv.c_str(), pub.c_str()),
                  0u);
        uint8_t out[512];
        // len goes in as the room in the buffer for RSA but as 32 for EC. It comes back as 256,
        // the size of a 2048-bit modulus, or 32.
        uint32_t len = rsa ? sizeof out : 32;
        ASSERT_EQ(Zym2GenKeyEncKeyNew(s, rsa ? 1 : 0, block.data(), &len, out), 0u);
        EXPECT_EQ(len, rsa ? 256u : 32u);
        if (!rsa) {
            struct stat st {};
            ASSERT_EQ(stat(file(s, "kek_hsm_pub_key.pem").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        uint8_t host[64];
        // The label and serial enter the host's computation, so they are taken from the
        // configuration of the very node whose master key is compared.
        ASSERT_EQ(compute_master_key(s >> 30, s, rsa, block.data(), out, len, cfg.hsm_label.c_str(),
                                     cfg.hsm_serial.c_str(), host),
                  0u);
        EXPECT_EQ(Bytes(host, host + 64), master());
    }
}

TEST_F(KekRoundTrip, PekNonceOpensWithThePrivateKey) {
    uint32_t s = session_as("cu1");
    make_dirs(s);
    std::string priv = file(s, "pek_pri_key.pem"), pub = file(s, "pek_pub_key.pem");
    ASSERT_EQ(generate_kek_rsa_key_pair(2048, priv.c_str(), pub.c_str()), 0u);
    uint8_t out[512];
    uint32_t len = sizeof out;
    const Bytes block = pattern32();
    ASSERT_EQ(Zym2GenPswdEncKey(s, block.data(), &len, out), 0u);
    ASSERT_EQ(len, 256u);
    EVP_PKEY *key = load_pkey(priv.c_str(), ZYM2_KEY_FORMAT_PEM, ZYM2_KEY_KIND_PRIVATE);
    ASSERT_NE(key, nullptr);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes nonce(256);
    size_t n = nonce.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    // Without padding the decryption returns the full 256-byte number, leading zeros included, so
    // the nonce can be examined as the node encrypted it.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, nonce.data(), &n, out, 256), 1);
    // A 2048-bit modulus has its top bit set, so a number with a zero first byte is below it for
    // certain.
    EXPECT_EQ(nonce[0], 0) << "a number below the modulus";
    EXPECT_NE(nonce, Bytes(256, 0));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    EXPECT_FALSE(sim_.node(0).kek_master()) << "a PEK leaves no KEK";
}

}  // namespace
