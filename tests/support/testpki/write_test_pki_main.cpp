// write_test_pki: writes the test PKI (see testpki.h) into a directory, for
// the demo script and for runs by hand. Prints one "name path" line per file.
#include <cstdio>
#include <exception>

#include "testpki.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <existing directory>\n", argv[0]);
        return 2;
    }
    try {
        aw::testpki::TestPki p = aw::testpki::write_test_pki(argv[1]);
        std::printf("ca_cert %s\nca_path %s\n", p.ca_cert.c_str(), p.ca_path.c_str());
        std::printf("server_cert %s\nserver_key %s\n", p.server.cert.c_str(), p.server.key.c_str());
        std::printf("client_cert %s\nclient_key %s\n", p.client.cert.c_str(), p.client.key.c_str());
        std::printf("e2e_owner_ca %s\n", p.e2e_owner_ca.c_str());
        std::printf("e2e_server_cert %s\ne2e_server_key %s\n", p.e2e_server.cert.c_str(),
                    p.e2e_server.key.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "write_test_pki: %s\n", e.what());
        return 1;
    }
    return 0;
}
