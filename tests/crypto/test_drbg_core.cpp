// The node's DRBG core against an independent SHA-512 Hash_DRBG written
// here from NIST SP 800-90A (Hash_df, Hashgen and the state update) over
// the host's SHA-512: instantiation from supplied entropy, nonce and
// personalisation, generate with and without additional input, reseed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "engine_drbg.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kSeedLen = 111;  // 888 bits for SHA-512

Bytes sha512(const Bytes &in) {
    Bytes out(64);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hashes a counter byte, the wanted length in bits as 4 big-endian bytes, and the input, until n
// bytes are there. For 111 bytes the length is 888, or 0x378, so the first block starts 01 00 00
// 03 78; two hashes give 128 bytes, cut to 111.
Bytes hash_df(const Bytes &in, size_t n) {
    Bytes out;
    uint32_t bits = static_cast<uint32_t>(n * 8);
    for (uint8_t counter = 1; out.size() < n; ++counter) {
        Bytes block =
            cat({{counter, static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                  static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)},
                 in});
        Bytes h = sha512(block);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(n);
    return out;
}

// a = (a + b) mod 2^seedlen, b right-aligned.
void add_into(Bytes &a, const Bytes &b) {
    unsigned carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        size_t ai = a.size() - 1 - i;
        // Works from the last byte to the first, with b read as zero beyond its length. 0xFF +
        // 0x01 gives 0x100: 0x00 is stored and 1 carried. A carry out of the first byte is
        // dropped, which is the reduction modulo 2^seedlen.
        unsigned s = a[ai] + carry + (i < b.size() ? b[b.size() - 1 - i] : 0);
        a[ai] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
}

struct Reference {
    Bytes v, c;
    uint64_t counter = 1;
    void seed(const Bytes &material) {
        v = hash_df(material, kSeedLen);
        // Derived from the new v, so v must be set first.
        c = hash_df(cat({{0x00}, v}), kSeedLen);
        counter = 1;
    }
    void instantiate(const Bytes &entropy, const Bytes &nonce, const Bytes &pers) {
        seed(cat({entropy, nonce, pers}));
    }
    void reseed(const Bytes &entropy, const Bytes &addin) {
        // The old v is copied into the material before seed replaces it, so a reseed still depends
        // on the earlier state.
        seed(cat({{0x01}, v, entropy, addin}));
    }
    // The order matters: additional input is mixed into v before output is drawn, and v moves on
    // afterwards so that the next call differs. Empty additional input skips the mixing step
    // altogether.
    Bytes generate(size_t n, const Bytes &addin) {
        if (!addin.empty()) add_into(v, sha512(cat({{0x02}, v, addin})));
        // Output is hashed from a running copy, because the update below must start from v as it
        // stood before the blocks were drawn.
        Bytes data = v, out;
        while (out.size() < n) {
            Bytes h = sha512(data);
            out.insert(out.end(), h.begin(), h.end());
            add_into(data, {0x01});
        }
        out.resize(n);
        add_into(v, sha512(cat({{0x03}, v})));
        add_into(v, c);
        Bytes rc(8);
        // Big-endian, so that add_into lines the counter up with the low end of v.
        for (int i = 0; i < 8; ++i) rc[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
        add_into(v, rc);
        ++counter;
        return out;
    }
};

// Bytes step by 7 and wrap at 256; different start values keep entropy, nonce and the other inputs
// apart, so swapping two of them would show.
Bytes pattern(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
    return b;
}

TEST(DrbgCore, MatchesAnIndependentHashDrbg) {
    struct Row {
        size_t entropy, nonce, pers, addin, out;
    } rows[] = {
        {32, 16, 0, 0, 64}, {48, 24, 32, 0, 128}, {64, 32, 200, 40, 1000}, {200, 8, 1, 1, 7}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.entropy);
        hsmsim::DrbgSeed s;
        s.entropy = pattern(r.entropy, 1);
        s.nonce = pattern(r.nonce, 2);
        s.personalization = pattern(r.pers, 3);
        hsmsim::HashDrbg node;
        ASSERT_EQ(node.instantiate(s), 0u);
        Reference ref;
        ref.instantiate(s.entropy, s.nonce, s.personalization);
        Bytes addin = pattern(r.addin, 4), out;
        // Repeated calls check the state update too, since a wrong one would leave the first
        // output right and spoil the second.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(node.generate(r.out, false, addin, &out), 0u);
            EXPECT_EQ(out, ref.generate(r.out, addin)) << "generate " << i;
        }
        Bytes fresh = pattern(r.entropy, 9);
        ASSERT_EQ(node.reseed(fresh, addin), 0u);
        ref.reseed(fresh, addin);
        ASSERT_EQ(node.generate(r.out, false, {}, &out), 0u);
        EXPECT_EQ(out, ref.generate(r.out, {})) << "after the reseed";
    }
}

// The request count: past the interval the core reseeds from the node's
// own entropy, so it no longer follows the supplied seed.
TEST(DrbgCore, ReseedIntervalLeavesTheSuppliedSeed) {
    hsmsim::DrbgSeed s;
    s.entropy = pattern(32, 1);
    s.nonce = pattern(16, 2);
    s.reseed_interval = 2;
    hsmsim::HashDrbg node;
    ASSERT_EQ(node.instantiate(s), 0u);
    Reference ref;
    ref.instantiate(s.entropy, s.nonce, {});
    Bytes out;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(node.generate(32, false, {}, &out), 0u);
        EXPECT_EQ(out, ref.generate(32, {}));
    }
    ASSERT_EQ(node.generate(32, false, {}, &out), 0u);
    // Reference has no interval and simply goes on from the supplied seed, so a node that failed
    // to reseed would match it here.
    EXPECT_NE(out, ref.generate(32, {}));
    EXPECT_EQ(node.generate(0, false, {}, &out), hsmsim::kDrbgZeroBytes);
    EXPECT_EQ(node.generate(8, true, {}, &out), hsmsim::kDrbgNoPredictionResistance);
}

}  // namespace
