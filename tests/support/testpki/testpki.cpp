// Test PKI generation: keys (cached per process under a mutex), X.509 v3
// certificates signed in code, PEM files and a hashed CA directory.
// Cached keys live until the process ends (reachable from a static map).
#include "testpki.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace aw::testpki {
namespace {

// Builds a small certificate world on disk for tests: the self-signed CAs first, then the leaf
// certificates they sign, and hands back the paths. A leaf takes one path: a key from the
// per-process cache, a spec with name, usage and validity, signing by a CA held in memory, then
// two PEM files. The negative variants start from a good spec and change one thing, such as the
// signer or the dates. Keys are borrowed from the cache and not freed by callers, while
// certificates are freed when their holder goes out of scope.
constexpr long kDay = 24L * 3600L;

// Takes the oldest error in the OpenSSL queue as the reason, then empties the queue so a later
// failure does not report a leftover from this one. With an empty queue the message ends after the
// text passed in.
[[noreturn]] void fail(const std::string &what) {
    char buf[256] = "";
    unsigned long e = ERR_get_error();
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error("testpki: " + what + (e ? std::string(": ") + buf : ""));
}

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

enum class KeyKind { P256, Rsa2048 };

// One key per slot name, made on first use. Keys differ between CAs so that
// a "foreign" CA cannot vouch for anything the real one issued.
EVP_PKEY *cached_key(const std::string &slot, KeyKind kind) {
    static std::mutex mu;
    // Never destroyed: the keys stay reachable until exit (no leak report),
    // and none is freed after the library's own clean-up has run.
    static auto &keys = *new std::map<std::string, EVP_PKEY *>;
    // Held through key generation as well as the lookup, so two threads asking for the same new
    // slot cannot both make a key and get different ones.
    std::lock_guard<std::mutex> lock(mu);
    auto it = keys.find(slot);
    // A hit ignores kind: the first caller of a slot decides its key type for the rest of the
    // process.
    if (it != keys.end()) return it->second;
    EVP_PKEY *k = kind == KeyKind::Rsa2048
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!k) fail("key generation for " + slot);
    keys.emplace(slot, k);
    return k;
}

// What to put in one certificate.
struct CertSpec {
    const char *cn;
    bool is_ca = false;
    const char *eku = nullptr;  // extendedKeyUsage value, or none
    long not_before = -kDay;    // seconds from now
    long not_after = 3650 * kDay;
};

// The context names subject and issuer because some values are computed from them: "hash" reads
// the subject's public key and "keyid" copies the issuer's key identifier. Both must therefore be
// in place before the call.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail(std::string("extension ") + OBJ_nid2sn(nid));
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the original is freed here whether or not adding worked.
    X509_EXTENSION_free(ext);
    if (!ok) fail("adding extension");
}

// Issues a certificate for `key`; a null issuer makes it self-signed.
X509Ptr issue(const CertSpec &spec, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    X509 *x = cert.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
    // Clears the top bit, for example 0xF3 becomes 0x73, so the DER integer needs no leading zero
    // byte and stays within 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
    if (!ok || !X509_set_version(x, 2)) fail("serial/version");
    if (!X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before) ||
        !X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after))
        fail("validity");
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("amberWard tests"), -1, -1,
                               0);
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(spec.cn), -1, -1, 0))
        fail("subject");
    // When self-signed, the certificate is its own signer, so its subject has to be complete
    // before it is copied as the issuer name.
    X509 *signer = issuer ? issuer : x;
    if (!X509_set_issuer_name(x, X509_get_subject_name(signer)) || !X509_set_pubkey(x, key))
        fail("issuer/public key");
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    if (spec.is_ca) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
        if (spec.eku) add_ext(x, signer, NID_ext_key_usage, spec.eku);
    }
    // Signing comes last because the signature covers the fields and extensions set above. A
    // self-signed certificate is signed with the key it carries.
    if (!X509_sign(x, issuer ? issuer_key : key, EVP_sha256())) fail("signing");
    return cert;
}

void write_cert(const std::string &path, X509 *cert) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("testpki: cannot write " + path);
    bool ok = PEM_write_X509(f, cert) == 1;
    // fclose stands first in the condition so the file is closed even after a failed write, and a
    // failed final flush counts as an error.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) fail("writing " + path);
}

void write_key(const std::string &path, EVP_PKEY *key) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("testpki: cannot write " + path);
    // Narrows the mode while the file is still empty, before any key byte is written.
    chmod(path.c_str(), 0600);
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) fail("writing " + path);
}

// A CA with its own key slot.
struct Ca {
    X509Ptr cert;
    // Borrowed from the key cache, unlike the certificate, which this struct owns.
    EVP_PKEY *key;
};

Ca make_ca(const char *cn, const std::string &slot, const std::string &path) {
    EVP_PKEY *key = cached_key(slot, KeyKind::P256);
    CertSpec spec{cn};
    spec.is_ca = true;
    Ca ca{issue(spec, key, nullptr, nullptr), key};
    write_cert(path, ca.cert.get());
    return ca;
}

CertKey make_leaf(const std::string &dir, const std::string &name, const CertSpec &spec,
                  const Ca &ca, EVP_PKEY *key) {
    X509Ptr cert = issue(spec, key, ca.cert.get(), ca.key);
    CertKey out{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    write_cert(out.cert, cert.get());
    write_key(out.key, key);
    return out;
}

// CApath lookup finds a CA by the hash of its subject name: "<hash>.<n>".
std::string write_hashed_dir(const std::string &dir, X509 *ca) {
    std::string path = dir + "/capath";
    // An existing directory is accepted, so the set can be written into the same place again.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("testpki: cannot create " + path);
    int ok = 0;
    unsigned long h = X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, &ok);
    if (!ok) fail("subject name hash");
    char file[16];
    // Eight zero-padded hex digits, the suffix and the terminator take 11 of the 16 bytes; a hash
    // of 0x1a2b3c gives 001a2b3c.0. The suffix stays 0 because one CA is written here.
    std::snprintf(file, sizeof file, "%08lx.0", h);
    write_cert(path + "/" + file, ca);
    return path;
}

}  // namespace

TestPki write_test_pki(const std::string &dir) {
    TestPki p;
    p.dir = dir;

    p.ca_cert = dir + "/ca.crt";
    Ca ca = make_ca("aw test CA", "ca", p.ca_cert);
    p.ca_path = write_hashed_dir(dir, ca.cert.get());
    p.foreign_ca_cert = dir + "/foreign_ca.crt";
    Ca foreign = make_ca("aw foreign CA", "foreign_ca", p.foreign_ca_cert);
    p.e2e_owner_ca = dir + "/e2e_owner_ca.crt";
    Ca owner = make_ca("aw e2e owner CA", "e2e_owner_ca", p.e2e_owner_ca);
    p.e2e_owner_ca_key = dir + "/e2e_owner_ca.key";
    write_key(p.e2e_owner_ca_key, owner.key);
    p.e2e_foreign_ca_cert = dir + "/e2e_foreign_ca.crt";
    Ca owner_foreign = make_ca("aw e2e foreign CA", "e2e_foreign_ca", p.e2e_foreign_ca_cert);

    CertSpec server{"aw hsm server", false, "serverAuth"};
    CertSpec no_eku{"aw hsm server no eku"};
    CertSpec client{"aw daemon client", false, "clientAuth"};
    CertSpec e2e{"aw hsm e2e"};

    // The e2e server variants share one RSA key: generating RSA keys is the
    // slow part, and the certificate is what the tests vary.
    EVP_PKEY *rsa = cached_key("e2e_server", KeyKind::Rsa2048);
    auto ec = [](const char *slot) { return cached_key(slot, KeyKind::P256); };
    p.server = make_leaf(dir, "server", server, ca, ec("server"));
    p.server_no_eku = make_leaf(dir, "server_no_eku", no_eku, ca, ec("server_no_eku"));
    p.client = make_leaf(dir, "client", client, ca, ec("client"));
    p.e2e_server = make_leaf(dir, "e2e_server", e2e, owner, rsa);
    p.e2e_client = make_leaf(dir, "e2e_client", client, owner, ec("e2e_client"));

    // Takes the spec by value, so the good spec is untouched. The window runs from 30 days ago to
    // one day ago.
    auto expired = [](CertSpec spec) {
        spec.not_before = -30 * kDay;
        spec.not_after = -kDay;
        return spec;
    };
    CertSpec client_eku = server;
    client_eku.eku = "clientAuth";

    p.server_expired = make_leaf(dir, "server_expired", expired(server), ca, ec("server_expired"));
    p.server_foreign = make_leaf(dir, "server_foreign", server, foreign, ec("server_foreign"));
    p.server_client_eku =
        make_leaf(dir, "server_client_eku", client_eku, ca, ec("server_client_eku"));
    p.client_expired = make_leaf(dir, "client_expired", expired(client), ca, ec("client_expired"));
    p.client_foreign = make_leaf(dir, "client_foreign", client, foreign, ec("client_foreign"));
    p.e2e_server_expired = make_leaf(dir, "e2e_server_expired", expired(e2e), owner, rsa);
    p.e2e_server_foreign = make_leaf(dir, "e2e_server_foreign", e2e, owner_foreign, rsa);
    return p;
}

}  // namespace aw::testpki
