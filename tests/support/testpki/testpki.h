// Test PKI generated in code with libcrypto (no `openssl` command): one call
// writes a complete set of CAs, certificates and keys (PEM) into a directory
// the test owns. Thread-safe; keys are generated once per process and reused,
// so a second set costs only the signatures.
//
// What the set holds, by who uses it:
//   outer TLS   ca_cert (file) and ca_path (directory of "<hash>.0" files, for
//               a CApath trust store); server (EKU serverAuth), server_no_eku;
//               client (EKU clientAuth), the daemon's client certificate.
//   end to end  e2e_owner_ca (file); e2e_server (RSA, issued by the owner CA);
//               e2e_client (issued by the owner CA, for mutual auth).
//   negatives   server_expired, server_foreign (unknown CA), server_client_eku
//               (EKU clientAuth only); client_expired, client_foreign;
//               e2e_server_expired, e2e_server_foreign.
// CA and outer keys are P-256; e2e server keys are RSA-2048 (both accepted
// e2e suites are ECDHE-RSA). No certificate carries a host-name requirement
// beyond SANs for 127.0.0.1, ::1 and localhost.
#ifndef AW_TESTPKI_H
#define AW_TESTPKI_H

#include <string>

namespace aw::testpki {

// Paths of one certificate (PEM) and its private key (PEM, unencrypted).
struct CertKey {
    std::string cert;
    std::string key;
};

struct TestPki {
    std::string dir;  // the directory everything was written to

    std::string ca_cert;  // outer CA certificate
    std::string ca_path;  // directory holding the outer CA as "<hash>.0"
    CertKey server;
    CertKey server_no_eku;
    CertKey client;

    std::string e2e_owner_ca;
    std::string e2e_owner_ca_key;  // its private key (the partition owner's signatures)
    CertKey e2e_server;
    CertKey e2e_client;

    std::string foreign_ca_cert;      // CA of the *_foreign variants
    std::string e2e_foreign_ca_cert;  // CA of e2e_server_foreign
    CertKey server_expired;
    CertKey server_foreign;
    CertKey server_client_eku;
    CertKey client_expired;
    CertKey client_foreign;
    CertKey e2e_server_expired;
    CertKey e2e_server_foreign;
};

// Writes the whole set into `dir`, which must exist and be writable (files
// are created or replaced; keys get mode 0600). Throws std::runtime_error
// with the library's reason when anything fails.
TestPki write_test_pki(const std::string &dir);

}  // namespace aw::testpki

#endif
