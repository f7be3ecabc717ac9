// Each test type's four functions once through the SDK, the real daemon
// and one simulated node, with known keys: symmetric keys imported, the
// built-in RSA keys set up as the tool sets them up, EC keys generated and
// their public halves exported. The host's OpenSSL decrypts, verifies or
// recomputes every output.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "crypto_host.h"
#include "daemon_road.h"
#include "host_checks.h"
#include "output_capture.h"
#include "perf_settings.h"
#include "perf_util.h"
#include "road_record.h"
#include "rsa_test_keys.h"
#include "run_setup.h"
#include "test_states.h"
#include "zym3.h"

using namespace perftool;
using namespace perftest;
using cryptotest::hex;
using cryptotest::host_cipher;
using cryptotest::import_known_key;

namespace {

// The same constants go to import_known_key and to the host's OpenSSL calls, so device and host
// work on one key. The value's length picks the AES size: 16 bytes here, 32 bytes for the next
// one.
const Bytes kAes128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kAes256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// 24 bytes, three different 8-byte DES keys, so a swap of two of them would change the result.
const Bytes kDes3 = hex("0123456789abcdeffedcba987654321089abcdef01234567");
// 39 bytes, more than the 16 that OpenSSL takes for RC4 by default: the two keystreams agree only
// when both sides use the whole value.
const Bytes kRc4 =
    hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627");
const Bytes kGeneric = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Tests hand session and key handles to the tool through settings() and run_shared(), then drive
// one operation with OneWorker: init, run, and a host check on the output and the worker's state.
// The handles must be in place before init, so sym_key or set_up comes first where a type needs a
// key.
class PerftoolRoad : public roadtest::DaemonRoad {
  protected:
    void SetUp() override {
        DaemonRoad::SetUp();
        // The session s_ comes from the base fixture, so its SetUp has to run before this.
        settings().main_session_handle = s_;
        // Host checks read these bytes back through msg(), so nothing may rewrite Msg between an
        // operation and its check.
        getrandom(settings().Msg, kMsgLen);
        RunShared &r = run_shared();
        // The shared run data outlives a test; zeroing the handles keeps a test from using keys
        // the previous one deleted.
        r.Public = r.Private = r.SymKey = 0;
    }
    void TearDown() override {
        // Deleting needs the session, so this comes before the base class's TearDown.
        for (uint64_t k : keys_) Zym2DeleteKey(s_, k);
        keys_.clear();
        DaemonRoad::TearDown();
    }
    // A known secret key for the run.
    void sym_key(uint32_t type, const Bytes &value) {
        // A second call replaces the handle in use, while keys_ keeps both for deletion; the 3DES
        // and RC4 test relies on this.
        run_shared().SymKey = import_known_key(s_, type, value);
        keys_.push_back(run_shared().SymKey);
    }
    // The tool's own set-up of `type` (keys and prepared inputs); its
    // clean-up runs when the test ends.
    void set_up(uint32_t type, RunParams &p) {
        // The tool's messages are held back and shown with the failure. ASSERT_TRUE needs a void
        // function and leaves just this helper, so the calling test goes on after a failed set-up.
        OutputCapture quiet;
        ASSERT_TRUE(set_up_keys(type, &p)) << quiet.text();
        // Registered so that a test leaving early through an ASSERT still has its keys deleted.
        // Tests that reach clean_up_run empty keys_ afterwards, so TearDown does not pass the same
        // handles to Zym2DeleteKey.
        keys_.push_back(run_shared().Public);
        keys_.push_back(run_shared().Private);
    }
    // A copy of the first n message bytes; n must not exceed kMsgLen.
    Bytes msg(size_t n) const { return Bytes(settings().Msg, settings().Msg + n); }
    // One operation of RSA `type` with the built-in 2048-bit keys set up
    // as the tool sets them up: its output (empty after a failure).
    Bytes rsa_once(uint32_t type) {
        RunParams p;
        p.modulus_size = 2048;
        p.static_key = 1;
        set_up(type, p);
        Bytes out;
        {
            // The inner scope ends the worker before clean_up_run is called for its type; the
            // output is copied out while the worker still exists.
            OneWorker w(type, p);
            // ADD_FAILURE and not ASSERT, which cannot be used in a function returning a value;
            // this way the clean-up below is reached after a failure too.
            if (!w.init())
                ADD_FAILURE() << "init of " << type;
            else if (StatusCode rc = w.run())
                ADD_FAILURE() << type << " answered " << rc;
            else
                out = w.output(0);
        }
        clean_up_run(type);
        keys_.clear();
        return out;
    }
    // Handles TearDown still has to delete.
    std::vector<uint64_t> keys_;
};

RunParams params(uint32_t packet = 128) {
    RunParams p;
    p.packet_size = packet;
    return p;
}

// ---- symmetric

TEST_F(PerftoolRoad, AesCbcAndEcb) {
    // Key type 31 is used for both AES lengths; the value's size tells them apart.
    sym_key(31, kAes256);
    for (uint32_t mode : {0u, 2u})
        for (uint32_t nb : {0u, 1u}) {
            // 100 is no multiple of the 16-byte block, so the operation covers 112 bytes (7 x 16).
            // The input is therefore read back at 112, and the output, whose buffer is longer, is
            // cut to 112.
            RunParams p = params(100);
            p.cipher_mode = mode;
            OneWorker w(0, p, nb);
            ASSERT_TRUE(w.init());
            ASSERT_EQ(w.run(), 0u) << "mode " << mode << " nb " << nb;
            // Input and IV are read from the worker's state after the run, so the check holds only
            // while the operation leaves both as they were.
            const SymState &s = w.state<SymState>();
            Bytes in = bytes(s.input, 112);
            // ECB takes no IV, so the host gets an empty one.
            Bytes iv = mode == 0 ? bytes(s.iv, 16) : Bytes{};
            EXPECT_EQ(
                first(w.output(0), 112),
                host_cipher(mode == 0 ? "AES-256-CBC" : "AES-256-ECB", true, kAes256, iv, in));
        }
}

TEST_F(PerftoolRoad, AesGcmWithItsAad) {
    sym_key(31, kAes128);
    OneWorker w(1, params(64));
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    const SymState &s = w.state<SymState>();
    // The output holds the 64 ciphertext bytes followed by the 16-byte tag, bytes 64 to 79.
    Bytes out = w.output(0);
    Bytes aad(kAesGcmAad, kAesGcmAad + 24);
    EXPECT_EQ(host_aead_open(false, kAes128, bytes(s.iv, 12), aad, first(out, 64),
                             Bytes(out.begin() + 64, out.begin() + 80)),
              bytes(s.input, 64));
}

TEST_F(PerftoolRoad, AesCcmBlockingWithAadNonBlockingWithout) {
    sym_key(31, kAes256);
    for (uint32_t nb : {0u, 1u}) {
        RunParams p = params(40);
        // With a 12-byte nonce, CCM's 16-byte counter block is 1 flags byte, 12 nonce bytes and 3
        // counter bytes. That is why the check reads the nonce from offset 1.
        p.nonce_length = 12;
        p.aad_length = nb ? 0 : 20;
        p.tag_length = 16;
        OneWorker w(2, p, nb);
        ASSERT_TRUE(w.init());
        // Taken before the run, but it refers to the worker's own state, so the nonce and tag read
        // below are those left by the run. Unlike GCM, the tag is in a buffer of its own.
        SymState &s = w.state<SymState>();
        ASSERT_EQ(w.run(), 0u) << "nb " << nb;
        // The HSM chose the nonce: its counter block (flags, nonce,
        // counter) came back in the nonce buffer.
        Bytes nonce = bytes(s.nonce + 1, 12);
        Bytes aad = nb ? Bytes{} : bytes(s.aad, 20);
        EXPECT_EQ(
            host_aead_open(true, kAes256, nonce, aad, first(w.output(0), 40), bytes(s.tag, 16)),
            bytes(s.input, 40))
            << "nb " << nb;
    }
}

TEST_F(PerftoolRoad, Des3CbcAndRc4) {
    sym_key(21, kDes3);
    {
        // 9 bytes are rounded up to two 8-byte blocks. The output is exactly 16 bytes long, so it
        // is compared whole. The worker's scope ends before the RC4 key replaces the shared
        // handle.
        OneWorker w(3, params(9));
        ASSERT_TRUE(w.init());
        ASSERT_EQ(w.run(), 0u);
        const SymState &s = w.state<SymState>();
        EXPECT_EQ(w.output(0),
                  host_cipher("DES-EDE3-CBC", true, kDes3, bytes(s.iv, 8), bytes(s.input, 16)));
    }
    sym_key(18, kRc4);
    OneWorker w(4, params());
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    const SymState &s = w.state<SymState>();
    EXPECT_EQ(w.output(0), host_cipher("RC4", true, kRc4, {}, bytes(s.input, 128)));
}

TEST_F(PerftoolRoad, RandomFillsItsOutput) {
    OneWorker w(5, params());
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    // Random bytes have no expected value, so the check is that they are not all zero. The 1024
    // must equal the type's output length: vectors of different lengths are unequal anyway, and
    // the check could no longer fail.
    EXPECT_NE(w.output(0), Bytes(1024, 0));
}

TEST_F(PerftoolRoad, HmacAndCmacSignAndVerify) {
    sym_key(16, kGeneric);
    // Operation 0 signs and 1 verifies. A verification has no output to compare, so its status of
    // 0 is the whole check.
    for (uint32_t op : {0u, 1u}) {
        RunParams p = params(100);
        p.hash_type = 5;
        p.mac_operation = op;
        OneWorker w(30, p);
        ASSERT_TRUE(w.init());
        // The expected MAC is taken over 100 zero bytes, the packet length. The output buffer is
        // longer than the MAC, so the first 64 bytes, SHA-512's size, are compared.
        ASSERT_EQ(w.run(), 0u) << "HMAC op " << op;
        if (op == 0)
            EXPECT_EQ(first(w.output(0), 64), host_mac(false, "SHA512", kGeneric, Bytes(100, 0)));
    }
    // Replaces the generic HMAC key: CMAC needs an AES key, and its MAC is one 16-byte block.
    sym_key(31, kAes128);
    for (uint32_t op : {0u, 1u}) {
        RunParams p = params(100);
        p.mac_operation = op;
        OneWorker w(31, p);
        ASSERT_TRUE(w.init());
        ASSERT_EQ(w.run(), 0u) << "CMAC op " << op;
        if (op == 0)
            EXPECT_EQ(first(w.output(0), 16), host_mac(true, nullptr, kAes128, Bytes(100, 0)));
    }
}

TEST_F(PerftoolRoad, DigestOfAbcde) {
    struct Row {
        uint32_t hash_type, length;
        const char *name;
    } rows[] = {{5, 64, "SHA512"}, {2, 20, "SHA1"}, {8, 32, "SHA3-256"}};
    for (const Row &r : rows) {
        RunParams p;
        // The output is exactly hash_length long and is compared whole below, so each row's length
        // must be the true digest size, such as 20 for SHA-1.
        p.hash_type = r.hash_type;
        p.hash_length = r.length;
        OneWorker w(29, p);
        ASSERT_TRUE(w.init());
        ASSERT_EQ(w.run(), 0u) << r.name;
        EXPECT_EQ(w.output(0), host_digest(r.name, {'a', 'b', 'c', 'd', 'e'})) << r.name;
    }
}

TEST_F(PerftoolRoad, ModExpRecomputed) {
    // Set before init, which sizes the operands and the output from it.
    run_shared().modexp_len = 64;
    OneWorker w(28, params());
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    const GeneralState &s = w.state<GeneralState>();
    BN_CTX *ctx = BN_CTX_new();
    // The state holds base, exponent and modulus one after the other, 64 bytes each, at offsets 0,
    // 64 and 128.
    BIGNUM *b = BN_bin2bn(s.data, 64, nullptr), *e = BN_bin2bn(s.data + 64, 64, nullptr),
           *m = BN_bin2bn(s.data + 128, 64, nullptr), *r = BN_new();
    ASSERT_TRUE(BN_mod_exp(r, b, e, m, ctx));
    Bytes want(64);
    // Padded on the left to 64 bytes: a result with leading zero bytes would otherwise come out
    // shorter than the device's fixed-length output.
    BN_bn2binpad(r, want.data(), 64);
    EXPECT_EQ(w.output(0), want);
    for (BIGNUM *n : {b, e, m, r}) BN_free(n);
    BN_CTX_free(ctx);
    // The shared run data outlives this test, so the length other users of type 28 count on is put
    // back.
    run_shared().modexp_len = 512;
}

TEST_F(PerftoolRoad, DrbgModes) {
    for (int32_t mode : {1, 2, 3}) {
        RunParams p;
        p.run_word = mode;
        OneWorker w(41, p);
        ASSERT_TRUE(w.init()) << "mode " << mode;
        EXPECT_EQ(w.run(), 0u) << "mode " << mode;
        // Only mode 3's output is looked at; as with the random type, the size must match the
        // output length for the check to mean anything.
        if (mode == 3) EXPECT_NE(w.output(0), Bytes(16000, 0));
    }
}

// ---- RSA with the built-in keys

const RsaTestKey &key2048() {
    return kRsaTestKeys[1];
}

TEST_F(PerftoolRoad, RsaV15PrivateEncryptionAndPublicDecryption) {
    PKeyPtr host{private_key_from_der(key2048().der, key2048().der_len)};
    ASSERT_NE(host.k, nullptr);
    const Bytes mtext(kMtext, kMtext + 8);
    // Types 10 and 12 transform with the private key, and the host recovers the text with the
    // public one. Types 7 and 9 go the other way on the device, so their output starts with the 8
    // text bytes themselves.
    for (uint32_t type : {10u, 12u, 7u, 9u}) {
        Bytes out = rsa_once(type);
        if (type == 10 || type == 12)
            EXPECT_EQ(host_rsa(host.k, 1, RSA_PKCS1_PADDING, nullptr, first(out, 256)), mtext)
                << type;
        else
            EXPECT_EQ(first(out, 8), mtext) << type;
    }
}

TEST_F(PerftoolRoad, RsaPssSignAndVerify) {
    PKeyPtr host{private_key_from_der(key2048().der, key2048().der_len)};
    // A 2048-bit signature has 256 bytes; the output buffer is longer. PSS uses a random salt, so
    // the host verifies instead of comparing signatures.
    EXPECT_TRUE(host_pss_verify(host.k, EVP_sha512(), msg(64), first(rsa_once(17), 256)));
    rsa_once(18);  // the verification's status was 0
    // The signature the device was given to verify is also valid to the host, so the status of 0
    // was given for a real signature.
    EXPECT_TRUE(host_pss_verify(host.k, EVP_sha512(), msg(64), bytes(run_shared().signature, 256)));
}

TEST_F(PerftoolRoad, RsaV15AndOaepEncryptionAndDecryption) {
    PKeyPtr host{private_key_from_der(key2048().der, key2048().der_len)};
    // Both paddings are randomized, so two ciphertexts of one message differ; the host decrypts
    // and compares the message.
    EXPECT_EQ(host_rsa(host.k, 0, RSA_PKCS1_PADDING, nullptr, first(rsa_once(20), 256)), msg(64));
    EXPECT_EQ(host_rsa(host.k, 0, RSA_PKCS1_OAEP_PADDING, EVP_sha512(), first(rsa_once(26), 256)),
              msg(64));
    // Decryptions of the block the set-up prepared.
    for (uint32_t type : {19u, 21u, 27u}) EXPECT_EQ(first(rsa_once(type), 64), msg(64)) << type;
}

// ---- EC

Bytes exported_point(uint32_t session, uint64_t key) {
    uint8_t buf[200];
    // Goes in as the buffer's capacity and comes back as the length written. The longest point
    // here is P-521's uncompressed one, 1 + 2 x 66 = 133 bytes.
    uint32_t len = sizeof buf;
    EXPECT_EQ(Zym3ExportPublicKey(session, key, buf, &len, nullptr), 0u);
    return Bytes(buf, buf + len);
}

// One curve under the tool's id and OpenSSL's. coord is the bytes a coordinate really has, field
// the output length the tool reports, which is coord rounded up to a multiple of 8: 66 becomes 72
// for P-521, 32 stays 32.
struct CurveRow {
    uint32_t curve;
    int nid;
    uint32_t coord, field;
};
const CurveRow kCurves[] = {
    {2, NID_X9_62_prime256v1, 32, 32}, {4, NID_secp521r1, 66, 72}, {34, NID_secp256k1, 32, 32}};

TEST_F(PerftoolRoad, EcdsaSignAndVerify) {
    for (const CurveRow &c : kCurves)
        for (uint32_t type : {24u, 25u}) {
            RunParams p;
            p.curve = c.curve;
            set_up(type, p);
            // The host builds its key from the exported public half alone, so it checks the
            // device's key pair as well as the signature.
            PKeyPtr pub{host_ec_public(c.nid, exported_point(s_, run_shared().Public))};
            ASSERT_NE(pub.k, nullptr);
            OneWorker w(type, p);
            ASSERT_TRUE(w.init());
            ASSERT_EQ(w.run(), 0u) << type << " curve " << c.curve;
            // Type 24 returns r and s as two outputs, each cut to the coordinate length since the
            // buffers are longer. Type 25 has no outputs; the pair it verified was left in
            // run_shared() by the set-up.
            const Bytes r =
                type == 24 ? first(w.output(0), c.coord) : bytes(run_shared().ecdsa_r, c.coord);
            const Bytes s =
                type == 24 ? first(w.output(1), c.coord) : bytes(run_shared().ecdsa_s, c.coord);
            EXPECT_TRUE(host_ecdsa_verify(pub.k, msg(64), r, s)) << type << " curve " << c.curve;
            clean_up_run(type);
            keys_.clear();
        }
}

TEST_F(PerftoolRoad, EdDsaSignAndVerify) {
    for (uint32_t type : {24u, 25u}) {
        RunParams p;
        p.curve = 258;
        set_up(type, p);
        const Bytes raw = exported_point(s_, run_shared().Public);
        // An Ed25519 public key is 32 raw bytes and not an x, y point, so the EC helper used for
        // ECDSA does not apply.
        PKeyPtr pub{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size())};
        ASSERT_NE(pub.k, nullptr);
        OneWorker w(type, p);
        ASSERT_TRUE(w.init());
        ASSERT_EQ(w.run(), 0u) << type;
        const Bytes sig =
            type == 24 ? first(w.output(0), 64) : bytes(run_shared().eddsa_signature, 64);
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        const Bytes m = msg(64);
        // The digest stays null because Ed25519 hashes internally. For the same reason the message
        // goes whole into the one-shot EVP_DigestVerify; OpenSSL offers no update calls for it.
        EXPECT_EQ(EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, pub.k), 1);
        EXPECT_EQ(EVP_DigestVerify(c, sig.data(), sig.size(), m.data(), m.size()), 1) << type;
        EVP_MD_CTX_free(c);
        clean_up_run(type);
        keys_.clear();
    }
}

// X25519: the generator's u times the private key is the public key.
TEST_F(PerftoolRoad, X25519PointMultiplication) {
    RunParams p;
    p.curve = 130;
    set_up(38, p);
    const Bytes u = exported_point(s_, run_shared().Public);
    OneWorker w(38, p);
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    // X25519 works on the u coordinate alone, so just the first of the type's two outputs is
    // compared.
    EXPECT_EQ(first(w.output(0), 32), u);
    clean_up_run(38);
    keys_.clear();
}

// The expected points: type 38 multiplies the generator G by the private key, giving the public
// key Q; type 39 adds G + Q; type 40 doubles G.
TEST_F(PerftoolRoad, EcPointsRecomputed) {
    for (const CurveRow &c : kCurves) {
        RunParams p;
        p.curve = c.curve;
        // Made before the type loop because q, whose length later calls reuse, comes from this
        // first key.
        set_up(38, p);
        const Bytes q = exported_point(s_, run_shared().Public);  // 04 || x || y
        EC_GROUP *g = EC_GROUP_new_by_curve_name(c.nid);
        EC_POINT *Q = EC_POINT_new(g), *R = EC_POINT_new(g);
        ASSERT_TRUE(EC_POINT_oct2point(g, Q, q.data(), q.size(), nullptr));
        auto coordinates = [&](const EC_POINT *pt) {
            BIGNUM *x = BN_new(), *y = BN_new();
            EC_POINT_get_affine_coordinates(g, pt, x, y, nullptr);
            // Each coordinate is padded on the left to coord bytes, so x and y sit at fixed places
            // even when one starts with zeros.
            Bytes xy(2 * c.coord);
            BN_bn2binpad(x, xy.data(), static_cast<int>(c.coord));
            BN_bn2binpad(y, xy.data() + c.coord, static_cast<int>(c.coord));
            BN_free(x);
            BN_free(y);
            return xy;
        };
        // Joins the two outputs in the layout of coordinates(). Cutting each to coord drops the
        // filler at its end, such as 6 of 72 bytes on P-521.
        auto got = [&](OneWorker &w) {
            Bytes xy = first(w.output(0), c.coord);
            Bytes y = first(w.output(1), c.coord);
            xy.insert(xy.end(), y.begin(), y.end());
            return xy;
        };
        for (uint32_t type : {38u, 39u, 40u}) {
            // Types 39 and 40 get a new key pair, so the previous pair is cleaned up first and Q
            // is read again. The point's length depends on the curve alone, so q.size() still
            // fits.
            if (type != 38) {
                clean_up_run(38);
                keys_.clear();
                set_up(type, p);
                ASSERT_TRUE(EC_POINT_oct2point(g, Q, exported_point(s_, run_shared().Public).data(),
                                               q.size(), nullptr));
            }
            OneWorker w(type, p);
            ASSERT_TRUE(w.init());
            ASSERT_EQ(w.run(), 0u) << type << " curve " << c.curve;
            EXPECT_EQ(w.record().output_lengths[0], c.field);
            // Owned by the group, so it is not freed with Q and R.
            const EC_POINT *G = EC_GROUP_get0_generator(g);
            if (type == 38) EXPECT_EQ(got(w), coordinates(Q)) << "curve " << c.curve;
            if (type == 39) {
                EC_POINT_add(g, R, G, Q, nullptr);
                EXPECT_EQ(got(w), coordinates(R)) << "curve " << c.curve;
            }
            if (type == 40) {
                EC_POINT_dbl(g, R, G, nullptr);
                EXPECT_EQ(got(w), coordinates(R)) << "curve " << c.curve;
            }
        }
        // Cleans up after the last type of the inner loop; the earlier pairs went at the start of
        // the next type.
        clean_up_run(40);
        keys_.clear();
        EC_POINT_free(Q);
        EC_POINT_free(R);
        EC_GROUP_free(g);
    }
}

}  // namespace
