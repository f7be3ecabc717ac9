// Handle-reference key files through the daemon on three simulated nodes:
// getKestrixPrivKey of imported RSA, EC and Ed25519 keys, re-read by the
// host's OpenSSL; IsValidKeyHandlefile before and after the key is gone;
// importPrivateKey of such a file creates nothing; a wrong handle leaves an
// existing file alone.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "transfer_rig.h"
#include "wrap_host.h"

namespace keytest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string pkcs8_pem(EVP_PKEY *k) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

KeyPtr read_pem(const Bytes &text) {
    BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    KeyPtr k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), &EVP_PKEY_free);
    BIO_free(b);
    return k;
}

Bytes bn_bytes(EVP_PKEY *k, const char *name, size_t pad = 0) {
    BIGNUM *bn = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &bn)) return {};
    Bytes b(pad ? pad : static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2binpad(bn, b.data(), static_cast<int>(b.size()));
    BN_free(bn);
    return b;
}

// The marker string: EA FC FC EE repeated, the handle little-endian at `at`.
Bytes marker(size_t len, uint64_t handle, size_t at) {
    Bytes m(len);
    for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(0xEEFCFCEAu >> (8 * (i % 4)));
    for (size_t i = 0; i < 8; ++i) m[at + i] = static_cast<uint8_t>(handle >> (8 * i));
    return m;
}

class HandleRefFiles : public TransferSuite {
  protected:
    // Imports host keys and gives their handles.
    std::vector<uint64_t> import_keys(const std::vector<EVP_PKEY *> &keys) {
        std::string script;
        for (size_t i = 0; i < keys.size(); ++i) {
            const std::string pem = pkcs8_pem(keys[i]), name = "k" + std::to_string(i) + ".pem";
            put(name, Bytes(pem.begin(), pem.end()));
            script += "importPrivateKey -l k -f " + dir_.file(name) + " -w 4\n";
        }
        std::string screen = run_logged_in(script);
        std::vector<uint64_t> h = handles_after(screen, "Private Key Imported.  Key Handle: ");
        EXPECT_EQ(h.size(), keys.size()) << screen;
        return h;
    }
    void forget_key(uint64_t handle) {
        for (uint32_t n = 0; n < 3; ++n)
            sim().node(n).edit_state([&](hsmsim::HsmState &s) {
                for (hsmsim::Partition *p : s.all_partitions())
                    if (hsmsim::KeyObject *k = s.find_object(p->name, handle))
                        s.delete_object(p->name, k->number);
            });
    }
};

TEST_F(HandleRefFiles, PrivateValuesCarryTheHandle) {
    KeyPtr rsa(wraphost::keygen("RSA", nullptr, nullptr, 2048), &EVP_PKEY_free);
    KeyPtr p256(wraphost::keygen("EC", nullptr, "P-256", 0), &EVP_PKEY_free);
    KeyPtr p521(wraphost::keygen("EC", nullptr, "P-521", 0), &EVP_PKEY_free);
    KeyPtr ed(wraphost::keygen("ED25519", nullptr, nullptr, 0), &EVP_PKEY_free);
    std::vector<uint64_t> h = import_keys({rsa.get(), p256.get(), p521.get(), ed.get()});
    ASSERT_EQ(h.size(), 4u);
    std::string script;
    for (size_t i = 0; i < h.size(); ++i)
        script += "getKestrixPrivKey -k " + std::to_string(h[i]) + " -out " +
                  dir_.file("ref" + std::to_string(i)) + "\n";
    // The same RSA key named in hexadecimal, by the other command word.
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(h[0]));
    script += "getPrivKeyfile -k " + std::string(hex) + " -out " + dir_.file("ref-hex") + "\n";
    std::string screen = run_logged_in(script);
    EXPECT_NE(screen.find("\n\nPrivate Key Handle is written to " + dir_.file("ref0") +
                          " in fake PEM format\n\n\tgetKestrixPrivKey returned: 0x00 : "),
              std::string::npos)
        << screen;
    EXPECT_EQ(get("ref-hex"), get("ref0"));

    const Bytes rsa_text = get("ref0");
    EXPECT_EQ(std::string(rsa_text.begin(), rsa_text.begin() + 31),
              "-----BEGIN RSA PRIVATE KEY-----");
    KeyPtr r = read_pem(rsa_text);
    ASSERT_TRUE(r) << screen;
    EXPECT_EQ(bn_bytes(r.get(), OSSL_PKEY_PARAM_RSA_N), bn_bytes(rsa.get(), OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(bn_bytes(r.get(), OSSL_PKEY_PARAM_RSA_E), bn_bytes(rsa.get(), OSSL_PKEY_PARAM_RSA_E));
    EXPECT_EQ(bn_bytes(r.get(), OSSL_PKEY_PARAM_RSA_D, 256), marker(256, h[0], 8));
    EXPECT_EQ(bn_bytes(r.get(), OSSL_PKEY_PARAM_RSA_FACTOR1), Bytes{});

    const struct {
        size_t file;
        EVP_PKEY *real;
        size_t field, pattern;
    } curves[] = {{1, p256.get(), 32, 32}, {2, p521.get(), 66, 72}};
    for (const auto &c : curves) {
        const Bytes text = get("ref" + std::to_string(c.file));
        EXPECT_EQ(std::string(text.begin(), text.begin() + 30), "-----BEGIN EC PRIVATE KEY-----");
        KeyPtr k = read_pem(text);
        ASSERT_TRUE(k) << c.file;
        EXPECT_EQ(wraphost::ec_point(k.get()), wraphost::ec_point(c.real));
        Bytes want = marker(c.pattern, h[c.file], 4);
        want.resize(c.field);
        EXPECT_EQ(bn_bytes(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, c.field), want) << c.file;
    }
    KeyPtr e = read_pem(get("ref3"));
    ASSERT_TRUE(e);
    Bytes raw(32);
    size_t len = raw.size();
    EVP_PKEY_get_raw_private_key(e.get(), raw.data(), &len);
    EXPECT_EQ(raw, marker(32, h[3], 4));
}

TEST_F(HandleRefFiles, CheckerImporterAndAWrongHandle) {
    KeyPtr rsa(wraphost::keygen("RSA", nullptr, nullptr, 2048), &EVP_PKEY_free);
    KeyPtr ec(wraphost::keygen("EC", nullptr, "P-256", 0), &EVP_PKEY_free);
    std::vector<uint64_t> h = import_keys({rsa.get()});
    ASSERT_EQ(h.size(), 1u);
    const std::string H = std::to_string(h[0]);
    put("real.pem", [&] {
        std::string s = pkcs8_pem(rsa.get());
        return Bytes(s.begin(), s.end());
    }());
    put("ec.pem", [&] {
        std::string s = pkcs8_pem(ec.get());
        return Bytes(s.begin(), s.end());
    }());
    put("kept", Bytes(10, 'x'));
    const uint64_t before = wrap_requests();
    std::string screen = run_logged_in(
        "getKestrixPrivKey -k " + H + " -out " + dir_.file("ref") + "\nIsValidKeyHandlefile -f " +
        dir_.file("ref") + "\nIsValidKeyHandlefile -f " + dir_.file("real.pem") +
        "\nIsValidKeyHandlefile -f " + dir_.file("ec.pem") + "\nimportPrivateKey -l again -f " +
        dir_.file("ref") + " -w 4\ngetKestrixPrivKey -k 4 -out " + dir_.file("kept") + "\n");
    const std::string low = std::to_string(static_cast<uint32_t>(h[0]));
    EXPECT_NE(screen.find("\n\n \tInput file has key handle: " + low + " \n\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\n\n \tInput key file has real private key \n"), std::string::npos);
    EXPECT_NE(
        screen.find("\n\n: \terror in Reading private key file " + dir_.file("ec.pem") + " \n\n"),
        std::string::npos);
    EXPECT_NE(screen.find("\nThis key is already imported with handle " + H + "\n\n"),
              std::string::npos);
    EXPECT_EQ(screen.find("Private Key Imported"), std::string::npos);
    // Nothing was wrapped or unwrapped for the handle-reference file.
    EXPECT_EQ(wrap_requests(), before);
    // Handle 4, the KEK, is no private key: the existing file stays.
    EXPECT_NE(screen.find("\n\tInput key handle should be RSA/ECDSA private key handle"),
              std::string::npos);
    EXPECT_EQ(get("kept"), Bytes(10, 'x'));

    forget_key(h[0]);
    screen = run_logged_in("IsValidKeyHandlefile -f " + dir_.file("ref") + "\n");
    EXPECT_NE(screen.find("\n\n \tInput file has invalid key handle: " + low + " \n"),
              std::string::npos)
        << screen;
}

// The public exponent is read into four bytes: an exponent the HSM holds
// longer, or cannot give, ends the command before anything is built from
// it, and the existing file stays.
TEST_F(HandleRefFiles, AnUnreadableExponentWritesNoFile) {
    KeyPtr rsa(wraphost::keygen("RSA", nullptr, nullptr, 2048), &EVP_PKEY_free);
    const struct {
        const char *name;
        bool erase;
    } rows[] = {{"eight-byte exponent", false}, {"no exponent", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint64_t> h = import_keys({rsa.get()});
        ASSERT_EQ(h.size(), 1u);
        for (uint32_t node = 0; node < 3; ++node)
            sim().node(node).edit_state([&](hsmsim::HsmState &s) {
                for (hsmsim::Partition *p : s.all_partitions())
                    if (hsmsim::KeyObject *k = s.find_object(p->name, h[0])) {
                        if (row.erase)
                            k->attrs.erase(290);
                        else
                            k->attrs[290] = {0, 0, 0, 1, 0, 0, 0, 3};
                    }
            });
        put("kept", Bytes(10, 'x'));
        std::string screen = run_logged_in("getKestrixPrivKey -k " + std::to_string(h[0]) +
                                           " -out " + dir_.file("kept") + "\n");
        EXPECT_NE(screen.find("\n\tFailed to get key attribute"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("in fake PEM format"), std::string::npos) << screen;
        EXPECT_EQ(get("kept"), Bytes(10, 'x'));
        forget_key(h[0]);
    }
}

// A crafted RSA file whose short private exponent begins with the marker
// word is a real key: nothing is read past the exponent.
TEST_F(HandleRefFiles, ShortMarkedExponentIsARealKey) {
    KeyPtr rsa(wraphost::keygen("RSA", nullptr, nullptr, 2048), &EVP_PKEY_free);
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    const uint8_t short_d[5] = {0xEA, 0xFC, 0xFC, 0xEE, 0x01};
    BIGNUM *d = BN_bin2bn(short_d, sizeof short_d, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
    BIGNUM *zero = BN_new();
    for (const char *name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        OSSL_PARAM_BLD_push_BN(bld, name, zero);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *crafted = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &crafted, EVP_PKEY_KEYPAIR, params), 1);
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, crafted, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    put("crafted.pem", Bytes(data, data + len));
    BIO_free(b);
    EVP_PKEY_free(crafted);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    BN_free(d);
    BN_free(zero);
    std::string screen =
        run_logged_in("IsValidKeyHandlefile -f " + dir_.file("crafted.pem") +
                      "\nimportPrivateKey -l c -f " + dir_.file("crafted.pem") + " -w 4\n");
    EXPECT_NE(screen.find("\n\n \tInput key file has real private key \n"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("already imported"), std::string::npos) << screen;
    EXPECT_NE(screen.find("BER encoded key length is "), std::string::npos) << screen;
}

}  // namespace
}  // namespace keytest
