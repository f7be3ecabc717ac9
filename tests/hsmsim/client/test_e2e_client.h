// Test-only daemon end of an end-to-end session, written from the record
// tables: a TLS client over memory BIOs (the two GCM suites, one curve, the
// owner CA file, no tickets), the request plaintext and envelope, and the
// response plaintext. One thread uses an object.
#ifndef HSMSIM_TEST_E2E_CLIENT_H
#define HSMSIM_TEST_E2E_CLIENT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "test_conn.h"

namespace simtest {

struct E2eClientConfig {
    std::string owner_ca;
    std::string suite = "ECDHE-RSA-AES256-GCM-SHA384";
    int curve_nid = 415;
    std::string cert, key;  // both set: mutual authentication offered
};

class E2eClient {
  public:
    static std::unique_ptr<E2eClient> create(const E2eClientConfig &cfg, std::string *err);
    ~E2eClient();

    bool hello(Bytes *out, std::string *err);  // 'C' body
    // 'D' body in, 'E' body out.
    bool key_exchange(const Bytes &server_flight, Bytes *out, std::string *err);
    // 'G' body: the first 51 bytes (ChangeCipherSpec and Finished) complete it.
    bool finish(const Bytes &server_finish, std::string *err);
    // One record body (no 5-byte header) for `plain`.
    bool seal(const Bytes &plain, Bytes *body, std::string *err);
    bool open(const uint8_t *body, size_t len, Bytes *plain, std::string *err);

  private:
    E2eClient() = default;
    bool step(std::string *err);
    Bytes drain();
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr, *wbio_ = nullptr;
};

// The fields of a request plaintext's head.
struct PacketFields {
    uint32_t session = 0;
    uint16_t req_class = 0, rlen = 0, opcode = 0, param1 = 0, param2 = 0;
    uint64_t context = 0;
    bool audit = false, attest = false;
};
// Request plaintext: 56-byte head, data; above 8872 bytes two fragments.
Bytes request_packet(const PacketFields &f, const Bytes &data);
// Record body after the header: [extra block], envelope, TLS record body.
Bytes request_record(uint64_t seq, const Bytes &tls_body, uint16_t rlen,
                     const uint64_t *extra_key_handle = nullptr);

struct ResponsePacket {
    uint32_t status = 0;
    Bytes data;
};
bool parse_response(const Bytes &plain, ResponsePacket *out);

}  // namespace simtest

#endif
