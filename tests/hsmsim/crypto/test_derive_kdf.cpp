// The counter-mode KDF's length field: every width the key shell accepts
// ("-dkmc" 8, 16, 32, 64), checked against one HMAC the host computes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "derive_kdf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// HMAC-SHA-256(key, [1]_32 || label || 00 || context || [L]_w): one block.
Bytes host_block(const Bytes &key, const Bytes &label, const Bytes &context, uint64_t l_bits,
                 uint32_t w) {
    // The block index is 1 written as four big-endian bytes, matching the counter_bits of 32 that
    // the caller sets. One block is enough because HMAC-SHA-256 yields 32 bytes and the test asks
    // for 16.
    Bytes in = {0, 0, 0, 1};
    in.insert(in.end(), label.begin(), label.end());
    in.push_back(0);
    in.insert(in.end(), context.begin(), context.end());
    // Appends the length most significant byte first, w / 8 bytes in all. For l_bits 128 and w 16
    // the shifts 8 and 0 give 00 80; for w 8 only 80 is written. The shift is signed so that it
    // can drop below zero and end the loop.
    for (int shift = static_cast<int>(w) - 8; shift >= 0; shift -= 8)
        in.push_back(static_cast<uint8_t>(l_bits >> shift));
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), out.data(),
         &n);
    out.resize(n);
    return out;
}

TEST(DeriveKdf, CounterKdfTakesEveryLengthWidthOfTheShell) {
    const Bytes key(32, 0x5a), label = {'l', 'a', 'b'}, context = {'c', 't', 'x'};
    for (uint32_t w : {8u, 16u, 32u, 64u}) {
        SCOPED_TRACE(w);
        hsmsim::CounterKdf k;
        k.counter_bits = 32;
        k.length_bits = w;
        k.label = label;
        k.context = context;
        hsmsim::SecretBytes out;
        ASSERT_EQ(hsmsim::counter_kdf(k, hsmsim::SecretBytes(key.begin(), key.end()), 16, &out),
                  0u);
        Bytes want = host_block(key, label, context, 16 * 8, w);
        // The KDF returns the leading bytes of the block, so the 32-byte HMAC is cut to the 16
        // asked for.
        want.resize(16);
        EXPECT_EQ(Bytes(out.begin(), out.end()), want);
    }
}

TEST(DeriveKdf, CounterKdfRefusesOtherLengthWidths) {
    // 4 and 25 are not whole bytes, while 48 and 128 are, so a check for multiples of 8 alone
    // would not pass this test.
    for (uint32_t w : {4u, 25u, 48u, 128u}) {
        SCOPED_TRACE(w);
        hsmsim::CounterKdf k;
        k.length_bits = w;
        hsmsim::SecretBytes out;
        EXPECT_EQ(hsmsim::counter_kdf(k, hsmsim::SecretBytes(16, 1), 16, &out), 0x81u);
    }
}

}  // namespace
