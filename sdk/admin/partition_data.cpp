// A partition's private data area (192 write, 193 read, 194 delete) in
// chunks of at most 8140 bytes, the digests over the handles of its keys
// and users (52 for one object, routed by its handle; 32 for all), and the
// unlinked objects (313, through compat_ioctl). Stateless.
#include <cstdio>
#include <cstring>

#include "admin_internal.h"
#include "zym2_partitions.h"

using namespace zym2;

namespace {

// Moves a partition's private data between a caller's buffer and the HSM, and fetches digests and
// counts about its objects. The whole-area calls cut the work into pieces and hand each to the
// matching chunk call, which checks the name and sends one request. The digest calls share a
// version that goes out with the request and comes back renewed: put_version writes it and
// send_hash reads the new one. The simpler digest forms start from version 0 and drop the one
// returned.
constexpr uint16_t kOpWriteChunk = 192;
constexpr uint16_t kOpReadChunk = 193;
constexpr uint16_t kOpDeleteData = 194;
constexpr uint16_t kOpSingleHash = 52;
constexpr uint16_t kOpHandlesHash = 32;
constexpr uint16_t kOpUnlinked = 313;
constexpr uint32_t kUnlinkedReply = 32;
constexpr uint32_t kMinHandleBuffer = 32;

// Digest lengths of hash types 1..11; any other type asks for none.
constexpr uint32_t kDigestLenByHashType[] = {0, 16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28};

// Type 3 gives 32 bytes; type 12 lies past the table and gives 0, as does type 0. The bound comes
// from the table itself, so adding a row is enough to admit a new type.
uint32_t digest_len(uint8_t hash_type) {
    return hash_type < sizeof kDigestLenByHashType / sizeof kDigestLenByHashType[0] ? kDigestLenByHashType[hash_type] : 0;
}

// The private-data calls name their partition without a message.
bool name_ok(const char *name, uint32_t len) {
    return check_name(name, len, kPartitionChars, 0) == ZYM2_SUCCESS;
}

// The version travels as two big-endian halves, low first; the answer
// brings the new one back as high at 8, low at 4.
void put_version(Body &b, uint64_t version, uint32_t kind) {
    // Version 0x0000000100000002 goes out as 2 at byte 0 and 1 at byte 4. The answer has its
    // halves at other offsets, so version_of is not the mirror image of this.
    b.u32(0, static_cast<uint32_t>(version))
        .u32(4, static_cast<uint32_t>(version >> 32))
        .u32(8, kind);
}

// The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t version_of(const uint8_t *reply) {
    return (uint64_t{get_be32(reply + 8)} << 32) | get_be32(reply + 4);
}

// The common end of both digest calls. The request comes in by reference because the single-object
// call has already set its routing key. Digest must hold digest_len(hash_type) bytes, and *version
// changes on success alone.
StatusCode send_hash(Request &req, const Body &b, uint8_t hash_type, uint8_t *digest,
                     uint64_t *version) {
    uint8_t reply[kReplyLen] = {};
    StatusCode rc =
        req.in(b).out(reply, sizeof reply).out_opt(digest, digest_len(hash_type)).send();
    if (rc == ZYM2_SUCCESS) *version = version_of(reply);
    return rc;
}

}  // namespace

// Sends one piece. Total_len and position tell the HSM where the piece stands in the whole
// transfer; keeping the piece within the chunk limit is up to the caller.
extern "C" StatusCode Zym2UpdatePartnPriveDataChunk(uint32_t handle, const char *name,
                                                    uint32_t name_len, const uint8_t *data,
                                                    uint32_t chunk_len, uint32_t total_len,
                                                    uint32_t offset, uint32_t position) {
    if (!data || chunk_len == 0 || !name_ok(name, name_len)) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[52], reply[kReplyLen] = {};
    Body b(body);  // no session handle in this body
    b.u32(20, chunk_len).u32(24, total_len).u32(28, offset).u32(32, position);
    b.text(36, name, name_len, kPartitionField);
    return Request(kOpWriteChunk, handle)
        .in(b)
        .in(data, chunk_len)
        .out(reply, sizeof reply)
        .param1(0)
        .param2(0)
        .send();
}

// Sends the pieces in order and stops at the first failure, with the earlier pieces already sent;
// nothing here takes them back.
extern "C" StatusCode Zym2UpdatePartnPriveData(uint32_t handle, const char *name, uint32_t name_len,
                                               const uint8_t *data, uint32_t len,
                                               uint32_t base_offset) {
    if (len == 0) return ZYM2_ERR_INVALID_INPUT;
    for (uint32_t sent = 0; sent < len;) {
        uint32_t piece =
            len - sent < ZYM2_PRIVATE_DATA_CHUNK ? len - sent : ZYM2_PRIVATE_DATA_CHUNK;
        // A length of 20000 goes out as 8140, 8140 and 3720 bytes, marked first, middle and last,
        // at offsets 0, 8140 and 16280 from the base. Data that fits in one piece is both first
        // and last and gets its own mark.
        bool first = sent == 0, last = sent + piece == len;
        uint32_t position = first && last ? PRIV_DATA_ONLY
                            : first       ? PRIV_DATA_FIRST
                            : last        ? PRIV_DATA_LAST
                                          : PRIV_DATA_MIDDLE;
        StatusCode rc = Zym2UpdatePartnPriveDataChunk(handle, name, name_len, data + sent, piece,
                                                      len, base_offset + sent, position);
        if (rc != ZYM2_SUCCESS) return rc;
        sent += piece;
    }
    return ZYM2_SUCCESS;
}

// On entry *len is the room in buf; afterwards it is the length the HSM reported, which may be
// larger than the buffer and then tells the caller what to provide.
extern "C" StatusCode Zym2GetPartnPriveDatachunk(uint32_t handle, const char *name,
                                                 uint32_t name_len, uint8_t *buf, uint32_t *len,
                                                 uint32_t offset) {
    if (!buf || !len || !name_ok(name, name_len)) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[44], reply[kReplyLen] = {};
    Body b(body);  // no session handle in this body
    b.u32(20, *len).u32(24, offset).text(28, name, name_len, kPartitionField);
    Request req(kOpReadChunk, handle);
    StatusCode rc =
        req.in(b).out(reply, sizeof reply).out(buf, *len).param1(0).param2(0).send();
    // A too-small answer is let through because its reply still carries the length; other failures
    // return with *len unchanged.
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    uint32_t reported = get_be32(reply + 12);
    // Within the buffer, a length is data only as far as it arrived.
    if (rc == ZYM2_SUCCESS && reported <= *len &&
        !reported_fits("private data length", reported, *len, req.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    if (reported > *len) {
        std::printf("Provided buffer is too small");
        // An HSM may report success with a length beyond the buffer. That must not reach the
        // caller as success, so it becomes kBufferTooSmall; the HSM's own too-small code is kept.
        if (rc != ZYM2_HSM_RESPONSE_TOO_SMALL) rc = kBufferTooSmall;
    }
    *len = reported;
    return rc;
}

// Fills the buffer chunk by chunk, and *len ends as the number of bytes gathered. If *len is 0 on
// entry, no request is made and the call succeeds.
extern "C" StatusCode Zym2GetPartnPriveData(uint32_t handle, const char *name, uint32_t name_len,
                                            uint8_t *buf, uint32_t *len, uint32_t base_offset) {
    if (!buf || !len) return ZYM2_ERR_INVALID_INPUT;
    uint32_t total = 0;
    StatusCode rc = ZYM2_SUCCESS;
    while (total < *len) {
        uint32_t asked =
            *len - total < ZYM2_PRIVATE_DATA_CHUNK ? *len - total : ZYM2_PRIVATE_DATA_CHUNK;
        // The chunk call overwrites its length, so asked is kept apart for the comparison below.
        uint32_t got = asked;
        rc = Zym2GetPartnPriveDatachunk(handle, name, name_len, buf + total, &got,
                                        base_offset + total);
        // The failed chunk is not counted: *len covers the complete chunks before it, and the
        // length that chunk reported is not passed on.
        if (rc != ZYM2_SUCCESS) break;
        total += got;
        // A short chunk marks the end of the data. With a buffer of 20000 and 9000 bytes stored,
        // the chunks bring 8140 and 860, and no third request is made.
        if (got < asked) break;
    }
    *len = total;
    return rc;
}

// Names the partition and nothing else: the request carries no offset or length.
extern "C" StatusCode Zym2DeletePartnPriveData(uint32_t handle, const char *name,
                                               uint32_t name_len) {
    if (!name_ok(name, name_len)) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[36], reply[kReplyLen] = {};
    Body b(body);  // no session handle in this body
    b.text(20, name, name_len, kPartitionField);
    return Request(kOpDeleteData, handle).in(b).out(reply, sizeof reply).param1(0).param2(0).send();
}

// *version is both input and output, so it must be set before the call. Kind selects whether the
// object is looked up as a key or as a user.
extern "C" StatusCode Zym2GetPartnSingleHandleHashNew(uint32_t handle, uint64_t object,
                                                      uint8_t hash_type, uint8_t *digest,
                                                      uint64_t *version, uint32_t kind) {
    if (!digest || !version) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[40];
    Body b(body);
    put_version(b, *version, kind);
    b.handle(handle).u64(24, object).u8(32, hash_type);
    Request req(kOpSingleHash, handle);
    req.key(object);  // the daemon sends it to the node that owns the object
    return send_hash(req, b, hash_type, digest, version);
}

extern "C" StatusCode Zym2GetPartnSingleKeyHandleHash(uint32_t handle, uint64_t object,
                                                      uint8_t hash_type, uint8_t *digest) {
    // The version needs a place to be returned to, even though this form has no use for it.
    uint64_t version = 0;
    return Zym2GetPartnSingleHandleHashNew(handle, object, hash_type, digest, &version,
                                           HANDLE_HASH_KEYS);
}

extern "C" StatusCode Zym2GetPartnSingleUserHandleHash(uint32_t handle, uint64_t object,
                                                       uint8_t hash_type, uint8_t *digest) {
    uint64_t version = 0;
    return Zym2GetPartnSingleHandleHashNew(handle, object, hash_type, digest, &version,
                                           HANDLE_HASH_USERS);
}

// Like the key form above, but the caller supplies the version and receives the new one.
extern "C" StatusCode Zym2GetPartnVersionBasedSingleKeyHash(uint32_t handle, uint64_t object,
                                                            uint8_t hash_type, uint8_t *digest,
                                                            uint64_t *version) {
    return Zym2GetPartnSingleHandleHashNew(handle, object, hash_type, digest, version,
                                           HANDLE_HASH_KEYS);
}

// The digest over the whole set: no object handle in the body and no routing key on the request,
// otherwise the same exchange as for a single object.
extern "C" StatusCode Zym2GetPartnHandlesHashNew(uint32_t handle, uint8_t hash_type,
                                                 uint8_t *digest, uint64_t *version,
                                                 uint32_t kind) {
    if (!digest || !version) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[24];
    Body b(body);
    put_version(b, *version, kind);
    b.handle(handle).u8(20, hash_type);
    Request req(kOpHandlesHash, handle);
    return send_hash(req, b, hash_type, digest, version);
}

extern "C" StatusCode Zym2GetPartnKeyHandlesHash(uint32_t handle, uint8_t hash_type,
                                                 uint8_t *digest) {
    uint64_t version = 0;
    return Zym2GetPartnHandlesHashNew(handle, hash_type, digest, &version, HANDLE_HASH_KEYS);
}

extern "C" StatusCode Zym2GetPartnUserHandlesHash(uint32_t handle, uint8_t hash_type,
                                                  uint8_t *digest) {
    uint64_t version = 0;
    return Zym2GetPartnHandlesHashNew(handle, hash_type, digest, &version, HANDLE_HASH_USERS);
}

extern "C" StatusCode Zym2GetPartnVersionBasedKeysHash(uint32_t handle, uint8_t hash_type,
                                                       uint8_t *digest, uint64_t *version,
                                                       uint8_t versioned) {
    // The versioned flag changes the kind that is sent, not the handling of the version: *version
    // is sent and updated either way.
    return Zym2GetPartnHandlesHashNew(handle, hash_type, digest, version,
                                      versioned ? HANDLE_HASH_KEYS_VERSIONED : HANDLE_HASH_KEYS);
}

// The four results are mandatory, while buf itself is not tested and goes out as an optional
// output. Its size must still be at least 32.
extern "C" StatusCode Zym2GetUnlinkedObjects(UnlinkedObjectsArgs *a) {
    if (!a) return ZYM2_ERR_NULL_REQUEST_ID;
    if (a->buf_size < kMinHandleBuffer || !a->result1 || !a->result2 || !a->result3 || !a->result4)
        return ZYM2_ERR_INVALID_INPUT;
    if (!name_ok(a->name, a->name_len)) {
        std::printf("\n Invalid partition len [%d] and Max len [%d]", a->name_len, kPartitionChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    *a->result1 = *a->result2 = *a->result3 = *a->result4 = 0;
    uint8_t body[36], reply[kUnlinkedReply] = {};
    Body b(body);
    b.handle(a->handle).u32(16, a->value).text(20, a->name, a->name_len, kPartitionField);
    StatusCode rc = Request(kOpUnlinked, a->handle)
                        .in(b)
                        .out(reply, sizeof reply)
                        .out_opt(a->buf, a->buf_size)
                        .through_compat_ioctl()
                        .send();
    // The results lie one after another from byte 16 and fill the 32-byte reply to its end.
    if (rc != ZYM2_SUCCESS) return rc;
    *a->result1 = get_be32(reply + 16);
    *a->result2 = get_be32(reply + 20);
    *a->result3 = get_be32(reply + 24);
    *a->result4 = get_be32(reply + 28);
    return ZYM2_SUCCESS;
}
