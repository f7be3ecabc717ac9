// Host AES key wrap: published vectors (RFC 3394 on the key-wrap core,
// RFC 5649 through mechanism 4241), mechanism 4242 against OpenSSL's key
// wrap of the padded data, the length and integrity edges, the pad check
// of a 4242 unwrap and round trips.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_crypto_test_util.h"
#include "host_key_wrap.h"
#include "zym2_host_crypto.h"

namespace {

using hosttest::Bytes;
using hosttest::hex;

const Bytes kKek128 = hex("000102030405060708090A0B0C0D0E0F");
const Bytes kKek192 = hex("000102030405060708090A0B0C0D0E0F1011121314151617");
const Bytes kKek256 = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");

// OpenSSL's RFC 3394 wrap with an 8-byte initial value, called directly.
Bytes openssl_kw(const Bytes &key, const uint8_t *iv, const Bytes &data) {
    const EVP_CIPHER *c = key.size() == 16   ? EVP_aes_128_wrap()
                          : key.size() == 24 ? EVP_aes_192_wrap()
                                             : EVP_aes_256_wrap();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(data.size() + 8);
    int n = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// One AES-128 block encryption.
Bytes aes_ecb_block(const Bytes &key, const Bytes &block) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(32);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

// RFC 5649's alternative initial value for a message length.
Bytes kwp_aiv(uint32_t mli) {
    return {0xA6,
            0x59,
            0x59,
            0xA6,
            static_cast<uint8_t>(mli >> 24),
            static_cast<uint8_t>(mli >> 16),
            static_cast<uint8_t>(mli >> 8),
            static_cast<uint8_t>(mli)};
}

Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
    return b;
}

struct Result {
    StatusCode rc;
    Bytes out;  // cut to the returned length
    uint32_t out_len;
};

// Calls the host wrap or unwrap with an input buffer of exactly the input's
// size, an output of the documented room, and prints captured.
Result host(bool wrap, const Bytes &in, const Bytes &key, uint32_t mech,
            const uint8_t *iv = nullptr, std::string *printed = nullptr) {
    // Exactly the input's bytes on the heap: a write past them is caught.
    std::unique_ptr<uint8_t[]> input(new uint8_t[in.empty() ? 1 : in.size()]);
    if (!in.empty()) std::memcpy(input.get(), in.data(), in.size());
    auto in_len = static_cast<uint32_t>(in.size());
    Bytes out(in.size() + 16, 0x5A);
    uint32_t out_len = 12345;
    testing::internal::CaptureStdout();
    StatusCode rc =
        wrap ? wrap_key_on_host(0, in_len, input.get(), static_cast<uint32_t>(key.size()),
                                key.data(), &out_len, out.data(), iv, mech)
             : unwrap_key_on_host(0, in_len, input.get(), static_cast<uint32_t>(key.size()),
                                  key.data(), &out_len, out.data(), iv, mech);
    std::string text = testing::internal::GetCapturedStdout();
    if (printed) *printed = text;
    EXPECT_EQ(Bytes(input.get(), input.get() + in.size()), in) << "the caller's input changed";
    if (out_len <= out.size()) out.resize(out_len);
    return {rc, out, out_len};
}

TEST(HostKeyWrap, Rfc3394VectorsOnTheKeyWrapCore) {
    struct Case {
        const char *name;
        Bytes kek, data, wrapped;
    } cases[] = {
        {"4.1", kKek128, hex("00112233445566778899AABBCCDDEEFF"),
         hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5")},
        {"4.2", kKek192, hex("00112233445566778899AABBCCDDEEFF"),
         hex("96778B25AE6CA435 F92B5B97C050AED2 468AB8A17AD84E5D")},
        {"4.3", kKek256, hex("00112233445566778899AABBCCDDEEFF"),
         hex("64E8C3F9CE0F5BA2 63E9777905818A2A 93C8191E7D6E8AE7")},
        {"4.4", kKek192, hex("00112233445566778899AABBCCDDEEFF0001020304050607"),
         hex("031D33264E15D332 68F24EC260743EDC E1C6C7DDEE725A93 6BA814915C6762D2")},
        {"4.5", kKek256, hex("00112233445566778899AABBCCDDEEFF0001020304050607"),
         hex("A8F9BC1612C68B3F F6E6F4FBE30E71E4 769C8B80A32CB895 8CD5D17D6B254DA1")},
        {"4.6", kKek256, hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F"),
         hex("28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B "
             "FB988B9B7A02DD21")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.data.size() + 8);
        uint32_t n = 0;
        ASSERT_EQ(hostcrypto::aes_kw(true, c.kek.data(), static_cast<uint32_t>(c.kek.size()),
                                     default_kw_iv, c.data.data(),
                                     static_cast<uint32_t>(c.data.size()), out.data(), &n),
                  0u);
        out.resize(n);
        EXPECT_EQ(out, c.wrapped);
        Bytes back(c.wrapped.size());
        ASSERT_EQ(hostcrypto::aes_kw(false, c.kek.data(), static_cast<uint32_t>(c.kek.size()),
                                     default_kw_iv, c.wrapped.data(),
                                     static_cast<uint32_t>(c.wrapped.size()), back.data(), &n),
                  0u);
        back.resize(n);
        EXPECT_EQ(back, c.data);
        // One bit off anywhere fails the integrity check.
        Bytes bad = c.wrapped;
        bad[bad.size() / 2] ^= 1;
        EXPECT_EQ(hostcrypto::aes_kw(false, c.kek.data(), static_cast<uint32_t>(c.kek.size()),
                                     default_kw_iv, bad.data(), static_cast<uint32_t>(bad.size()),
                                     back.data(), &n),
                  ZYM2_HOST_WRAP_FAILED);
        EXPECT_EQ(n, 0u);
    }
}

TEST(HostKeyWrap, Pkcs5MechanismIsOpenSslKeyWrapOfThePaddedData) {
    const uint8_t custom_iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Bytes *key : {&kKek128, &kKek192, &kKek256}) {
        for (size_t len : {8, 9, 15, 16, 17, 31, 100}) {
            for (const uint8_t *iv : {static_cast<const uint8_t *>(nullptr), custom_iv}) {
                SCOPED_TRACE(std::to_string(key->size()) + " / " + std::to_string(len));
                Bytes data = pattern(len);
                Bytes padded = data;
                uint8_t pad = static_cast<uint8_t>(8 - len % 8);
                padded.insert(padded.end(), pad, pad);
                Result r = host(true, data, *key, ZYM2_MECH_AES_KEY_WRAP_PKCS5, iv);
                ASSERT_EQ(r.rc, 0u);
                EXPECT_EQ(r.out, openssl_kw(*key, iv ? iv : default_kw_iv, padded));
                Result back = host(false, r.out, *key, ZYM2_MECH_AES_KEY_WRAP_PKCS5, iv);
                ASSERT_EQ(back.rc, 0u);
                EXPECT_EQ(back.out, data);
            }
        }
    }
}

TEST(HostKeyWrap, Rfc5649VectorsBothWays) {
    const Bytes kek = hex("5840df6e29b02af1 ab493b705bf16ea1 ae8338f4dcc176a8");
    struct Case {
        Bytes key, wrapped;
    } cases[] = {
        {hex("c37b7e6492584340 bed1220780894115 5068f738"),
         hex("138bdeaa9b8fa7fc 61f97742e72248ee 5ae6ae5360d1ae6a 5f54f373fa543b6a")},
        {hex("466f7250617369"), hex("afbeb0f07dfbf541 9200f2ccb50bb24f")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.size());
        Result w = host(true, c.key, kek, ZYM2_MECH_AES_KEY_WRAP_PAD);
        ASSERT_EQ(w.rc, 0u);
        EXPECT_EQ(w.out, c.wrapped);
        Result u = host(false, c.wrapped, kek, ZYM2_MECH_AES_KEY_WRAP_PAD);
        ASSERT_EQ(u.rc, 0u);
        EXPECT_EQ(u.out, c.key);
        // The given initial value's first 4 bytes are the ones used.
        Result same = host(false, c.wrapped, kek, ZYM2_MECH_AES_KEY_WRAP_PAD, default_kwp_iv);
        EXPECT_EQ(same.rc, 0u);
    }
}

TEST(HostKeyWrap, LengthEdges) {
    // 8 bytes with 4241: one AES block over the initial value and the data.
    Bytes eight = pattern(8);
    Result w8 = host(true, eight, kKek128, ZYM2_MECH_AES_KEY_WRAP_PAD);
    ASSERT_EQ(w8.rc, 0u);
    Bytes block = kwp_aiv(8);
    block.insert(block.end(), eight.begin(), eight.end());
    EXPECT_EQ(w8.out, aes_ecb_block(kKek128, block));
    EXPECT_EQ(host(false, w8.out, kKek128, ZYM2_MECH_AES_KEY_WRAP_PAD).out, eight);

    struct Case {
        const char *name;
        uint32_t mech;
        size_t in_len;
        StatusCode rc;
        uint32_t out_len;
    } cases[] = {
        {"9 bytes with padding to 16", ZYM2_MECH_AES_KEY_WRAP_PAD, 9, 0, 24},
        {"16 bytes get 8 pad bytes", ZYM2_MECH_AES_KEY_WRAP_PKCS5, 16, 0, 32},
        {"8188 pad to 8192", ZYM2_MECH_AES_KEY_WRAP_PKCS5, 8188, 0, 8200},
        {"8192 pad to 8200", ZYM2_MECH_AES_KEY_WRAP_PKCS5, 8192, ZYM2_ERR_INCORRECT_LENGTH, 0},
        {"7 bytes pad to one block", ZYM2_MECH_AES_KEY_WRAP_PKCS5, 7, ZYM2_HOST_WRAP_FAILED, 0},
        {"empty with padding", ZYM2_MECH_AES_KEY_WRAP_PAD, 0, 128, 0},
        {"plain RFC 3394 is not a host mechanism", ZYM2_MECH_AES_KEY_WRAP, 16,
         ZYM2_ERR_INVALID_INPUT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = pattern(c.in_len);
        Result w = host(true, data, kKek128, c.mech);
        EXPECT_EQ(w.rc, c.rc);
        EXPECT_EQ(w.out_len, c.out_len);
        if (c.rc != 0) continue;
        Result u = host(false, w.out, kKek128, c.mech);
        EXPECT_EQ(u.rc, 0u);
        EXPECT_EQ(u.out, data);
    }

    std::string printed;
    EXPECT_EQ(host(true, eight, pattern(15), ZYM2_MECH_AES_KEY_WRAP_PAD).rc, 129u);
    EXPECT_EQ(host(false, pattern(24), pattern(33), ZYM2_MECH_AES_KEY_WRAP_PKCS5).rc, 129u);
    host(true, eight, kKek128, 4229, nullptr, &printed);
    EXPECT_EQ(printed, "Error : Invalid mechansim 4229\n");
    host(false, pattern(16), kKek128, 4229, nullptr, &printed);
    EXPECT_EQ(printed, "Error: Invalid mechansim 4229\n");
    host(true, pattern(3), kKek128, ZYM2_MECH_AES_KEY_WRAP_PKCS5, nullptr, &printed);
    EXPECT_EQ(printed, "AES_wrap_key failed");
}

TEST(HostKeyWrap, PadMechanismLengthIndicatorAndPadBytes) {
    struct Case {
        const char *name;
        size_t padded;  // 8: one ECB block; 16: the RFC 3394 form
        uint32_t mli;
        size_t nonzero_at;  // index of a non-zero pad byte, or 99
        bool ok;
    } cases[] = {
        {"16-byte blob, indicator 0", 8, 0, 99, false},
        {"16-byte blob, indicator 1", 8, 1, 99, true},
        {"16-byte blob, indicator 8", 8, 8, 99, true},
        {"16-byte blob, indicator 9", 8, 9, 99, false},
        {"24-byte blob, indicator 8 (lower bound)", 16, 8, 99, false},
        {"24-byte blob, indicator 9", 16, 9, 99, true},
        {"24-byte blob, indicator 12", 16, 12, 99, true},
        {"24-byte blob, indicator 16", 16, 16, 99, true},
        {"24-byte blob, indicator 17", 16, 17, 99, false},
        {"24-byte blob, first pad byte set", 16, 9, 9, false},
        {"24-byte blob, last pad byte set", 16, 9, 15, false},
        {"16-byte blob, pad byte set", 8, 5, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain = pattern(c.padded, 0x11);
        for (size_t i = c.mli; i < c.padded; ++i) plain[i] = i == c.nonzero_at ? 0x80 : 0;
        Bytes blob;
        if (c.padded == 8) {
            Bytes block = kwp_aiv(c.mli);
            block.insert(block.end(), plain.begin(), plain.end());
            blob = aes_ecb_block(kKek128, block);
        } else {
            blob = openssl_kw(kKek128, kwp_aiv(c.mli).data(), plain);
        }
        Result r = host(false, blob, kKek128, ZYM2_MECH_AES_KEY_WRAP_PAD);
        if (c.ok) {
            EXPECT_EQ(r.rc, 0u);
            EXPECT_EQ(r.out, Bytes(plain.begin(), plain.begin() + c.mli));
        } else {
            EXPECT_EQ(r.rc, 128u);
            EXPECT_EQ(r.out_len, 0u);
        }
    }
    // Lengths that cannot be an RFC 5649 blob.
    for (size_t len : {0, 8, 17, 23}) {
        SCOPED_TRACE(len);
        Result r = host(false, pattern(len), kKek128, ZYM2_MECH_AES_KEY_WRAP_PAD);
        EXPECT_EQ(r.rc, 128u);
        EXPECT_EQ(r.out_len, 0u);
    }
}

TEST(HostKeyWrap, WrongKeyWipesTheOutput) {
    for (size_t len : {5, 20, 64}) {
        SCOPED_TRACE(len);
        Bytes data = pattern(len);
        Result w = host(true, data, kKek256, ZYM2_MECH_AES_KEY_WRAP_PAD);
        ASSERT_EQ(w.rc, 0u);
        Bytes wrong = kKek256;
        wrong[0] ^= 1;
        Bytes out(w.out.size(), 0x5A);
        uint32_t out_len = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(unwrap_key_on_host(0, static_cast<uint32_t>(w.out.size()), w.out.data(), 32,
                                     wrong.data(), &out_len, out.data(), nullptr,
                                     ZYM2_MECH_AES_KEY_WRAP_PAD),
                  128u);
        EXPECT_EQ(out_len, 0u);
        EXPECT_EQ(out, Bytes(out.size(), 0)) << "unwrapped bytes left behind";
        // The same for a wrong initial value.
        const uint8_t other_iv[4] = {0xA6, 0x59, 0x59, 0xA7};
        out.assign(out.size(), 0x5A);
        EXPECT_EQ(unwrap_key_on_host(0, static_cast<uint32_t>(w.out.size()), w.out.data(), 32,
                                     kKek256.data(), &out_len, out.data(), other_iv,
                                     ZYM2_MECH_AES_KEY_WRAP_PAD),
                  128u);
        EXPECT_EQ(out, Bytes(out.size(), 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "AES key unwrap with padding failed\nAES key unwrap with padding failed\n");
    }
}

TEST(HostKeyWrap, RoundTripsOfOneTo64Bytes) {
    const uint8_t iv[8] = {0xC0, 0xFF, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05};
    for (size_t len = 1; len <= 64; ++len) {
        SCOPED_TRACE(len);
        Bytes data = pattern(len, static_cast<uint8_t>(len));
        for (const uint8_t *v : {static_cast<const uint8_t *>(nullptr), iv}) {
            Result w = host(true, data, kKek192, ZYM2_MECH_AES_KEY_WRAP_PAD, v);
            ASSERT_EQ(w.rc, 0u);
            EXPECT_EQ(w.out_len, (len + 7) / 8 * 8 + 8);
            EXPECT_EQ(host(false, w.out, kKek192, ZYM2_MECH_AES_KEY_WRAP_PAD, v).out, data);

            // Under 8 bytes the padded data is one block, which RFC 3394
            // does not wrap.
            Result p = host(true, data, kKek192, ZYM2_MECH_AES_KEY_WRAP_PKCS5, v);
            if (len < 8) {
                EXPECT_EQ(p.rc, ZYM2_HOST_WRAP_FAILED);
                continue;
            }
            ASSERT_EQ(p.rc, 0u);
            EXPECT_EQ(p.out_len, len + (8 - len % 8) + 8);
            EXPECT_EQ(host(false, p.out, kKek192, ZYM2_MECH_AES_KEY_WRAP_PKCS5, v).out, data);
        }
    }
}

TEST(HostKeyWrap, Pkcs5UnwrapRefusesABadPad) {
    // Plaintexts wrapped with OpenSSL directly, as a foreign wrapper would.
    struct Case {
        const char *name;
        Bytes tail;  // last bytes of a 16-byte plaintext
        bool ok;
        uint32_t out_len;
    } cases[] = {
        {"pad 1", {0x01}, true, 15},
        {"pad 8", {8, 8, 8, 8, 8, 8, 8, 8}, true, 8},
        {"pad 3", {3, 3, 3}, true, 13},
        {"pad count 0", {0x00}, false, 0},
        {"pad count 9", {9, 9, 9, 9, 9, 9, 9, 9, 9}, false, 0},
        {"pad count 16", Bytes(16, 16), false, 0},
        {"pad count 0xFF", {0xFF}, false, 0},
        {"pad bytes differ", {2, 3, 3}, false, 0},
        {"first pad byte differs", {7, 8, 8, 8, 8, 8, 8, 8}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain = pattern(16, 0x40);
        std::memcpy(plain.data() + 16 - c.tail.size(), c.tail.data(), c.tail.size());
        Bytes blob = openssl_kw(kKek128, default_kw_iv, plain);
        Bytes out(blob.size(), 0x5A);
        uint32_t out_len = 99;
        testing::internal::CaptureStdout();
        StatusCode rc = unwrap_key_on_host(0, static_cast<uint32_t>(blob.size()), blob.data(), 16,
                                           kKek128.data(), &out_len, out.data(), nullptr,
                                           ZYM2_MECH_AES_KEY_WRAP_PKCS5);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.empty(), c.ok) << printed;
        EXPECT_EQ(rc, c.ok ? 0u : ZYM2_HOST_WRAP_FAILED);
        EXPECT_EQ(out_len, c.out_len);
        if (c.ok)
            EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len),
                      Bytes(plain.begin(), plain.begin() + out_len));
        else
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0)) << "plaintext left";
    }
}

TEST(HostKeyWrap, UnpadHelper) {
    // Lengths the unwrap never produces, for callers that unpad other data.
    struct Case {
        Bytes data;
        StatusCode rc;
        uint32_t len;
    } cases[] = {
        {{}, ZYM2_HOST_WRAP_FAILED, 0},           {{1}, 0, 0},
        {{2}, ZYM2_HOST_WRAP_FAILED, 0},          {{0x41, 2, 2}, 0, 1},
        {{5, 5, 5, 5}, ZYM2_HOST_WRAP_FAILED, 0},
    };
    for (const Case &c : cases) {
        Bytes d = c.data;
        d.reserve(1);
        uint32_t len = static_cast<uint32_t>(d.size());
        testing::internal::CaptureStdout();
        EXPECT_EQ(hostcrypto::kw_unpad(d.data(), &len), c.rc);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(len, c.len);
    }
}

}  // namespace
