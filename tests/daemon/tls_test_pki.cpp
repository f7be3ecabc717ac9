// Test certificates for the TLS context tests (see tls_test_pki.h).
#include "tls_test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace awtest {

namespace {

// Generates P-256 keys and certificates with libcrypto and writes them as PEM files.
// write_local_pki creates two CAs in memory, and write_leaf has issue sign a leaf with one of them
// before write_pem stores the leaf and its key. Only the first CA's certificate reaches the disk;
// the foreign CA stays in memory, so a leaf it signed has no issuer among the files. The first
// failure ends the chain with false and leaves files already written in place.
struct Issued {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    ~Issued() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The context gives libcrypto the issuer and subject to derive values from: "hash" is computed
// from the subject's public key, so the key must be set on cert beforehand. X509_add_ext stores a
// copy, so ext is freed on success as well.
bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `cn`, signed by `issuer` (self-signed when null).
bool issue(Issued *out, const char *cn, const Issued *issuer, bool ca, const char *eku,
           long not_before_s, long not_after_s) {
    // Shared by all calls, so certificates from the same CA get different serial numbers.
    static long serial = 1;
    out->key = EVP_EC_gen("P-256");
    out->cert = X509_new();
    if (!out->key || !out->cert) return false;
    X509 *c = out->cert;
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Both limits are offsets in seconds from now, so a negative value lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(c), not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(c), not_after_s);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509_set_pubkey(c, out->key);
    X509 *signer_cert = issuer ? issuer->cert : c;
    bool ok =
        add_ext(c, signer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
        add_ext(c, signer_cert, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
        add_ext(c, signer_cert, NID_subject_key_identifier, "hash");
    if (ok && !ca) ok = add_ext(c, signer_cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1");
    if (ok && eku) ok = add_ext(c, signer_cert, NID_ext_key_usage, eku);
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for more than 0.
    return ok && X509_sign(c, issuer ? issuer->key : out->key, EVP_sha256()) > 0;
}

bool write_pem(const std::string &cert_path, const std::string &key_path, const Issued &i) {
    FILE *f = fopen(cert_path.c_str(), "w");
    bool ok = f && PEM_write_X509(f, i.cert) == 1;
    if (f) fclose(f);
    // An empty key_path means certificate only, as for the CA, whose key is not stored.
    if (!ok || key_path.empty()) return ok;
    f = fopen(key_path.c_str(), "w");
    ok = f && PEM_write_PrivateKey(f, i.key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) fclose(f);
    chmod(key_path.c_str(), 0600);
    return ok;
}

bool write_leaf(const std::string &dir, const char *file, const char *cn, const Issued &ca,
                const char *eku, long from, long to, CertKey *out) {
    Issued leaf;
    out->cert = dir + "/" + file + ".crt";
    out->key = dir + "/" + file + ".key";
    return issue(&leaf, cn, &ca, false, eku, from, to) && write_pem(out->cert, out->key, leaf);
}

}  // namespace

bool write_local_pki(const std::string &dir, LocalPki *out) {
    constexpr long kDay = 24 * 3600;
    Issued ca, foreign;
    if (!issue(&ca, "aw test ca", nullptr, true, nullptr, -kDay, 30 * kDay) ||
        !issue(&foreign, "aw foreign ca", nullptr, true, nullptr, -kDay, 30 * kDay))
        return false;
    out->ca_cert = dir + "/ca.crt";
    out->ca_path = dir + "/ca";
    mkdir(out->ca_path.c_str(), 0700);
    char hashed[32];
    // OpenSSL looks up a CA directory by subject hash, written as eight hex digits plus a counter.
    // A hash of 0x1a2b3c gives "/001a2b3c.0"; without the zero padding the lookup would miss the
    // file.
    std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(ca.cert));
    // The valid leaves run from a day ago to 30 days ahead. The expired one runs from two days ago
    // to one day ago, so only its dates are wrong.
    return write_pem(out->ca_cert, "", ca) && write_pem(out->ca_path + hashed, "", ca) &&
           write_leaf(dir, "server", "aw test server", ca, "serverAuth", -kDay, 30 * kDay,
                      &out->server) &&
           write_leaf(dir, "client", "aw test client", ca, "clientAuth", -kDay, 30 * kDay,
                      &out->client) &&
           write_leaf(dir, "server_foreign", "aw foreign server", foreign, "serverAuth", -kDay,
                      30 * kDay, &out->server_foreign) &&
           write_leaf(dir, "server_expired", "aw expired server", ca, "serverAuth", -2 * kDay,
                      -kDay, &out->server_expired) &&
           write_leaf(dir, "server_client_eku", "aw client-only server", ca, "clientAuth", -kDay,
                      30 * kDay, &out->server_client_eku);
}

}  // namespace awtest
