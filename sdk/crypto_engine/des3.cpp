// 3DES in CBC and ECB mode with a stored key (0x040e encrypt, 0x050e
// decrypt, class 4): the plain, "2" and ByCipherMode forms and their
// wrappers. Every request ends with the resend while the daemon mitigates
// the key's usage. Stateless; requests live on the caller's stack.
#include <cstdio>

#include "block_cipher.h"
#include "zym2_crypto.h"

using namespace zym2;

namespace {

// The exported calls pack their arguments into a CipherCall that differs between encryption and
// decryption only in its opcode word, then take one of three paths. The plain path checks the call
// and sends it with mode word 0, and the CBC names are the same path. The by-mode path also checks
// the mode and drops the IV for ECB, and the ECB names enter it with a null IV. The "2" path
// passes the caller's length pointer on to the shared sized sender.
constexpr uint16_t kOpDes3Encrypt = 0x040E;
constexpr uint16_t kOpDes3Decrypt = 0x050E;
constexpr uint32_t kDes3IvLen = 8;

// Room for whole 8-byte blocks: 13 becomes 16 and 16 stays 16. The result is 32 bits wide because
// 65535 becomes 65536, which a uint16_t would turn into 0.
uint32_t des3_rounded(uint16_t length) {
    return round_up(length, 8);
}

// The values are matched to CipherCall by position, so their order must follow its declaration.
// The IV length starts as 8 for every call, and only the ECB path changes it later. The pointers
// are stored as given, so the buffers must stay valid while the call is used.
CipherCall des3_call(uint16_t word, uint32_t session, uint32_t req_type, uint16_t length,
                     const uint8_t *input, const uint8_t *iv, uint64_t key_handle,
                     uint32_t *request_id) {
    return {word, kDes3IvLen, session, req_type, length, input, iv, key_handle, request_id, true};
}

// The output is declared present without looking at the pointer, unlike the by-mode path. The
// capacity comes from the caller because the two directions need different room.
StatusCode des3_plain(const CipherCall &c, uint8_t *output, uint32_t capacity) {
    if (StatusCode rc = check_cipher_call(c)) return rc;
    return send_cipher(c, 0, {true, output, capacity, c.length});
}

// Takes the call by value, so clearing the IV length below touches only this copy. Encryption and
// decryption both come through here and both get the rounded capacity, so a 13-byte decryption is
// given room for 16, where the plain form would give 13.
StatusCode des3_by_mode(CipherCall c, uint8_t *output, uint32_t mode) {
    if (StatusCode rc = check_cipher_call(c)) return rc;
    // Any mode other than CBC and ECB stops here, before a request is sent.
    if (mode != ZYM2_MODE_CBC && mode != ZYM2_MODE_ECB) {
        std::printf("Unsupported dsa encryption mode input\n");
        return kErrBadArgs;
    }
    // Done after the check, which therefore sees an IV length of 8 in both modes; the sender then
    // sees 0 for ECB.
    if (mode == ZYM2_MODE_ECB) c.iv_len = 0;
    // A null output is passed on as absent here, rather than as a present buffer with no address.
    return send_cipher(c, cipher_mode_word(mode),
                       {output != nullptr, output, des3_rounded(c.length), c.length});
}

}  // namespace

// The capacity is the length rounded up to whole blocks, so the caller's buffer must have that
// room: 16 bytes for 13 bytes of input.
extern "C" StatusCode Zym2Encrypt3Des(uint32_t session, uint32_t req_type, uint16_t length,
                                      const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                      uint64_t key_handle, uint32_t *request_id) {
    return des3_plain(
        des3_call(kOpDes3Encrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, des3_rounded(length));
}

// The capacity is the input length unrounded, since decryption gives back no more bytes than it
// takes.
extern "C" StatusCode Zym2Decrypt3Des(uint32_t session, uint32_t req_type, uint16_t length,
                                      const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                      uint64_t key_handle, uint32_t *request_id) {
    return des3_plain(
        des3_call(kOpDes3Decrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, length);
}

extern "C" StatusCode Zym2Encrypt3DesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                                         const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                         uint64_t key_handle, uint32_t *request_id) {
    return Zym2Encrypt3Des(session, req_type, length, input, output, iv, key_handle, request_id);
}

extern "C" StatusCode Zym2Decrypt3DesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                                         const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                         uint64_t key_handle, uint32_t *request_id) {
    return Zym2Decrypt3Des(session, req_type, length, input, output, iv, key_handle, request_id);
}

// The caller states the room through output_length instead of having it derived from the input
// length. No check is made at this level; the call goes straight to the sized sender.
extern "C" StatusCode Zym2Encrypt3Des2(uint32_t session, uint32_t req_type, uint16_t length,
                                       const uint8_t *input, uint8_t *output,
                                       uint64_t *output_length, const uint8_t *iv,
                                       uint64_t key_handle, uint32_t *request_id) {
    return send_cipher_sized(
        des3_call(kOpDes3Encrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, output_length, true, 0);
}

extern "C" StatusCode Zym2Decrypt3Des2(uint32_t session, uint32_t req_type, uint16_t length,
                                       const uint8_t *input, uint8_t *output,
                                       uint64_t *output_length, const uint8_t *iv,
                                       uint64_t key_handle, uint32_t *request_id) {
    // The false here, against true in the encrypting twin, is the only difference apart from the
    // opcode word.
    return send_cipher_sized(
        des3_call(kOpDes3Decrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, output_length, false, 0);
}

// The IV matters for CBC only; for ECB its length is cleared before sending.
extern "C" StatusCode Zym2Encrypt3DesByCipherMode(uint32_t session, uint32_t req_type,
                                                  uint16_t length, const uint8_t *input,
                                                  uint8_t *output, uint32_t mode, const uint8_t *iv,
                                                  uint64_t key_handle, uint32_t *request_id) {
    return des3_by_mode(
        des3_call(kOpDes3Encrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, mode);
}

extern "C" StatusCode Zym2Decrypt3DesByCipherMode(uint32_t session, uint32_t req_type,
                                                  uint16_t length, const uint8_t *input,
                                                  uint8_t *output, uint32_t mode, const uint8_t *iv,
                                                  uint64_t key_handle, uint32_t *request_id) {
    return des3_by_mode(
        des3_call(kOpDes3Decrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, mode);
}

// There is no IV parameter, so null is passed on. This relies on the by-mode path setting the IV
// length to 0 for ECB.
extern "C" StatusCode Zym2Encrypt3DesECB(uint32_t session, uint32_t req_type, uint16_t length,
                                         const uint8_t *input, uint8_t *output, uint64_t key_handle,
                                         uint32_t *request_id) {
    return Zym2Encrypt3DesByCipherMode(session, req_type, length, input, output, ZYM2_MODE_ECB,
                                       nullptr, key_handle, request_id);
}

// Inherits the by-mode capacity, so the output needs room for whole blocks even though this
// decrypts.
extern "C" StatusCode Zym2Decrypt3DesECB(uint32_t session, uint32_t req_type, uint16_t length,
                                         const uint8_t *input, uint8_t *output, uint64_t key_handle,
                                         uint32_t *request_id) {
    return Zym2Decrypt3DesByCipherMode(session, req_type, length, input, output, ZYM2_MODE_ECB,
                                       nullptr, key_handle, request_id);
}
