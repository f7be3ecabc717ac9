// A few test certificates generated with libcrypto for the daemon's TLS
// context tests: a CA (also as a hashed CA directory), a server and a client
// certificate it issued, and a server certificate from a foreign CA, an
// expired one and one for client use only. P-256 keys, PEM files.
#ifndef AW_TESTS_DAEMON_TLS_TEST_PKI_H
#define AW_TESTS_DAEMON_TLS_TEST_PKI_H

#include <string>

namespace awtest {

struct CertKey {
    std::string cert;
    std::string key;
};

struct LocalPki {
    std::string ca_cert;
    std::string ca_path;  // directory with the CA as "<hash>.0"
    CertKey server;
    CertKey client;
    CertKey server_foreign;
    CertKey server_expired;
    CertKey server_client_eku;
};

// Writes the set into `dir` (which must exist); false when libcrypto fails.
bool write_local_pki(const std::string &dir, LocalPki *out);

}  // namespace awtest

#endif
