// The end-to-end record submit: an 8-byte prefix and a record go to the
// HSM under class 0xEEE0 (opcode 0x300d without the DMA bit, the DMA-mode
// byte set, the caller's timeout); a prefix and the answer come back.
// Stateless; the buffers are the caller's.
#include <cstdio>

#include "engine_frame.h"
#include "zym2_crypto_aead.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpSubmit = 0x300D;
constexpr uint16_t kClassE2e = 0xEEE0;
constexpr uint16_t kSubmitWord = 0x20A7;
constexpr uint32_t kPrefix = 8;

struct Submit {
    uint32_t session, req_type;
    const uint8_t *prefix_in, *record;
    uint16_t record_length;
    uint8_t *prefix_out, *output;
    uint16_t output_length;
    uint32_t timeout_s;
    uint32_t *request_id;
};

StatusCode submit(const Submit &s, bool with_error_pointers, void *first, void *second) {
    if (!s.prefix_in || !s.record || !s.prefix_out || !s.output ||
        (with_error_pointers && (!first || !second))) {
        std::printf("NULL argument pointer in request");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_request_type(s.req_type, s.request_id, kMissingRequestIdText))
        return rc;
    EngineRequest r(kOpSubmit, kClassE2e, s.session, Dma::ByteOnly);
    r.in(s.prefix_in, kPrefix)
        .in(s.record, s.record_length)
        .out(s.prefix_out, kPrefix)
        .out(s.output, s.output_length)
        .params(static_cast<uint16_t>(s.record_length - kPrefix), kSubmitWord)
        .timeout(s.timeout_s)
        .type(s.req_type, s.request_id)
        .sized_outputs();  // the record that comes back is as long as the HSM makes it
    if (with_error_pointers) {
        // Kept in the record past the outputs: the request does not carry them.
        ApiRequest &rec = r.record();
        rec.out_ptr[rec.n_out] = first;
        rec.out_ptr[rec.n_out + 1] = second;
    }
    StatusCode rc = r.send();
    // Its prefix is read whole.
    if (rc == ZYM2_SUCCESS && r.delivered(0) < kPrefix) return short_reply(r.delivered(0), kPrefix);
    return rc;
}

}  // namespace

extern "C" StatusCode Zym2E2ESubmitRecord(uint32_t session, uint32_t req_type,
                                          const uint8_t *prefix_in, const uint8_t *record,
                                          uint16_t record_length, uint8_t *prefix_out,
                                          uint8_t *output, uint16_t output_length,
                                          uint32_t timeout_s, uint32_t *request_id) {
    return submit({session, req_type, prefix_in, record, record_length, prefix_out, output,
                   output_length, timeout_s, request_id},
                  false, nullptr, nullptr);
}

extern "C" StatusCode Zym2E2ESubmitRecordErr(uint32_t session, uint32_t req_type,
                                             const uint8_t *prefix_in, const uint8_t *record,
                                             uint16_t record_length, uint8_t *prefix_out,
                                             uint8_t *output, uint16_t output_length,
                                             void *error_first, void *error_second,
                                             uint32_t timeout_s, uint32_t *request_id) {
    return submit({session, req_type, prefix_in, record, record_length, prefix_out, output,
                   output_length, timeout_s, request_id},
                  true, error_first, error_second);
}
