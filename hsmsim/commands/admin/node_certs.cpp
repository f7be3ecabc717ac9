// Node certificates issued by the cluster's CA key; their subjects name the
// node and the partition, the issuer "hsmsim cluster CA".
#include "node_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "admin_replies.h"
#include "attestation.h"

namespace hsmsim {

namespace {

// Issues, stores, converts and checks X.509 certificates with OpenSSL. ensure_node_certs obtains
// the node's key and the CA key, issues whichever types are absent and keeps them as DER in the
// admin state, where later calls find them. Because RSA generation is slow, a handler calls
// node_cert_key_at_hand first and returns when it says false; on the rerun the computed key is
// adopted, and the other functions no longer generate one in place.
constexpr uint32_t kTypes[] = {2, 8, 16};
// Ten years of 365 days, 315,360,000 seconds, which also fits a 32-bit long.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

// The caller frees the result; null means the name could not be built.
X509_NAME *name_of(const std::string &cn) {
    X509_NAME *n = X509_NAME_new();
    if (n && X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                        0) != 1) {
        X509_NAME_free(n);
        return nullptr;
    }
    return n;
}

// Borrows both keys and returns DER, or nothing if any step fails.
Bytes issue(EVP_PKEY *subject_key, EVP_PKEY *ca, const std::string &cn, long serial) {
    X509 *x = X509_new();
    X509_NAME *subject = name_of(cn), *issuer = name_of("hsmsim cluster CA");
    // Version 2 is how X.509 encodes v3. Signing comes last because the signature covers all the
    // fields set before it, and it returns the signature's size, hence the test for above zero.
    bool ok = x && subject && issuer && X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
              X509_set_subject_name(x, subject) == 1 && X509_set_issuer_name(x, issuer) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(x), kValidSeconds) &&
              X509_set_pubkey(x, subject_key) == 1 && X509_sign(x, ca, EVP_sha256()) > 0;
    Bytes der;
    int n = ok ? i2d_X509(x, nullptr) : 0;
    if (n > 0) {
        der.resize(static_cast<size_t>(n));
        // i2d_X509 advances the pointer it is given, so it gets a copy; the earlier call with null
        // only measured the length.
        uint8_t *w = der.data();
        i2d_X509(x, &w);
    }
    // The setters copied the names, so both are freed here on success too; the free functions
    // accept null, which lets every failure share this path.
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_free(x);
    return der;
}

}  // namespace

// Only the first certificate in the file is read.
Bytes certificate_file_der(const std::string &path) {
    Bytes der;
    BIO *b = BIO_new_file(path.c_str(), "r");
    X509 *x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    int n = x ? i2d_X509(x, nullptr) : 0;
    if (n > 0) {
        der.resize(static_cast<size_t>(n));
        uint8_t *w = der.data();
        i2d_X509(x, &w);
    }
    X509_free(x);
    return der;
}

bool ensure_node_certs(CommandCtx &ctx) {
    AdminState &ad = ctx.state.admin;
    if (!node_cert_key(ctx)) return false;
    PKey ca = attestation_key(ctx.cfg.keys.attestation_key);
    if (!ad.node_key || !ca) return false;
    std::string node = "hsmsim node " + std::to_string(ctx.state.node_id());
    for (uint32_t type : kTypes) {
        // Certificates already held are kept as issued, so a call after a partial failure makes
        // only the rest.
        if (ad.certs.count(type)) continue;
        std::string cn = type == 2 ? node + " HSM"
                                   : node + (type == 8 ? " partition " : " issued partition ") +
                                         own_partition(ctx).name;
        // The type-16 certificate carries the attestation key, so that a
        // reply attested by any node verifies against any node's copy.
        EVP_PKEY *subject = type == 16 ? ca.get() : ad.node_key.get();
        // Node 3 gets serials 302, 308 and 316; types below 100 keep the numbers of different
        // nodes apart.
        Bytes der = issue(subject, ca.get(), cn, ctx.state.node_id() * 100 + type);
        if (der.empty()) return false;
        ad.certs[type] = std::move(der);
    }
    return true;
}

bool node_cert_key_at_hand(CommandCtx &ctx, Answer &a) {
    AdminState &ad = ctx.state.admin;
    // On the rerun this adopts the key that the handed-off computation produced.
    if (!ad.node_key && ctx.computed) ad.node_key = std::move(*ctx.computed);
    // Also true without a key when computing apart is not allowed; node_cert_key then generates it
    // in place.
    if (ad.node_key || !ctx.may_compute_apart) return true;
    // Copied by value because the lambda runs later, away from this context, and so touches no
    // node state.
    const std::string ca = ctx.cfg.keys.attestation_key;
    a.compute = [ca] {
        // The cluster's CA key, made once per process when no file names
        // it, signs the certificates next: made here too, off the loop.
        attestation_key(ca);
        return PKey(EVP_RSA_gen(2048), EVP_PKEY_free);
    };
    return false;
}

EVP_PKEY *node_cert_key(CommandCtx &ctx) {
    AdminState &ad = ctx.state.admin;
    // RSA-2048: the utility's card and challenge checks want 256-byte
    // signatures and RSA-OAEP under these certificates' key.
    if (!ad.node_key) ad.node_key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    // Null after a failed generation; the next call tries again.
    return ad.node_key.get();
}

EVP_PKEY *partition_cert_key(CommandCtx &ctx) {
    return ensure_node_certs(ctx) ? node_cert_key(ctx) : nullptr;
}

Bytes certificate_pem(const Bytes &der) {
    const uint8_t *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO *b = BIO_new(BIO_s_mem());
    Bytes pem;
    if (x && b && PEM_write_bio_X509(b, x) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        // `data` points into the BIO's own memory, so the bytes are copied out before it is freed.
        if (n > 0) pem.assign(data, data + n);
    }
    BIO_free(b);
    X509_free(x);
    return pem;
}

// Each certificate is checked directly against the CA key, not against its neighbour in the chain.
bool chain_verifies(const CommandCtx &ctx, const uint8_t *chain, size_t len) {
    PKey ca = attestation_key(ctx.cfg.keys.attestation_key);
    // An empty chain has to be refused here, as the DER loop below would run zero times and return
    // true.
    if (!ca || len == 0) return false;
    static constexpr char kPemStart[] = "-----BEGIN";
    const std::string text(reinterpret_cast<const char *>(chain), len);
    if (text.compare(0, sizeof kPemStart - 1, kPemStart) == 0) {
        // PEM certificates one after another, as the certificate reads give
        // them: every one that begins must read whole and verify.
        size_t begun = 0;
        // Counting first exposes a damaged certificate, since the PEM reader returns null both for
        // an error and at the end. With three begun and the second unreadable, one verifies and 1
        // != 3 fails the chain.
        for (size_t at = 0; (at = text.find(kPemStart, at)) != std::string::npos; ++at) ++begun;
        BIO *b = BIO_new_mem_buf(chain, static_cast<int>(len));
        size_t verified = 0;
        while (b && verified < begun) {
            X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
            bool ok = x && X509_verify(x, ca.get()) == 1;
            X509_free(x);
            if (!ok) break;
            ++verified;
        }
        // Failed reads leave entries in OpenSSL's per-thread error queue, where later calls could
        // mistake them for their own.
        ERR_clear_error();
        BIO_free(b);
        return verified == begun;
    }
    const uint8_t *p = chain, *end = chain + len;
    while (p < end) {
        // d2i_X509 moves p past the certificate it read, which drives the loop; trailing bytes
        // that do not parse fail the whole chain.
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
        bool ok = x && X509_verify(x, ca.get()) == 1;
        X509_free(x);
        if (!ok) return false;
    }
    return true;
}

}  // namespace hsmsim
