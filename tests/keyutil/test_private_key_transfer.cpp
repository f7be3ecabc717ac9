// importPrivateKey and exportPrivateKey through the daemon on three
// simulated nodes: host-made keys of every kind and PEM form go in and come
// back as the same PKCS#8 DER, through the HSM's wrap and the host's; the
// refusals send nothing.
#include <openssl/pem.h>

#include "transfer_rig.h"
#include "wrap_host.h"

namespace keytest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

enum class Form { kTraditional, kPkcs8 };

std::string pem_of(EVP_PKEY *k, Form form) {
    BIO *b = BIO_new(BIO_s_mem());
    if (form == Form::kTraditional)
        PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// The PKCS#8 DER of a PEM private key file.
Bytes pkcs8_of_pem(const Bytes &pem) {
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    Bytes der = k ? wraphost::pkcs8(k) : Bytes{};
    EVP_PKEY_free(k);
    return der;
}

struct KeyKind {
    const char *name;
    std::function<EVP_PKEY *()> make;
    bool traditional;  // a PKCS#1 / SEC1 / DSA form exists
};

struct KeyFile {
    std::string name;
    std::shared_ptr<EVP_PKEY> key;
    Form form;
};

class PrivateKeys : public TransferSuite {
  protected:
    // One host key of each kind, in each PEM form it has, made once for
    // the suite.
    static std::vector<KeyFile> &keys() {
        static std::vector<KeyFile> k;
        return k;
    }
    void make_keys() {
        if (!keys().empty()) return;
        const KeyKind kinds[] = {
            {"rsa2048", [] { return wraphost::keygen("RSA", nullptr, nullptr, 2048); }, true},
            {"dsa2048", [] { return wraphost::dsa_key(2048); }, true},
            {"p256", [] { return wraphost::keygen("EC", nullptr, "P-256", 0); }, true},
            {"p521", [] { return wraphost::keygen("EC", nullptr, "P-521", 0); }, true},
            {"secp256k1", [] { return wraphost::keygen("EC", nullptr, "secp256k1", 0); }, true},
            {"ed25519", [] { return wraphost::keygen("ED25519", nullptr, nullptr, 0); }, false},
            {"x25519", [] { return wraphost::keygen("X25519", nullptr, nullptr, 0); }, false},
            {"x448", [] { return wraphost::keygen("X448", nullptr, nullptr, 0); }, false},
        };
        for (const KeyKind &k : kinds) {
            std::shared_ptr<EVP_PKEY> key(k.make(), &EVP_PKEY_free);
            ASSERT_TRUE(key) << k.name;
            if (k.traditional)
                keys().push_back({std::string(k.name) + "-trad", key, Form::kTraditional});
            keys().push_back({std::string(k.name) + "-pkcs8", key, Form::kPkcs8});
        }
    }
    // Imports every key file (with the wrapping options) and exports each
    // new key again; the exported files' PKCS#8 DER must be the original's.
    void round_trip(const std::string &import_opts, const std::string &export_opts) {
        make_keys();
        std::string imports;
        for (const KeyFile &f : keys()) {
            const std::string pem = pem_of(f.key.get(), f.form);
            put(f.name + ".pem", Bytes(pem.begin(), pem.end()));
            imports += "importPrivateKey -l " + f.name + " -f " + dir_.file(f.name + ".pem") +
                       import_opts + "\n";
        }
        std::string screen = run_logged_in(imports);
        std::vector<uint64_t> h = handles_after(screen, "Private Key Imported.  Key Handle: ");
        ASSERT_EQ(h.size(), keys().size()) << screen;
        std::string exports;
        for (size_t i = 0; i < h.size(); ++i)
            exports += "exportPrivateKey -k " + std::to_string(h[i]) + export_opts + " -out " +
                       dir_.file(keys()[i].name + ".out") + "\n";
        screen = run_logged_in(exports);
        for (size_t i = 0; i < h.size(); ++i) {
            SCOPED_TRACE(keys()[i].name);
            const std::string out = keys()[i].name + ".out";
            EXPECT_EQ(pkcs8_of_pem(get(out)), wraphost::pkcs8(keys()[i].key.get())) << screen;
            EXPECT_EQ(mode_of(out), 0600u);
            const Bytes text = get(out);
            EXPECT_EQ(std::string(text.begin(), text.begin() + 27), "-----BEGIN PRIVATE KEY-----");
        }
    }
};

TEST_F(PrivateKeys, EveryKindAndFormComesBackThroughTheHsm) {
    round_trip(" -w 4", " -w 4");
}

TEST_F(PrivateKeys, HostStepsUnderAKnownKek) {
    put("kek", pattern(32, 0x61));
    std::string screen = run_logged_in("imSymKey -t 31 -f " + dir_.file("kek") + " -w 4 -l K\n");
    std::vector<uint64_t> k = handles_after(screen, "Symmetric Key Imported.  Key Handle: ");
    ASSERT_EQ(k.size(), 1u) << screen;
    const std::string K = std::to_string(k[0]), wk = " -wk " + dir_.file("kek");
    round_trip(" -w " + K + wk, " -w " + K + " -m 4" + wk);
}

// An FRP256v1 private key goes as the file's bytes, unparsed, with curve
// 65535; the nodes keep the 32-byte scalar as given.
TEST_F(PrivateKeys, FrpScalarIsTakenAsGiven) {
    const Bytes scalar = pattern(32, 0x5C);
    put("frp", scalar);
    std::string screen =
        run_logged_in("importPrivateKey -l frp -f " + dir_.file("frp") + " -w 4 -frp\n");
    std::vector<uint64_t> h = handles_after(screen, "Private Key Imported.  Key Handle: ");
    ASSERT_EQ(h.size(), 1u) << screen;
    EXPECT_EQ(screen.find("BER encoded key length"), std::string::npos);
    EXPECT_EQ(node_value(h[0]), scalar);
    Bytes curve;
    sim().node(0).edit_state([&](hsmsim::HsmState &s) {
        for (hsmsim::Partition *p : s.all_partitions())
            if (hsmsim::KeyObject *k = s.find_object(p->name, h[0]))
                curve.assign(k->attrs[0x121].begin(), k->attrs[0x121].end());
    });
    EXPECT_EQ(curve, (Bytes{0, 0, 0xFF, 0xFF}));
}

// The host wrap of key data needs its length rounded up to 8, plus 8, in
// the 8192-byte room: key data over 8184 bytes is refused before the wrap,
// and nothing is sent.
TEST_F(PrivateKeys, HostWrapTakesKeyDataUpTo8184Bytes) {
    put("kek", pattern(32, 0x61));
    const struct {
        size_t len;
        bool refused;
    } rows[] = {{8184, false}, {8185, true}, {8191, true}, {8192, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.len);
        put("frp", pattern(row.len, 0x11));
        const uint64_t before = wrap_requests();
        std::string screen = run_logged_in("importPrivateKey -l f -f " + dir_.file("frp") +
                                           " -w 4 -frp -wk " + dir_.file("kek") + "\n");
        EXPECT_EQ(screen.find("AES_wrap_key failed") != std::string::npos, row.refused) << screen;
        EXPECT_EQ(wrap_requests() == before, row.refused) << screen;
    }
}

TEST_F(PrivateKeys, RefusalsSendNothing) {
    put("wk20", pattern(20, 3));
    put("aes", pattern(16, 4));
    KeyPtr rsa(wraphost::keygen("RSA", nullptr, nullptr, 2048), &EVP_PKEY_free);
    const std::string pem = pem_of(rsa.get(), Form::kPkcs8);
    put("rsa.pem", Bytes(pem.begin(), pem.end()));
    std::string screen = run_logged_in("imSymKey -t 31 -f " + dir_.file("aes") + " -w 4 -l s\n");
    std::vector<uint64_t> s = handles_after(screen, "Symmetric Key Imported.  Key Handle: ");
    ASSERT_EQ(s.size(), 1u) << screen;
    const std::string imp = "importPrivateKey -l x -f " + dir_.file("rsa.pem") + " -w 4";
    const Refusal rows[] = {
        {"20-byte host key", imp + " -wk " + dir_.file("wk20"),
         "\nInvalid file. Should be an AES key", false},
        {"m_value text", imp + " -m_value 2x",
         "\n\tError: zt4k_str_to_uint32 failed at importPrivateKey ", false},
        {"use_key 300", imp + " -use_key_mvalue 300",
         "\n\tError: zt4k_str_to_uint8 failed at importPrivateKey ", true},
        {"nex twice", imp + " -nex -nex", "", true},
        {"session shared", imp + " -sess -u 3", "\n\tError: sharing session keys is not allowed",
         true},
        {"no label", "importPrivateKey -f " + dir_.file("rsa.pem") + " -w 4",
         "\n\tError: Key label (-l) is missing.", true},
        {"not pem", "importPrivateKey -l x -f " + dir_.file("aes") + " -w 4",
         "failed to read private key from file\n\n\tZym3ImportKey returned: 0x4000021c \n\n\t",
         false},
        {"export -m 5", "exportPrivateKey -k 7 -w 4 -out x -m 5",
         "\n\tError: Invalid wrapping mechanism is passed", true},
        {"export secret key",
         "exportPrivateKey -k " + std::to_string(s[0]) + " -w 4 -out " + dir_.file("x"),
         "\n\t" + std::to_string(s[0]) + " is not a private key\n", false},
        {"export 20-byte host key", "exportPrivateKey -k 7 -w 4 -out x -wk " + dir_.file("wk20"),
         "\nInvalid file. Should be an AES key", false},
    };
    expect_refusals(rows);
}

}  // namespace
}  // namespace keytest
