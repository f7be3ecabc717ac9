// MACs with stored keys: the one-shot HMAC and CMAC (0x0607, class 4) with
// its key-check form, their verification, and multi-part HMAC on an HSM
// context through one builder per step (0x0207 start, class 4; 0x0007
// update and 0x0407 finish, class 1) for the plain and verifying chains.
// Stateless; MAC slots live on the caller's stack.
#include <cstdio>
#include <cstring>

#include "engine_frame.h"
#include "hash_tables.h"
#include "zym2_crypto.h"

using namespace zym2;

namespace {

// Builds MAC requests on keys that stay in the HSM and are named by handle. The public functions
// are thin: one-shot calls go through Zym2MacCommon, and the multi-part calls go to a start,
// update or finish builder with a verify flag of 0 or 1, so the plain and verifying chains share
// their code. Zym2MacVerify builds its own request, because the expected MAC is an input there. A
// multi-part message runs start, updates, finish on one context handle with the same hash type,
// and the key handle is given at start alone.
constexpr uint16_t kOpMac = 0x0607;
constexpr uint16_t kOpHmacStart = 0x0207;
constexpr uint16_t kOpHmacUpdate = 0x0007;
constexpr uint16_t kOpHmacFinish = 0x0407;
constexpr uint16_t kMacWord = 8;        // param1 of a MAC
constexpr uint16_t kKeyCheckWord = 10;  // param1 of the key check
constexpr uint16_t kVerifyWord = 9;     // param1 of a verification
// The lowest bit marks verification: 8 and 9 are the MAC pair, 10 and 11 the key-check pair.
constexpr uint16_t kVerifyKeyCheckWord = 11;
constexpr uint16_t kCmacType = 7;  // param2 of CMAC
constexpr uint32_t kMacOutWord = 24;
constexpr uint32_t kHmacSlot = 64;
constexpr uint64_t kCmacDataLimit = 16000;
constexpr uint64_t kHmacVerifyLimit = 16224;
constexpr uint64_t kEngineInputTotal = 0xFFFF;  // dlen is 16 bits

// CMAC has no hash, so its hash_type argument is ignored and 7 is sent; for HMAC the hash type
// itself is param2.
uint16_t type_word(uint32_t mac_type, uint32_t hash_type) {
    return static_cast<uint16_t>(mac_type == ZYM2_MAC_CMAC ? kCmacType : hash_type);
}

// The initial-value input the HMAC requests carry for types 4 to 6.
void hmac_initial_value(EngineRequest &r, uint32_t hash_type) {
    // Other types come back with length 0, and then no input is added at all.
    InitialValue iv = initial_value(hash_type);
    if (iv.len) r.in(iv.bytes, iv.len);
}

// Lets the length checks count the initial value before the request is built.
uint32_t initial_value_len(uint32_t hash_type) {
    return initial_value(hash_type).len;
}

// Returns true when the type was refused and the text printed; the caller then returns the error
// code.
bool refuse_md5(uint32_t hash_type) {
    if (hash_type != MD5_TYPE) return false;
    std::printf("Unsupported hash type MD5 ");
    return true;
}

// The flag decides which text is printed when both values are bad; the return code is the same
// either way. Start tests the context first, update the hash type.
StatusCode check_type_and_context(uint32_t hash_type, uint64_t context, bool context_first) {
    if (context_first && context == 0) {
        std::printf("Invalid Context Handle.");
        return kErrBadArgs;
    }
    if (!hash_type_known(hash_type)) {
        std::printf("Invalid Hash type.");
        return kErrBadArgs;
    }
    if (!context_first && context == 0) {
        std::printf("Invalid Context Handle.");
        return kErrBadArgs;
    }
    return ZYM2_SUCCESS;
}

// Zym2Mac and Zym2Hmac fill this by position, so the field order must match their lists. Swapping
// two neighbours of the same type, such as key_handle and length, would still compile.
struct MacCall {
    uint32_t session, req_type, mac_type, hash_type;
    uint64_t key_handle, length;
    const uint8_t *data;
    uint8_t *mac;
    uint32_t *request_id;
};

// Serves both one-shot calls. The HMAC length limit is what remains of 65535 after 8 bytes for the
// key handle and the initial value: 65463 for types 4 and 5, 65495 for type 6 and 65527 where no
// initial value is sent.
StatusCode Zym2MacCommon(const MacCall &c) {
    if (StatusCode rc = check_request_type(c.req_type, c.request_id)) return rc;
    if (c.mac_type > ZYM2_MAC_CMAC) {
        std::printf("Unsupported mac_type");
        return kErrBadArgs;
    }
    bool cmac = c.mac_type == ZYM2_MAC_CMAC;
    // CMAC has its own, lower limit, so it is left out of the 16-bit total check that follows.
    if (cmac && c.length > kCmacDataLimit) return kErrIncorrectLength;
    if (!cmac && refuse_md5(c.hash_type)) return kErrBadArgs;
    // The request's inputs travel under one 16-bit total: a longer HMAC
    // would be cut to a MAC over other data.
    if (!cmac && c.data && c.length > kEngineInputTotal - 8 - initial_value_len(c.hash_type))
        return kErrUnsupportedLength;
    // Having neither data nor a MAC buffer turns the call into a key check. With data but no
    // buffer it remains an ordinary MAC request without an output.
    bool key_check = !c.data && !c.mac;
    EngineRequest r(kOpMac, kClassKey, c.session);
    if (!cmac) hmac_initial_value(r, c.hash_type);
    r.key_in(c.key_handle).in_opt(c.data, static_cast<uint32_t>(c.length));
    // No buffer size is passed in, so the caller must provide room for the whole result: kCmacLen
    // bytes for CMAC, or the digest size of the hash type.
    if (c.mac) r.out(c.mac, cmac ? kCmacLen : digest_size(c.hash_type), kMacOutWord);
    StatusCode rc =
        r.params(key_check ? kKeyCheckWord : kMacWord, type_word(c.mac_type, c.hash_type))
            .key(c.key_handle)
            .type(c.req_type, c.request_id)
            .send();
    // A key check reports its good outcome with a status of its own, which becomes plain success
    // here. For an ordinary MAC that status is passed on unchanged.
    return key_check && rc == kKeyChecked ? ZYM2_SUCCESS : rc;
}

// Opens a multi-part HMAC on the context. This is the one step that takes the key handle; update
// and finish send just the context, which is also why they use the data class instead of the key
// class.
StatusCode HmacStartCommon(uint32_t session, uint32_t req_type, uint64_t context,
                           uint64_t key_handle, uint32_t hash_type, uint16_t length,
                           const uint8_t *data, uint32_t *request_id, uint16_t verify) {
    if (refuse_md5(hash_type)) return kErrBadArgs;
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc = check_type_and_context(hash_type, context, true)) return rc;
    EngineRequest r(kOpHmacStart, kClassKey, session);
    // Must come before the key handle and the data, the same order as in the one-shot HMAC.
    hmac_initial_value(r, hash_type);
    // The flag is merged into the MAC word, so param1 is 8 for a plain start and 8 | 1 = 9 for a
    // verifying one. The later steps send the bare 0 or 1.
    return r.key_in(key_handle)
        .in_opt(data, length)
        .params(kMacWord | verify, static_cast<uint16_t>(hash_type))
        .context(context)
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

StatusCode HmacUpdateCommon(uint32_t session, uint32_t req_type, uint64_t context,
                            uint32_t hash_type, uint16_t length, const uint8_t *data,
                            uint32_t *request_id, uint16_t verify) {
    if (refuse_md5(hash_type)) return kErrBadArgs;
    // A null pointer is refused even with length 0, unlike in start and finish, which have no such
    // test.
    if (!data) {
        std::printf("NULL message pointer in request");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    if (StatusCode rc = check_type_and_context(hash_type, context, false)) return rc;
    // The unnamed request lives until the end of the full statement, so it still exists while send
    // runs.
    return EngineRequest(kOpHmacUpdate, kClassData, session)
        .in_opt(data, length)
        .params(verify, static_cast<uint16_t>(hash_type))
        .context(context)
        .type(req_type, request_id)
        .send();
}

// The plain finish asks for the MAC; the verifying one sends the expected
// MAC, whose length (its low byte) must be the digest size.
StatusCode HmacFinishCommon(uint32_t session, uint32_t req_type, uint64_t context,
                            uint32_t hash_type, uint16_t length, const uint8_t *data, uint8_t *mac,
                            uint32_t mac_length, uint32_t *request_id, uint16_t verify) {
    if (refuse_md5(hash_type)) return kErrBadArgs;
    // Needed in both directions: the plain chain writes the result here and the verifying chain
    // reads the expected MAC from here.
    if (!mac) {
        std::printf("NULL final hash pointer in request");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (!hash_type_known(hash_type)) {
        std::printf("Invalid Hash type.");
        return kErrBadArgs;
    }
    // The hash type is known to be valid by now, so this can't be the 0 that digest_size gives for
    // unknown types.
    uint32_t size = digest_size(hash_type);
    if (verify && (mac_length & 0xFF) != size) {
        std::printf("Invalid Hash length");
        return kErrBadArgs;
    }
    if (context == 0) {
        std::printf("Invalid Context Handle.");
        return kErrBadArgs;
    }
    // 64 bytes hold the longest digest. A shorter one is followed by zeros: for SHA-384, 48 bytes
    // of MAC and 16 of zero.
    uint8_t slot[kHmacSlot] = {};
    EngineRequest r(kOpHmacFinish, kClassData, session);
    if (verify) {
        // Copies the full digest size, not mac_length, so the caller's buffer must hold that many
        // bytes.
        std::memcpy(slot, mac, size);
        r.in(slot, sizeof slot);
    }
    // The last piece of data may be absent. It comes after the expected MAC when verifying, and it
    // is the first input otherwise.
    r.in_opt(data, length);
    if (!verify) r.out(mac, size);
    return r.params(verify, static_cast<uint16_t>(hash_type))
        .context(context)
        .type(req_type, request_id)
        .send();
}

}  // namespace

// Takes a 64-bit length, so an oversized value reaches the limit checks whole instead of being cut
// on the way in.
extern "C" StatusCode Zym2Mac(uint32_t session, uint32_t req_type, uint32_t mac_type,
                              uint32_t hash_type, uint64_t key_handle, uint64_t length,
                              const uint8_t *data, uint8_t *mac, uint32_t *request_id) {
    return Zym2MacCommon(
        {session, req_type, mac_type, hash_type, key_handle, length, data, mac, request_id});
}

// The 16-bit length can still be too long: 65500 bytes with SHA-512 exceed the 65463 that the
// shared code allows.
extern "C" StatusCode Zym2Hmac(uint32_t session, uint32_t req_type, uint32_t hash_type,
                               uint64_t key_handle, uint16_t length, const uint8_t *data,
                               uint8_t *mac, uint32_t *request_id) {
    return Zym2MacCommon(
        {session, req_type, ZYM2_MAC_HMAC, hash_type, key_handle, length, data, mac, request_id});
}

extern "C" StatusCode Zym2MacVerify(uint32_t session, uint32_t req_type, uint32_t mac_type,
                                    uint32_t hash_type, uint64_t key_handle, uint64_t data_length,
                                    const uint8_t *data, uint32_t mac_length, const uint8_t *mac,
                                    uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (mac_type > ZYM2_MAC_CMAC) {
        std::printf("Received invalid mac type:%d\n", static_cast<int>(mac_type));
        return kErrBadArgs;
    }
    bool cmac = mac_type == ZYM2_MAC_CMAC;
    // For an unknown hash type this is 0, so any non-zero mac_length is then refused.
    uint32_t expected = cmac ? kCmacLen : digest_size(hash_type);
    // This bound also keeps the later copy inside the 64-byte slot, as no digest is longer than
    // that.
    if (mac_length > expected) {
        std::printf("Received invalid mac length. Received:%d, expected:%d\n",
                    static_cast<int>(mac_length), static_cast<int>(expected));
        return kErrBadArgs;
    }
    // Data without an expected MAC leaves nothing to compare with. Leaving out both is allowed and
    // selects the key check below.
    if (data && !mac) {
        std::printf("Error: Inputs 'mac' is NULL");
        return kErrBadArgs;
    }
    // The HMAC limit covers the initial value and the data together: with SHA-512, 64 + 16160 =
    // 16224 passes and one more byte is refused. CMAC carries no initial value and is measured on
    // its data alone.
    uint64_t iv_len = cmac ? 0 : initial_value_len(hash_type);
    if (cmac ? data_length > kCmacDataLimit : iv_len + data_length > kHmacVerifyLimit)
        return kErrIncorrectLength;

    uint8_t slot[kHmacSlot] = {};
    if (mac) std::memcpy(slot, mac, mac_length);
    uint8_t length_word[8];
    put_be64(length_word, mac_length);
    EngineRequest r(kOpMac, kClassKey, session);
    // The expected MAC leads the inputs. CMAC sends its length as a big-endian word and then
    // kCmacLen bytes of the slot; HMAC sends the whole zero-padded slot.
    if (cmac)
        r.in(length_word, sizeof length_word).in(slot, kCmacLen);
    else
        r.in(slot, kHmacSlot);
    if (!cmac) hmac_initial_value(r, hash_type);
    // Needs both to be absent. An expected MAC without data is still a real verification, over an
    // empty message.
    bool key_check = !data && !mac;
    return r.key_in(key_handle)
        .in_opt(data, static_cast<uint32_t>(data_length))
        .params(key_check ? kVerifyKeyCheckWord : kVerifyWord, type_word(mac_type, hash_type))
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

extern "C" StatusCode Zym2HmacStart(uint32_t session, uint32_t req_type, uint64_t context,
                                    uint64_t key_handle, uint32_t hash_type, uint16_t length,
                                    const uint8_t *data, uint32_t *request_id) {
    return HmacStartCommon(session, req_type, context, key_handle, hash_type, length, data,
                           request_id, 0);
}

// Starts the verifying chain. The flag goes out again with each later step, so continue with the
// verifying update and finish, not the plain ones.
extern "C" StatusCode Zym2HmacVerifyStart(uint32_t session, uint32_t req_type, uint64_t context,
                                          uint64_t key_handle, uint32_t hash_type, uint16_t length,
                                          const uint8_t *data, uint32_t *request_id) {
    return HmacStartCommon(session, req_type, context, key_handle, hash_type, length, data,
                           request_id, 1);
}

extern "C" StatusCode Zym2HmacUpdate(uint32_t session, uint32_t req_type, uint64_t context,
                                     uint32_t hash_type, uint16_t length, const uint8_t *data,
                                     uint32_t *request_id) {
    return HmacUpdateCommon(session, req_type, context, hash_type, length, data, request_id, 0);
}

extern "C" StatusCode Zym2HmacVerifyUpdate(uint32_t session, uint32_t req_type, uint64_t context,
                                           uint32_t hash_type, uint16_t length, const uint8_t *data,
                                           uint32_t *request_id) {
    return HmacUpdateCommon(session, req_type, context, hash_type, length, data, request_id, 1);
}

// Passes 0 as the MAC length because the plain finish doesn't test it; the buffer must have room
// for the full digest.
extern "C" StatusCode Zym2HmacFinish(uint32_t session, uint32_t req_type, uint64_t context,
                                     uint32_t hash_type, uint16_t length, const uint8_t *data,
                                     uint8_t *mac, uint32_t *request_id) {
    return HmacFinishCommon(session, req_type, context, hash_type, length, data, mac, 0, request_id,
                            0);
}

extern "C" StatusCode Zym2HmacVerifyFinish(uint32_t session, uint32_t req_type, uint64_t context,
                                           uint32_t hash_type, uint16_t length, const uint8_t *data,
                                           uint32_t mac_length, const uint8_t *mac,
                                           uint32_t *request_id) {
    // The cast lets both finishes share one builder. With the flag at 1 the buffer is just the
    // source of a copy and isn't added as an output, so the caller's const data isn't written.
    return HmacFinishCommon(session, req_type, context, hash_type, length, data,
                            const_cast<uint8_t *>(mac), mac_length, request_id, 1);
}
