// A throw-away e2e server context for the hsmsim fuzz targets: every
// command context names one, which the engine handlers never use. A
// self-signed P-256 certificate and key written to a scratch folder that
// is gone again when this returns; null when any step fails.
#ifndef FUZZ_E2E_CONTEXT_H
#define FUZZ_E2E_CONTEXT_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "e2e_server.h"

namespace fuzzhsm {

inline std::unique_ptr<hsmsim::E2eServerContext> throwaway_e2e_context() {
    char dir[] = "/tmp/aw-fuzz-hsmsim.XXXXXX";
    if (!mkdtemp(dir)) return nullptr;
    std::string cert_path = std::string(dir) + "/cert.pem",
                key_path = std::string(dir) + "/key.pem";
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    if (FILE *f = std::fopen(cert_path.c_str(), "w")) {
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    if (FILE *f = std::fopen(key_path.c_str(), "w")) {
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    hsmsim::E2eTls tls;
    tls.cert = cert_path;
    tls.key = key_path;
    std::string err;
    auto ctx = hsmsim::E2eServerContext::create(tls, &err);
    std::remove(cert_path.c_str());
    std::remove(key_path.c_str());
    rmdir(dir);
    return ctx;
}

}  // namespace fuzzhsm

#endif
