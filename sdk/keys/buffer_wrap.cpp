// The HSM's AES key wrap of a host buffer (227): the request, its front end
// with the expected output lengths, the AES key's permission check and the
// host-side pad of mechanism 4242, and the variants the import and export
// paths call. Padded copies are wiped before they are freed. Stateless; any
// thread.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wrap_internal.h"
#include "zym2_helpers.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

namespace {

// Wraps or unwraps a host buffer under an AES key held by the HSM. The exported variants settle
// the initial value, mechanism and direction and then pass through Zym2AesWrapUnwrapBufferPad,
// which works out the output length, asks for the key's permission and adds the host-side pad.
// That function hands the data to Zym2AesWrapUnwrapBufferCommon, which builds and sends the
// request and checks the length that comes back. After a successful unwrap under kMechAesKwPkcs5
// the pad is taken off on the way out. A null or short output buffer ends the call with the needed
// length before any wrap request is sent.
constexpr uint32_t kBufferReplyLen = 16;
// AES key wrap works in blocks of 8 bytes, and its output is one block longer than the data it
// wraps.
constexpr uint32_t kKwBlock = 8;

// Mechanisms whose output length is the input's plus or minus 8.
bool plain_length(uint32_t mechanism) {
    return mechanism == kMechAesKw || mechanism == kMechAesKwPkcs5;
}

// The AES key may encrypt (wrap) or decrypt (unwrap); the default KEK is
// not asked.
StatusCode may_use(uint32_t session, uint64_t key, uint32_t wrap) {
    if (key == ZYM2_DEFAULT_KEK_HANDLE) return ZYM2_SUCCESS;
    uint8_t value[16] = {};
    uint32_t len = sizeof value;
    uint32_t id = wrap ? OBJ_ATTR_ENCRYPT : OBJ_ATTR_DECRYPT;
    StatusCode rc = Zym2GetAttribute3(session, key, id, 0, value, &len, nullptr, nullptr, nullptr);
    if (rc != ZYM2_SUCCESS) {
        // A failed read returns its own code, so a caller can tell it from a key that was read and
        // lacks the permission.
        std::printf(wrap ? "Failed to get OBJ_ATTR_ENCRYPT attribute"
                         : "Failed to get OBJ_ATTR_DECRYPT attribute");
        return rc;
    }
    // Permission needs exactly one byte holding the character '1'. A binary 1, an empty value or a
    // longer one counts as not permitted.
    if (len == 1 && value[0] == '1') return ZYM2_SUCCESS;
    if (wrap) {
        std::printf("Error: Encrypt attribute is not set for wrapping key %llu\n",
                    static_cast<unsigned long long>(key));
        return kNoPermEncrypt;
    }
    std::printf("Error: Decrypt flag is not set for unwrapping key %llu \n",
                static_cast<unsigned long long>(key));
    return kNoPermDecrypt;
}

// The 8 bytes a required or optional initial-value pointer names.
StatusCode iv_number(const uint8_t *iv, bool required, uint64_t *out) {
    // A null pointer gives the number 0 either way; whether that is an error depends on the form
    // called. Zero is also the one value Zym2AesWrapUnwrapBufferCommon accepts under kMechAesKwp,
    // so a form that requires the pointer must there be given eight zero bytes.
    if (!iv) {
        *out = 0;
        return required ? ZYM2_HSM_INVALID_PARAMS : ZYM2_SUCCESS;
    }
    *out = get_be64(iv);
    return ZYM2_SUCCESS;
}

// Shared by the six host-key, import and export forms, which differ in direction and in whether
// the initial value may be null. It turns the pointer into a number before anything is asked of
// the HSM.
StatusCode host_key(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                    uint32_t *out_len, uint64_t key, uint32_t mechanism, const uint8_t *iv,
                    uint32_t *request_id, uint32_t wrap, bool iv_required) {
    uint64_t n;
    StatusCode rc = iv_number(iv, iv_required, &n);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2AesWrapUnwrapBufferPad(session, key, in, in_len, n, out, out_len, wrap, request_id,
                                      mechanism);
}

// Plain kMechAesKw is refused here: import and export take the two mechanisms that pad.
bool kw_pad_mechanism(uint32_t mechanism) {
    if (mechanism == kMechAesKwp || mechanism == kMechAesKwPkcs5) return true;
    std::printf("Error : Mechanism %u not supported\n", mechanism);
    return false;
}

}  // namespace

// For a wrap the length is rounded up to a block and one block is added: 20 bytes give rem 4, pad
// 4 and expected 32. For an unwrap one block is taken off, so 32 gives 24; that is an upper bound
// where the data carries a pad, since its size is not known yet.
extern "C" StatusCode getAESWrapUnwrapOutputlen(uint32_t wrap, uint32_t in_len, uint32_t *expected,
                                                uint8_t *pad) {
    if (!expected) return ZYM2_ERR_INVALID_INPUT;
    if (wrap == 1) {
        uint32_t rem = in_len % kKwBlock;
        // With a length already on a block boundary, whatever *pad holds on entry is added, so
        // callers set it to 0 first. A null pad counts as 0.
        uint32_t add = rem ? kKwBlock - rem : (pad ? *pad : 0);
        if (rem && pad) *pad = static_cast<uint8_t>(add);
        *expected = in_len + add + kKwBlock;
        return ZYM2_SUCCESS;
    }
    if (wrap == 0) {
        // A shorter input would make the unsigned subtraction wrap to a huge length.
        if (in_len > 7) {
            *expected = in_len - kKwBlock;
            return ZYM2_SUCCESS;
        }
        std::printf("invalid input exp_out_len %d less than mininum size %d\n",
                    static_cast<int32_t>(in_len), static_cast<int32_t>(kKwBlock));
        return ZYM2_ERR_INVALID_INPUT;
    }
    std::printf("invalid flag type passed %d\n", static_cast<int32_t>(wrap));
    return ZYM2_ERR_INVALID_INPUT;
}

extern "C" StatusCode Zym2AesWrapUnwrapBufferCommon(uint32_t session, uint64_t key,
                                                    const uint8_t *in, uint32_t in_len, uint64_t iv,
                                                    uint8_t *out, uint32_t *out_len, uint32_t wrap,
                                                    uint32_t mechanism, uint32_t *request_id) {
    // Data to unwrap must be whole blocks. Data to wrap may have any length up to kMaxWrapped at
    // this point.
    if (!in || in_len == 0 || in_len > kMaxWrapped || wrap > 1 || (wrap == 0 && in_len % kKwBlock))
        return ZYM2_ERR_INVALID_INPUT;
    // Key wrap with padding forms its own initial value from a constant and the data length, so
    // there is no place for one from the caller.
    if (mechanism == kMechAesKwp && iv != 0) {
        std::printf("IV should not be passed for AES_WRAP_PAD");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[48], reply[kBufferReplyLen] = {};
    Body b(body);
    // The key is named twice: the body carries the handle as zym2_key_handle_on_node gives it,
    // while the request is told the caller's handle through key().
    b.u32(8, mechanism)
        .handle(session)
        .u64(24, zym2_key_handle_on_node(key))
        .u32(32, wrap)
        .u32(36, in_len)
        .u64(40, iv);
    uint32_t capacity = out && out_len ? wire_capacity(*out_len, kBufferReplyLen) : 0;
    Request r(kAesBufferWrap, session);
    r.in(b).in(in, in_len).out(reply, sizeof reply).key(key).request_id(request_id);
    // The reply is output 0 and the data output 1. The delivered(1) below depends on this order.
    if (out && out_len) r.out(out, capacity);
    StatusCode rc = r.reply_fields(sizeof reply).send();
    if (!out_len) return rc;
    // A length beyond the buffer, or beyond what came, is never handed on as
    // if it were there. Other results set it from what the reply holds.
    if (rc != ZYM2_SUCCESS) {
        *out_len = r.reply_be32(12);
        return rc;
    }
    return answer_length("wrap output length", rc, get_be32(reply + 12), capacity,
                         out ? r.delivered(1) : 0, out_len, !out);
}

// The steps depend on each other: lengths first, then permission, pad, room check, request and
// removal of the pad. Wrapping 20 bytes under kMechAesKwPkcs5 starts with expected 28, adds a pad
// of 4, sends 24 and needs 32 bytes of room.
extern "C" StatusCode Zym2AesWrapUnwrapBufferPad(uint32_t session, uint64_t key, const uint8_t *in,
                                                 uint32_t in_len, uint64_t iv, uint8_t *out,
                                                 uint32_t *out_len, uint32_t wrap,
                                                 uint32_t *request_id, uint32_t mechanism) {
    if (!out_len) return ZYM2_ERR_INVALID_INPUT;
    uint32_t expected = 0;
    uint8_t pad = 0;
    if (wrap == 0 && in_len <= 7) {
        std::printf("\n\tError: Invalid input to Unwrap");
        // Called for the message it prints; its result is not needed, as the input is refused
        // either way.
        if (!plain_length(mechanism)) getAESWrapUnwrapOutputlen(wrap, in_len, &expected, &pad);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (plain_length(mechanism)) {
        // getAESWrapUnwrapOutputlen refuses a bad direction itself, but this branch does not call
        // it.
        if (wrap > 1) {
            std::printf("invalid flag type passed %d\n", static_cast<int32_t>(wrap));
            return ZYM2_ERR_INVALID_INPUT;
        }
        expected = wrap ? in_len + kKwBlock : in_len - kKwBlock;
    } else {
        StatusCode rc = getAESWrapUnwrapOutputlen(wrap, in_len, &expected, &pad);
        if (rc != ZYM2_SUCCESS) return rc;
    }
    // Asked before the room check, so even a length query fails on a key that lacks the
    // permission.
    StatusCode rc = may_use(session, key, wrap);
    if (rc != ZYM2_SUCCESS) return rc;

    uint8_t *padded = nullptr;
    uint32_t send_len = in_len;
    if (wrap && mechanism == kMechAesKwPkcs5) {
        // The request refuses such a length anyway; near 4 GiB the padded
        // length would wrap and the copy overrun its buffer.
        if (in_len > kMaxWrapped) return ZYM2_ERR_INVALID_INPUT;
        // The pad is 1 to 8 bytes. A length on a block boundary gets a full block, so there is a
        // pad to remove every time: 16 bytes become 24, and expected becomes 32.
        uint32_t n = kKwBlock - in_len % kKwBlock;
        // A null input stays null. It still allows a length query, and with enough output room the
        // request function refuses it.
        padded = in ? static_cast<uint8_t *>(std::malloc(in_len + n)) : nullptr;
        if (in && !padded) {
            std::printf("%s memory allocation failed\n", "Zym2AesWrapUnwrapBufferPad");
            return ZYM2_ERR_ALLOC;
        }
        if (padded) {
            std::memcpy(padded, in, in_len);
            add_padding(padded + in_len, n);
            in = padded;
        }
        send_len = in_len + n;
        expected += n;
    }
    // The result is stored rather than returned, because the padded copy must still be wiped and
    // freed below.
    if (!out || *out_len < expected) {
        *out_len = expected;
        rc = kBufferTooSmall;
    } else {
        rc = Zym2AesWrapUnwrapBufferCommon(session, key, in, send_len, iv, out, out_len, wrap,
                                           mechanism, request_id);
    }
    if (padded) {
        // At this point send_len is the full size of the allocation, data and pad together.
        OPENSSL_cleanse(padded, send_len);
        std::free(padded);
    }
    // The output is not null here, since a null one ended as kBufferTooSmall. The buffer needs
    // room for the pad as well: 32 wrapped bytes need 24, even if a pad of 4 then leaves 20.
    if (rc == ZYM2_SUCCESS && !wrap && mechanism == kMechAesKwPkcs5) {
        // The pad is checked before its count shortens the output: a bad
        // one never leaves a length past the data.
        uint32_t len = *out_len;
        if (verify_and_remove_aes_padding(out, out_len) != ZYM2_SUCCESS) {
            // The length was saved before the check, which is given out_len to change, so the wipe
            // covers the whole unwrapped output.
            OPENSSL_cleanse(out, len);
            *out_len = 0;
            return ZYM2_HSM_INVALID_PARAMS;
        }
    }
    return rc;
}

extern "C" StatusCode Zym2AesWrapUnwrapBuffer(uint32_t session, uint64_t key, const uint8_t *in,
                                              uint32_t in_len, uint64_t iv, uint8_t *out,
                                              uint32_t wrap) {
    return Zym2AesWrapUnwrapBuffer2(session, key, in, in_len, iv, out, wrap, nullptr);
}

extern "C" StatusCode Zym2AesWrapUnwrapBuffer2(uint32_t session, uint64_t key, const uint8_t *in,
                                               uint32_t in_len, uint64_t iv, uint8_t *out,
                                               uint32_t wrap, uint32_t *request_id) {
    // The buffer is taken to hold exactly the expected length.
    uint32_t len = 0;
    uint8_t pad = 0;
    // Inputs the helper would refuse are skipped and leave len at 0; the call below then refuses
    // them. The final length stays in this local and does not reach the caller.
    if (wrap <= 1 && (wrap == 1 || in_len > 7)) getAESWrapUnwrapOutputlen(wrap, in_len, &len, &pad);
    return Zym2AesWrapUnwrapBufferPad(session, key, in, in_len, iv, out, &len, wrap, request_id,
                                      kMechAesKwp);
}

extern "C" StatusCode Zym2AesWrapUnwrapBuffer3(uint32_t session, uint64_t key, const uint8_t *in,
                                               uint32_t in_len, uint64_t iv, uint8_t *out,
                                               uint32_t *out_len, uint32_t wrap,
                                               uint32_t *request_id) {
    return Zym2AesWrapUnwrapBufferPad(session, key, in, in_len, iv, out, out_len, wrap, request_id,
                                      kMechAesKwp);
}

extern "C" StatusCode Zym2AesWrapUnwrapBuffer4(uint32_t session, uint64_t key, const uint8_t *in,
                                               uint32_t in_len, uint64_t iv, uint8_t *out,
                                               uint32_t *out_len, uint32_t wrap, uint32_t mechanism,
                                               uint32_t *request_id) {
    // Checked before the key's permission is asked for.
    if (!is_aes_kw(mechanism)) return ZYM2_ERR_INVALID_INPUT;
    return Zym2AesWrapUnwrapBufferPad(session, key, in, in_len, iv, out, out_len, wrap, request_id,
                                      mechanism);
}

extern "C" StatusCode Zym2WrapHostKey2(uint32_t session, const uint8_t *in, uint32_t in_len,
                                       uint8_t *out, uint32_t *out_len, uint64_t key,
                                       uint32_t mechanism, const uint8_t *iv,
                                       uint32_t *request_id) {
    return host_key(session, in, in_len, out, out_len, key, mechanism, iv, request_id, 1, true);
}

// A null initial value is accepted here and sent as 0, unlike in Zym2WrapHostKey2.
extern "C" StatusCode Zym2WrapHostKey3(uint32_t session, const uint8_t *in, uint32_t in_len,
                                       uint8_t *out, uint32_t *out_len, uint64_t key,
                                       uint32_t mechanism, const uint8_t *iv,
                                       uint32_t *request_id) {
    return host_key(session, in, in_len, out, out_len, key, mechanism, iv, request_id, 1, false);
}

extern "C" StatusCode Zym2UnWrapHostKey2(uint32_t session, const uint8_t *in, uint32_t in_len,
                                         uint8_t *out, uint32_t *out_len, uint64_t key,
                                         uint32_t mechanism, const uint8_t *iv,
                                         uint32_t *request_id) {
    return host_key(session, in, in_len, out, out_len, key, mechanism, iv, request_id, 0, true);
}

extern "C" StatusCode Zym2UnWrapHostKey3(uint32_t session, const uint8_t *in, uint32_t in_len,
                                         uint8_t *out, uint32_t *out_len, uint64_t key,
                                         uint32_t mechanism, const uint8_t *iv,
                                         uint32_t *request_id) {
    return host_key(session, in, in_len, out, out_len, key, mechanism, iv, request_id, 0, false);
}

extern "C" StatusCode Zym2ImportWrapKey(uint32_t session, const uint8_t *in, uint32_t in_len,
                                        uint8_t *out, uint32_t *out_len, uint64_t key,
                                        uint32_t mechanism, const uint8_t *iv,
                                        uint32_t *request_id) {
    // The mechanism is tested before the initial value, so an unsupported one with a null pointer
    // returns ZYM2_ERR_INVALID_INPUT, not ZYM2_HSM_INVALID_PARAMS.
    if (!kw_pad_mechanism(mechanism)) return ZYM2_ERR_INVALID_INPUT;
    return host_key(session, in, in_len, out, out_len, key, mechanism, iv, request_id, 1, true);
}

extern "C" StatusCode Zym2ExportUnwrapKey(uint32_t session, const uint8_t *in, uint32_t in_len,
                                          uint8_t *out, uint32_t *out_len, uint64_t key,
                                          uint32_t mechanism, const uint8_t *iv,
                                          uint32_t *request_id) {
    if (!kw_pad_mechanism(mechanism)) return ZYM2_ERR_INVALID_INPUT;
    return host_key(session, in, in_len, out, out_len, key, mechanism, iv, request_id, 0, true);
}
