/* Byte layout of the end-to-end channel, shared by the daemon and the
 * management utility: request plaintext (packet head, two fragments),
 * envelope, extra-info block, response record and response plaintext, the
 * size rules and the accepted suites. Pure functions over caller buffers;
 * no state, no logging, any thread. */
#ifndef AW_E2E_CODEC_H
#define AW_E2E_CODEC_H

#include <cstddef>
#include <cstdint>

/* Sizes in bytes. */
enum : uint32_t {
    E2E_PACKET_HEAD_SIZE = 56,    /* head of a request or response plaintext */
    E2E_FRAG_MAX = 8872,          /* data of the first fragment */
    E2E_FRAG2_HEAD_OFFSET = 8928, /* 56 + 8872: the second fragment's head */
    E2E_FRAG2_HEAD_SIZE = 32,     /* repeats bytes 0-31 of the first head */
    E2E_FRAG2_DATA_OFFSET = 8960, /* data of the second fragment */
    E2E_TWO_FRAG_MAX = 16296,     /* most data of two fragments (+88 = 16384) */
    E2E_PACKET_BUF_SIZE = 17776,  /* the buffer a plaintext is built in */
    E2E_RECORD_OVERHEAD = 24,     /* explicit nonce + GCM tag of one record */
    E2E_TLS_HEADER_SIZE = 5,      /* 17 03 03 and the big-endian length */
    E2E_ENVELOPE_SIZE = 28,       /* in front of a request record */
    E2E_EXTRA_INFO_SIZE = 20,     /* optional plain block before the envelope */
    E2E_SEQ_SIZE = 8,             /* big-endian sequence behind a response record */
    E2E_MAX_PLAINTEXT = 16384,    /* one TLS record */
    /* Shortest response record that can hold a sequence number, a nonce, a
     * tag and one byte of plaintext. */
    E2E_MIN_RESPONSE_RECORD = E2E_SEQ_SIZE + E2E_RECORD_OVERHEAD + 1,
};

/* True only for "ECDHE-RSA-AES128-GCM-SHA256" and "ECDHE-RSA-AES256-GCM-SHA384"
 * (whole-string comparison; NULL is false). Both are ECDHE suites, so the two
 * tests agree. */
bool is_valid_e2e_cipher_suite(const char *name);
bool is_e2e_ecdhe_cipher(const char *name);

/* Fields of a request plaintext's head (HsmPacketHeader); all but the two
 * flags are written big-endian. */
struct E2ePacketFields {
    uint32_t session_handle; /* e2e session of the connection the request leaves on */
    uint16_t req_class;
    uint16_t rlen; /* expected reply data */
    uint16_t opcode;
    uint16_t param1;
    uint16_t param2;
    uint16_t dlen; /* data bytes, audit TLV included */
    uint64_t context;
    uint8_t audit;  /* 1: the first input is the audit TLV */
    uint8_t attest; /* non-zero: the request asks for attestation */
};

/* How a data or reply length fits the channel. A crypto class ('W', 'q')
 * may use two fragments; every other class only one. */
enum class E2eFit {
    OneFragment,
    TwoFragments,
    TooBig,   /* above one fragment and not a crypto class, or above 17776 */
    OverLimit /* a crypto class between 16297 and 17776 */
};
E2eFit e2e_fit(uint32_t len, bool crypto_class);

/* Plaintext size of a request with dlen data bytes (56 + dlen, or dlen + 88
 * with two fragments); dlen must fit the channel. */
uint32_t e2e_packet_size(uint16_t dlen);

/* Writes the request plaintext into out (at least e2e_packet_size(f.dlen)
 * bytes): head, the first fragment, and above 8872 data bytes the second
 * fragment's head and data. data holds data_len bytes; when that is less
 * than f.dlen the rest of the fragments is zero, and bytes beyond f.dlen are
 * not used. Returns the plaintext size. f.dlen must not exceed 16296. */
uint32_t e2e_build_request_packet(const E2ePacketFields &f, const uint8_t *data, size_t data_len,
                                  uint8_t *out);

/* Reply sizes the envelope announces for a request's rlen: one fragment
 * rlen1 = rlen + 56, rlen2 = 0; two fragments rlen1 = 8928, rlen2 =
 * rlen - 8840. */
void e2e_reply_sizes(uint16_t rlen, uint32_t *rlen1, uint32_t *rlen2);

/* The 28-byte envelope: sequence big-endian, 8 zero bytes, then plaintext +
 * 24, rlen1 + rlen2 + 24 and rlen2, little-endian. */
void e2e_put_envelope(uint8_t *out, uint64_t seq, uint32_t plain_len, uint32_t rlen1,
                      uint32_t rlen2);

/* The 20-byte extra-info block naming the request's key handle (its 8 bytes
 * as they stand in the request part). */
void e2e_put_extra_info(uint8_t *out, const uint8_t *key_handle8);

/* The TLS 1.2 application-data record header for a body of body_len bytes. */
void e2e_put_tls_header(uint8_t *out, uint16_t body_len);

/* Sequence number of a response record (its last 8 bytes, big-endian);
 * false when the record is shorter than E2E_MIN_RESPONSE_RECORD. */
bool e2e_response_seq(const uint8_t *record, size_t len, uint64_t *seq);

/* A response plaintext split into its parts (pointers into the plaintext). */
struct E2eResponseView {
    uint32_t status;      /* big-endian word at 24 */
    uint16_t frag0_len;   /* big-endian word at 22, as sent */
    const uint8_t *frag0; /* data from 56 */
    uint32_t frag0_take;  /* bytes of the first fragment that belong to the payload */
    const uint8_t *frag1; /* data from 8960, or NULL */
    uint32_t frag1_len;   /* bytes of the second fragment that belong to the payload */
    bool bad_frag1;       /* 8929..8959 bytes: a second fragment too short for its head */
};

/* Verdicts of e2e_parse_response. */
enum class E2eResponseCheck {
    Ok,
    TooShort,     /* fewer than 56 bytes */
    ShorterThanF0 /* the plaintext does not hold the first fragment it announces */
};

/* Splits a response plaintext. Payload: at most 8928 bytes one fragment of
 * min(f0, 8872, len - 56) bytes; more than 8959 bytes the first 8872 bytes
 * plus the second fragment's announced length, cut to len - 88; in between
 * (bad_frag1) the first 8872 bytes only. */
E2eResponseCheck e2e_parse_response(const uint8_t *plain, size_t len, E2eResponseView *out);

#endif
