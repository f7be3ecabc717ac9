// Digests on the crypto engine (class 1, `param2` the hash type): one-shot
// (0x0606) and start (0x0206), update (0x0006), finish (0x0406) on an HSM
// context; and SHA-3/SHAKE as a management request (opcode 277). Types 4
// to 6 carry their initial hash value, 7 to 11 an empty input in its
// place. Stateless; requests live on the caller's stack.
#include <cstdio>

#include "engine_frame.h"
#include "hash_tables.h"
#include "zym2_crypto.h"

using namespace zym2;

namespace {

// The three streaming steps differ in two bits above 0x0006: 0x0200 opens a digest, 0x0400 closes
// it, and the one-shot opcode sets both (0x0200 | 0x0400 = 0x0600).
constexpr uint16_t kOpDigestOneShot = 0x0606;
constexpr uint16_t kOpDigestStart = 0x0206;
constexpr uint16_t kOpDigestUpdate = 0x0006;
constexpr uint16_t kOpDigestFinish = 0x0406;
constexpr uint32_t kDigestWord = 24;  // descriptor word of a digest output
constexpr uint16_t kOpSha3 = 277;
constexpr uint32_t kSha3ReplyHeader = 16;
constexpr uint32_t kSha3Limit = 8000;

// The initial-value input of the one-shot digest and the digest start.
void initial_value_input(EngineRequest &r, uint32_t hash_type) {
    // Call this before the message is added, since inputs go out in the order they are added. A
    // type below 7 with no initial value adds nothing, so the message comes first; from 7 up the
    // empty input keeps the message in second place.
    InitialValue iv = initial_value(hash_type);
    if (iv.len)
        r.in(iv.bytes, iv.len);
    else if (hash_type >= 7)
        r.in(nullptr, 0);
}

// Shared by the three calls that work on a context. The type is tested first, so a call with both
// arguments wrong reports the type. Success is zero, which lets callers return any other result
// straight from an if.
StatusCode check_type_and_context(uint32_t hash_type, uint64_t context) {
    if (!hash_type_known(hash_type)) {
        std::printf("Invalid Hash type.");
        return kErrBadArgs;
    }
    if (context == 0) {
        std::printf("Invalid Context Handle.");
        return kErrBadArgs;
    }
    return ZYM2_SUCCESS;
}

// Relies on the fixed-length SHA-3 types being numbered without a gap from SHA3_256_TYPE to
// SHA3_224_TYPE. Whatever else passes the range test in Zym2SHA3 is treated as SHAKE, whose output
// length the caller chooses.
bool is_sha3_digest(uint32_t hash_type) {
    return hash_type >= SHA3_256_TYPE && hash_type <= SHA3_224_TYPE;
}

}  // namespace

// There is no capacity argument for the digest: the buffer must hold digest_size(hash_type) bytes.
extern "C" StatusCode Zym2Hash(uint32_t session, uint32_t req_type, uint32_t hash_type,
                               uint16_t length, const uint8_t *message, uint8_t *digest,
                               uint32_t *request_id) {
    // An empty message may come with a null pointer; a null pointer with a length is refused.
    if ((!message && length) || !digest) {
        std::printf("NULL message / hash pointer in request");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    // Tested ahead of the general type check so that MD5 gets its own text.
    if (hash_type == MD5_TYPE) {
        std::printf("Unsupported hash type MD5 ");
        return kErrBadArgs;
    }
    if (!hash_type_known(hash_type)) {
        std::printf("Invalid Hash Size.");
        return kErrBadArgs;
    }
    EngineRequest r(kOpDigestOneShot, kClassData, session);
    initial_value_input(r, hash_type);
    uint32_t size = digest_size(hash_type);
    return r.in(message, length)
        .out(digest, size, kDigestWord)
        .params(0, static_cast<uint16_t>(hash_type))
        .type(req_type, request_id)
        .send();
}

// Opens a digest in the HSM context and may already carry the first data, which is optional. The
// type has to be passed again to each later step, because every request carries it in param2.
extern "C" StatusCode Zym2HashStart(uint32_t session, uint32_t req_type, uint64_t context,
                                    uint32_t hash_type, uint16_t length, const uint8_t *data,
                                    uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    if (StatusCode rc = check_type_and_context(hash_type, context)) return rc;
    EngineRequest r(kOpDigestStart, kClassData, session);
    initial_value_input(r, hash_type);
    return r.in_opt(data, length)
        .params(0, static_cast<uint16_t>(hash_type))
        .context(context)
        .type(req_type, request_id)
        .send();
}

// Unlike start and finish, this step insists on a data pointer, even when the length is 0. The
// initial value is not sent again; it went out with the start.
extern "C" StatusCode Zym2HashUpdate(uint32_t session, uint32_t req_type, uint64_t context,
                                     uint32_t hash_type, uint16_t length, const uint8_t *data,
                                     uint32_t *request_id) {
    if (!data) {
        std::printf("NULL message pointer in request");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    if (StatusCode rc = check_type_and_context(hash_type, context)) return rc;
    return EngineRequest(kOpDigestUpdate, kClassData, session)
        .in(data, length)
        .params(0, static_cast<uint16_t>(hash_type))
        .context(context)
        .type(req_type, request_id)
        .send();
}

// Closes the digest. A last piece of data may be given or left out, and the digest buffer must
// hold digest_size(hash_type) bytes.
extern "C" StatusCode Zym2HashFinish(uint32_t session, uint32_t req_type, uint64_t context,
                                     uint32_t hash_type, uint16_t length, const uint8_t *data,
                                     uint8_t *digest, uint32_t *request_id) {
    if (!digest) {
        std::printf("NULL final hash pointer in request");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    if (StatusCode rc = check_type_and_context(hash_type, context)) return rc;
    return EngineRequest(kOpDigestFinish, kClassData, session)
        .in_opt(data, length)
        .out(digest, digest_size(hash_type), kDigestWord)
        .params(0, static_cast<uint16_t>(hash_type))
        .context(context)
        .type(req_type, request_id)
        .send();
}

// hash_length works both ways: on entry the room in hash (for SHAKE, the output length wanted), on
// return the length produced.
extern "C" StatusCode Zym2SHA3(uint32_t session, uint32_t req_type, uint32_t hash_type,
                               uint16_t length, const uint8_t *message, uint16_t *hash_length,
                               uint8_t *hash, uint32_t *request_id) {
    if (!message && length) {
        std::printf("NULL message pointer in request");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    if (hash_type < SHA3_256_TYPE || hash_type > SHAKE_256_TYPE) {
        std::printf("Unsupported hash type");
        return kErrBadArgs;
    }
    if (!hash_length) {
        std::printf("NULL hash_length pointer in request");
        return kErrBadArgs;
    }
    // A null hash asks for the length: SHA3-256 stores 32 and nothing is sent. SHAKE has no fixed
    // length to report, so there it is an error. This precedes the zero test below, so a query may
    // come in with *hash_length at 0.
    if (!hash) {
        if (!is_sha3_digest(hash_type)) {
            std::printf("NULL hash pointer in request");
            return kErrBadArgs;
        }
        *hash_length = static_cast<uint16_t>(digest_size(hash_type));
        return kResponseTooSmall;
    }
    if (*hash_length == 0) {
        std::printf("zero hash_length in request");
        return kErrBadArgs;
    }
    if (length > kSha3Limit) {
        std::printf("Message length %u exceeds limit %d\n", length, kSha3Limit);
        return kErrInvalidInput;
    }
    // The limit applies to the length passed in, not to the digest size: SHA3-256 with 9000 is
    // refused although it would produce 32 bytes.
    if (*hash_length > kSha3Limit) {
        std::printf("%s:%d Error: hash length %u exceeds limit %d\n", __func__, __LINE__,
                    *hash_length, kSha3Limit);
        return kErrInvalidInput;
    }
    if (is_sha3_digest(hash_type) && *hash_length < digest_size(hash_type)) {
        std::printf("Invalid Hash length.");
        return kErrBadArgs;
    }
    // A SHA-3 digest ignores spare room: SHA3-256 with *hash_length at 64 produces 32 bytes. SHAKE
    // fills the whole length asked for.
    uint16_t produced =
        is_sha3_digest(hash_type) ? static_cast<uint16_t>(digest_size(hash_type)) : *hash_length;
    // Static, so the pointer put into the request stays valid after a pending return.
    static const uint8_t kZeroWord[4] = {};
    Request r(kOpSha3, session);
    // The reply header is not examined: an output without a buffer.
    r.in(kZeroWord, sizeof kZeroWord)
        .in_opt(message, length)
        .out(nullptr, kSha3ReplyHeader)
        .out(hash, produced)
        .param2(static_cast<uint16_t>(hash_type))
        .type(req_type)
        .request_id(request_id)
        .no_reply_word()
        .whole_outputs();
    r.record().dma_mode = global_dma_mode;
    StatusCode rc = r.send();
    // The length is known before the answer arrives, so a pending request reports it too. After
    // any other result the caller's value stays as it was.
    if (rc == ZYM2_SUCCESS || rc == kErrPending) *hash_length = produced;
    return rc;
}
