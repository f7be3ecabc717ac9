// The shared 3DES and AES request: inputs, output, key fields and, for
// 3DES, the resend rule. Builds on the caller's stack.
#include "block_cipher.h"

#include <cstring>

namespace zym2 {

StatusCode send_cipher(const CipherCall &c, uint16_t param1, const CipherOut &out) {
    EngineRequest r(c.word, kClassKey, c.session, c.dma);
    if (c.iv_len) r.in(c.iv, c.iv_len);
    r.key_in(c.key_handle).in(c.input, c.length).params(param1, 0).key(c.key_handle);
    if (out.sent) r.out(out.buf, out.capacity, out.word);
    r.type(c.req_type, c.request_id);
    if (!c.des3) return r.send();
    uint32_t capacity[ZYM2_MAX_BUFFERS];
    std::memcpy(capacity, r.record().out_size, sizeof capacity);
    StatusCode rc = retry_3des_operation(r.send(), &r.record(), capacity);
    // A resent request's answer must fill the output as the first one must.
    if (rc == ZYM2_SUCCESS) rc = unfilled_output(r.record(), capacity);
    // The id of the last send is the one the answer came under.
    if (c.request_id) *c.request_id = r.record().req_id;
    return rc;
}

StatusCode check_cipher_call(const CipherCall &c) {
    if (StatusCode rc = check_request_type(c.req_type, c.request_id)) return rc;
    if (c.length > kEngineDataLimit) return kErrUnsupportedLength;
    return 0;
}

StatusCode send_cipher_sized(const CipherCall &c, uint8_t *output, const uint64_t *output_length,
                             bool encrypt, uint32_t decrypt_block) {
    if (StatusCode rc = check_request_type(c.req_type, c.request_id)) return rc;
    if (encrypt && !output_length) return kErrBadArgs;
    if (!encrypt && decrypt_block && c.length % decrypt_block != 0) return kErrIllegalLength;
    if (c.length > kEngineDataLimit) return kErrUnsupportedLength;
    if (!output_length) return kErrBadArgs;
    auto capacity = static_cast<uint32_t>(*output_length);
    return send_cipher(c, 0, {output != nullptr, output, capacity, capacity});
}

}  // namespace zym2
