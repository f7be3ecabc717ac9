// Finding keys: by a template built from criteria or given by the caller
// (22, 191, 205), and the list of every key a user may see (242, 206, 243).
// Stateless; the find-all buffer is allocated and freed within the call.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "key_requests.h"
#include "zym2_helpers.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

// Finds key handles, either by matching a template or by listing what a user may see. The numbered
// finds gather their arguments into a record in Zym2FindKeyCommon, ZymFindKey builds a template
// from it, and Zym2FindKeyWithTemplateCommon sends it; the forms given a template go straight to
// that last step. The list forms have their own request in Zym2FindAllKeysCommon. In both families
// *count is the room in the caller's arrays on entry and, after a normal answer, the entries
// written or the number found.
constexpr uint32_t kFindReplyLen = 24;
constexpr uint32_t kTemplateRoom = kCheckedInputLimit - 32;
constexpr uint32_t kPreparedHandles = 32;  // asked for in the daemon's prepared finds
// At 9 bytes an entry, a full list takes 8820 bytes.
constexpr uint32_t kMaxListed = 980;
// Entries are packed, so this is the step from one to the next. A struct with the same two fields
// would usually be padded to 16 and could not be laid over them.
constexpr uint32_t kListEntry = 9;  // u64 handle, flag byte

// ZymFindKey uses this to refuse other opcodes, among them the find-all ones, which have a
// different request body.
bool find_opcode(uint16_t opcode) {
    return opcode == kFindKey || opcode == kFindFromIndex || opcode == kFindFromIndexAsCount;
}

// Partition 0 means the session's own (bits 29-24).
uint8_t partition_of(uint32_t session, uint8_t partition) {
    // Session 0x05000012 gives partition 5. The mask drops the top two bits, so 0xC5000012 gives 5
    // as well. A partition named by the caller is passed on unmasked.
    return partition ? partition : static_cast<uint8_t>((session >> 24) & 0x3F);
}

// Runs before the template is built. The label is tested first, so a reserved label is reported
// with its own code even if the class or type is also wrong.
StatusCode check_criteria(const KeyAttrSet &a) {
    if (reserved_label(a.label, a.label_len)) return kBadLabel;
    if (!validate_key_class_arg(a.key_class)) {
        std::printf("Invalid key class %d \n", static_cast<int32_t>(a.key_class));
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (!validate_key_type_arg(a.key_type)) {
        std::printf("Invalid key type %d \n", static_cast<int32_t>(a.key_type));
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// Entries of a template, for the forms that send a caller's template.
StatusCode validated_count(const uint8_t *tmpl, uint32_t len, uint32_t *count) {
    // Whatever code the validation gives, the caller sees ZYM2_ERR_INVALID_INPUT. On success
    // *count holds the number of attributes, which the template header needs.
    if (!tmpl || validateTemplateFromUser2(len, tmpl, count, TEMPLATE_OP_FIND) != ZYM2_SUCCESS)
        return ZYM2_ERR_INVALID_INPUT;
    return ZYM2_SUCCESS;
}

// The positional criteria of the numbered finds.
struct Criteria {
    // The finds fill this struct by position, so the order of the fields must match their
    // initializer lists. Swapping neighbours of the same type, such as class and type, would
    // compile and search for the wrong thing.
    uint32_t key_class, key_type;
    uint8_t token;
    uint32_t *sessions;
    uint8_t session_count;
    const uint16_t *users;
    uint8_t user_count;
    const uint8_t *id;
    uint32_t id_len;
    const char *label;
    uint32_t label_len;
    const uint8_t *modulus;
    uint32_t modulus_len;
};

// A check value given as a number: 8 big-endian bytes, none for 0.
struct KcvNumber {
    // The full width is used whatever the number: 0x123456 becomes 00 00 00 00 00 12 34 56. A
    // shorter check value has to be given as bytes through the forms that take a pointer and
    // length.
    uint8_t bytes[8];
    explicit KcvNumber(uint64_t v) { put_be64(bytes, v); }
};

// Spreads the criteria back into the long argument list, so that each numbered find states just
// what sets it apart: opcode, start index, check value, extras, cookie and target.
StatusCode find_positional(uint32_t session, uint16_t opcode, uint8_t partition, uint64_t start,
                           const Criteria &c, const uint8_t *kcv, uint32_t kcv_len,
                           const TemplateExtras *extras, uint64_t *handles, uint32_t *count,
                           uint64_t *cookie, void *target, uint32_t *request_id) {
    return Zym2FindKeyCommon(session, opcode, partition, start, c.key_class, c.key_type, c.token,
                             c.sessions, c.session_count, c.users, c.user_count, c.id, c.id_len,
                             c.label, c.label_len, c.modulus, c.modulus_len, kcv, kcv_len, extras,
                             handles, count, cookie, target, request_id);
}

StatusCode find_kcv_number(uint32_t session, uint16_t opcode, uint8_t partition, uint64_t start,
                           const Criteria &c, uint64_t kcv, uint64_t *handles, uint32_t *count,
                           uint32_t *request_id) {
    // The attribute set points at these bytes instead of copying them, so the object has to stay
    // on this frame until the find returns.
    KcvNumber k(kcv);
    // Zero means that the check value is no criterion, so a check value of eight zero bytes can be
    // searched for by the byte forms but not by this one.
    return find_positional(session, opcode, partition, start, c, kcv ? k.bytes : nullptr,
                           kcv ? 8 : 0, nullptr, handles, count, nullptr, nullptr, request_id);
}

}  // namespace

// Sets the starting point from which a search is narrowed. The flags get 0xFF so that a flag
// nobody set differs from one asked to be 0. Pointers and lengths for the id, label, modulus and
// check value are not touched, so a new record must be zeroed before this call, as
// Zym2FindKeyCommon does.
extern "C" void default_search_criteria(KeyAttrSet *a) {
    if (!a) return;
    a->key_class = ZYM2_ANY;
    a->key_type = ZYM2_ANY;
    a->token = 0xFF;
    a->extractable = 0xFF;
    a->derive = 0xFF;
    a->splittable = 0xFF;
    a->is_split = 0xFF;
    a->session_count = 0;
    a->user_count = 0;
}

// Sends the find and sorts the answer. With handles and room it lists matches, with null handles
// it reports how many were found, and with a target it prepares a request and returns without
// results. A null count is refused, since it says how much room there is.
extern "C" StatusCode Zym2FindKeyWithTemplateCommon(uint32_t session, uint16_t opcode,
                                                    uint8_t partition, uint64_t start_index,
                                                    const uint8_t *tmpl, uint32_t tmpl_len,
                                                    uint32_t attr_count, uint64_t *handles,
                                                    uint32_t *count, uint64_t *cookie, void *target,
                                                    uint32_t *request_id) {
    if (!tmpl || !count) return ZYM2_ERR_INVALID_INPUT;
    if (tmpl_len > kTemplateRoom) return ZYM2_ERR_INPUT_TOO_BIG;
    uint8_t body[20], reply[kFindReplyLen] = {};
    Body b(body);
    b.handle(session).u32(16, partition_of(session, partition));
    // The as-count opcode takes a 32-bit start index and the others a 64-bit one at the same
    // offset. In big-endian form the two put a small number in different bytes, so the width has
    // to follow the opcode.
    if (opcode == kFindFromIndexAsCount)
        b.u32(0, static_cast<uint32_t>(start_index));
    else
        b.u64(0, start_index);
    TemplateHeader header(attr_count, tmpl_len);
    // Kept apart because *count is overwritten with the result while the room is still needed for
    // checking.
    uint32_t capacity = *count;
    Request r(opcode, session);
    r.in(b).in(header.bytes, sizeof header.bytes).in(tmpl, tmpl_len);
    r.out(reply, sizeof reply);
    if (handles && capacity)
        r.out(handles, capacity * 8);
    else if (target && !capacity)
        r.out(nullptr, kPreparedHandles * 8);
    // The cookie goes in through the request's record and is read back from it after sending.
    if (cookie) r.record().cluster_cookie = *cookie;
    StatusCode rc = r.target(target).request_id(request_id).reply_fields(sizeof reply).send();
    // Nothing has been answered yet for a prepared find, so the count, the cookie and the handles
    // stay as they were.
    if (target) return rc;
    // Placed before the result is tested, so the caller gets the record's cookie after a failed
    // find as well.
    if (cookie) *cookie = r.record().cluster_cookie;
    // A reply that was too small is no reason to stop: it still tells how many keys were found and
    // may hold part of the handles.
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    uint32_t found = r.reply_be32(16);
    // Handles given with no room fall into neither branch below, and *count stays 0.
    if (handles && capacity) {
        uint32_t listed = 0;
        // The number claimed is held against the room and against the whole 8-byte handles that
        // arrived, so a wrong count in the reply cannot make the loop run over bytes that were not
        // delivered.
        rc = listed_entries("key handle count", rc, found, capacity, r.delivered(1) / 8, &listed);
        // In this case *count is not updated, and the handle buffer may hold raw bytes from the
        // reply. A caller must not read it.
        if (rc == ZYM2_ERR_INVALID_MEMCPY) return rc;
        // Only the handles that came are turned to host order: the rest of
        // the buffer is the caller's.
        for (uint32_t i = 0; i < listed; ++i) {
            // The conversion is done in place: all eight bytes are read before the result is
            // stored over them.
            uint8_t *at = reinterpret_cast<uint8_t *>(handles + i);
            handles[i] = get_be64(at);
        }
        *count = listed;
    } else if (!handles) {
        *count = found;
    }
    // This may still be ZYM2_HSM_RESPONSE_TOO_SMALL with a valid *count, so that code alone does
    // not mean there is no result.
    return rc;
}

// The record form. It completes the caller's record, builds a template from it, searches and frees
// the template again. The record's count is both the room given and the result.
extern "C" StatusCode ZymFindKey(FindKeyArgs *args) {
    if (!args) return ZYM2_HSM_INVALID_PARAMS;
    // Tested before the criteria, because it decides the layout of the request.
    if (!find_opcode(args->opcode)) return kBadFindOpcode;
    KeyAttrSet &a = args->attrs;
    StatusCode rc = check_criteria(a);
    if (rc != ZYM2_SUCCESS) return rc;
    // Fields that are not search criteria are cleared in the caller's record, so that leftovers
    // from another operation do not narrow the search. The extractable flag is reset too and
    // cannot be searched by here, while derive, splittable and is_split keep what the caller set.
    a.op = TEMPLATE_OP_FIND;
    a.manage_m_value = 0;
    a.value_len = 0;
    a.crt_len = 0;
    a.public_exponent = 0;
    a.curve_id = 0;
    a.prime_bits = 0;
    a.base_len = 0;
    a.prime = nullptr;
    a.base = nullptr;
    a.extractable = 0xFF;
    args->template_bytes = CreateTemplate(&a, &args->template_len, &args->template_count);
    if (!args->template_bytes) return ZYM2_ERR_TEMPLATE_SETUP;
    rc = Zym2FindKeyWithTemplateCommon(
        args->session, args->opcode, args->partition, static_cast<uint32_t>(args->start_index),
        args->template_bytes, args->template_len, args->template_count, args->handles, &args->count,
        &args->cookie, args->prepare_target, reinterpret_cast<uint32_t *>(&args->request_id));
    // There is no return between the build and this line, so the template is freed whatever the
    // search gave. Clearing the pointer keeps the caller's record from naming freed memory.
    std::free(args->template_bytes);
    args->template_bytes = nullptr;
    return rc;
}

// Turns positional arguments into the record ZymFindKey takes and copies the results back. The
// record holds pointers to the caller's arrays, not copies.
extern "C" StatusCode Zym2FindKeyCommon(
    uint32_t session, uint16_t opcode, uint8_t partition, uint64_t start_index, uint32_t key_class,
    uint32_t key_type, uint8_t token, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
    const uint8_t *kcv, uint32_t kcv_len, const TemplateExtras *extras, uint64_t *handles,
    uint32_t *count, uint64_t *cookie, void *target, uint32_t *request_id) {
    if (!count) return ZYM2_ERR_INVALID_INPUT;
    FindKeyArgs f;
    // Gives null pointers and zero lengths to everything that is not assigned below;
    // default_search_criteria sets just part of the record.
    std::memset(&f, 0, sizeof f);
    // The defaults come before the arguments, which then replace some of them. Done the other way
    // round, class, type, token and the two counts would be lost.
    default_search_criteria(&f.attrs);
    KeyAttrSet &a = f.attrs;
    a.key_class = key_class;
    a.key_type = key_type;
    a.token = token;
    a.session_handles = sessions;
    a.session_count = session_count;
    a.user_ids = users;
    a.user_count = user_count;
    a.id = id;
    a.id_len = id_len;
    a.label = label;
    a.label_len = label_len;
    a.modulus = modulus;
    // The attribute set measures the modulus in bits: 256 bytes become 2048, and no modulus gives
    // 0.
    a.modulus_bits = modulus_len * 8;
    a.kcv = kcv;
    a.kcv_len = kcv_len;
    // Comes last, so that the extras are applied over the defaults and the positional values.
    apply_extras(a, extras);
    f.session = session;
    f.opcode = opcode;
    f.partition = partition;
    f.start_index = start_index;
    f.count = *count;
    f.handles = handles;
    f.prepare_target = target;
    if (cookie) f.cookie = *cookie;
    StatusCode rc = ZymFindKey(&f);
    *count = f.count;
    // Like the count, the cookie is copied back whatever the result. If the search was refused
    // before sending, both still hold what the caller passed in.
    if (cookie) *cookie = f.cookie;
    // A prepared find leaves the caller's request id alone. Otherwise the id is copied even on
    // failure, and it is 0 if nothing was sent, since the record started zeroed.
    if (request_id && !target) *request_id = static_cast<uint32_t>(f.request_id);
    return rc;
}

// Searches from the beginning, with the check value as a number. To learn how many keys match,
// pass null handles; to list them, pass the array and its room in *count.
extern "C" StatusCode Zym2FindKey(uint32_t session, uint8_t partition, uint32_t key_class,
                                  uint32_t key_type, uint8_t token, uint32_t *sessions,
                                  uint8_t session_count, const uint16_t *users, uint8_t user_count,
                                  const uint8_t *id, uint32_t id_len, const char *label,
                                  uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
                                  uint64_t kcv, uint64_t *handles, uint32_t *count) {
    Criteria c{key_class, key_type, token, sessions,  session_count, users,      user_count,
               id,        id_len,   label, label_len, modulus,       modulus_len};
    return find_kcv_number(session, kFindKey, partition, 0, c, kcv, handles, count, nullptr);
}

extern "C" StatusCode Zym2FindKey2(uint32_t session, uint8_t partition, uint32_t key_class,
                                   uint32_t key_type, uint8_t token, uint32_t *sessions,
                                   uint8_t session_count, const uint16_t *users, uint8_t user_count,
                                   const uint8_t *id, uint32_t id_len, const char *label,
                                   uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
                                   const uint8_t *kcv, uint32_t kcv_len, uint64_t *handles,
                                   uint32_t *count) {
    // The same search without extras; the check value is already in bytes and needs no conversion.
    return Zym2FindKey3(session, partition, key_class, key_type, token, sessions, session_count,
                        users, user_count, id, id_len, label, label_len, modulus, modulus_len, kcv,
                        kcv_len, nullptr, handles, count);
}

extern "C" StatusCode Zym2FindKey3(uint32_t session, uint8_t partition, uint32_t key_class,
                                   uint32_t key_type, uint8_t token, uint32_t *sessions,
                                   uint8_t session_count, const uint16_t *users, uint8_t user_count,
                                   const uint8_t *id, uint32_t id_len, const char *label,
                                   uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
                                   const uint8_t *kcv, uint32_t kcv_len,
                                   const TemplateExtras *extras, uint64_t *handles,
                                   uint32_t *count) {
    Criteria c{key_class, key_type, token, sessions,  session_count, users,      user_count,
               id,        id_len,   label, label_len, modulus,       modulus_len};
    // No cookie, target or request id is passed, so this form runs at once and has no state to
    // continue from.
    return find_positional(session, kFindKey, partition, 0, c, kcv, kcv_len, extras, handles, count,
                           nullptr, nullptr, nullptr);
}

extern "C" StatusCode Zym2FindKeyFromIndex(uint32_t session, uint8_t partition,
                                           uint64_t start_index, uint32_t key_class,
                                           uint32_t key_type, uint8_t token, uint32_t *sessions,
                                           uint8_t session_count, const uint16_t *users,
                                           uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                           const char *label, uint32_t label_len,
                                           const uint8_t *modulus, uint32_t modulus_len,
                                           uint64_t kcv, uint64_t *handles, uint32_t *count) {
    // The older signature without a request id.
    return Zym2FindKeyFromIndex2(session, partition, start_index, key_class, key_type, token,
                                 sessions, session_count, users, user_count, id, id_len, label,
                                 label_len, modulus, modulus_len, kcv, handles, count, nullptr);
}

extern "C" StatusCode Zym2FindKeyFromIndex2(
    uint32_t session, uint8_t partition, uint64_t start_index, uint32_t key_class,
    uint32_t key_type, uint8_t token, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
    uint64_t kcv, uint64_t *handles, uint32_t *count, uint32_t *request_id) {
    Criteria c{key_class, key_type, token, sessions,  session_count, users,      user_count,
               id,        id_len,   label, label_len, modulus,       modulus_len};
    // The check value is a number here, with 0 for none. Zym2FindKeyFromIndex4 and
    // Zym2FindKeyFromIndex5 take it as bytes.
    return find_kcv_number(session, kFindFromIndex, partition, start_index, c, kcv, handles, count,
                           request_id);
}

// The numbered find that can be prepared instead of run. With a target, *count keeps its entry
// value and request_id is not written. It has no check value among its criteria.
extern "C" StatusCode Zym2FindKeyFromIndex3(
    uint32_t session, uint8_t partition, uint64_t start_index, uint32_t key_class,
    uint32_t key_type, uint8_t token, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
    uint64_t *handles, uint32_t *count, void *target, uint32_t *request_id) {
    Criteria c{key_class, key_type, token, sessions,  session_count, users,      user_count,
               id,        id_len,   label, label_len, modulus,       modulus_len};
    return find_positional(session, kFindFromIndex, partition, start_index, c, nullptr, 0, nullptr,
                           handles, count, nullptr, target, request_id);
}

extern "C" StatusCode Zym2FindKeyFromIndex4(uint32_t session, uint8_t partition,
                                            uint64_t start_index, uint32_t key_class,
                                            uint32_t key_type, uint8_t token, uint32_t *sessions,
                                            uint8_t session_count, const uint16_t *users,
                                            uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                            const char *label, uint32_t label_len,
                                            const uint8_t *modulus, uint32_t modulus_len,
                                            const uint8_t *kcv, uint32_t kcv_len, uint64_t *handles,
                                            uint32_t *count, uint32_t *request_id) {
    // The null stands for the extras, which Zym2FindKeyFromIndex5 adds.
    return Zym2FindKeyFromIndex5(session, partition, start_index, key_class, key_type, token,
                                 sessions, session_count, users, user_count, id, id_len, label,
                                 label_len, modulus, modulus_len, kcv, kcv_len, nullptr, handles,
                                 count, request_id);
}

extern "C" StatusCode Zym2FindKeyFromIndex5(
    uint32_t session, uint8_t partition, uint64_t start_index, uint32_t key_class,
    uint32_t key_type, uint8_t token, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
    const uint8_t *kcv, uint32_t kcv_len, const TemplateExtras *extras, uint64_t *handles,
    uint32_t *count, uint32_t *request_id) {
    Criteria c{key_class, key_type, token, sessions,  session_count, users,      user_count,
               id,        id_len,   label, label_len, modulus,       modulus_len};
    // Takes the check value as bytes together with extras and a request id, but offers neither
    // cookie nor target.
    return find_positional(session, kFindFromIndex, partition, start_index, c, kcv, kcv_len, extras,
                           handles, count, nullptr, nullptr, request_id);
}

// The start index is 32 bits wide in the as-count forms, matching the 4-byte field this opcode has
// in the request.
extern "C" StatusCode Zym2FindKeyFromIndexAsCount(
    uint32_t session, uint8_t partition, uint32_t start_index, uint32_t key_class,
    uint32_t key_type, uint8_t token, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
    uint64_t kcv, uint64_t *handles, uint32_t *count) {
    return Zym2FindKeyFromIndexAsCount2(session, partition, start_index, key_class, key_type, token,
                                        sessions, session_count, users, user_count, id, id_len,
                                        label, label_len, modulus, modulus_len, kcv, handles, count,
                                        nullptr);
}

extern "C" StatusCode Zym2FindKeyFromIndexAsCount2(
    uint32_t session, uint8_t partition, uint32_t start_index, uint32_t key_class,
    uint32_t key_type, uint8_t token, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
    uint64_t kcv, uint64_t *handles, uint32_t *count, uint32_t *request_id) {
    Criteria c{key_class, key_type, token, sessions,  session_count, users,      user_count,
               id,        id_len,   label, label_len, modulus,       modulus_len};
    // The index is widened to 64 bits for the shared path and narrowed again when the request body
    // is filled, so no value is lost.
    return find_kcv_number(session, kFindFromIndexAsCount, partition, start_index, c, kcv, handles,
                           count, request_id);
}

// The numbered find with a cookie. The value is sent with the request and replaced by the one in
// the request's record afterwards, so a caller can keep one variable across successive calls.
extern "C" StatusCode Zym2FindKeyFromIndexAsCount3(
    uint32_t session, uint8_t partition, uint32_t start_index, uint32_t key_class,
    uint32_t key_type, uint8_t token, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, const uint8_t *modulus, uint32_t modulus_len,
    const uint8_t *kcv, uint32_t kcv_len, uint64_t *handles, uint32_t *count, uint64_t *cookie,
    uint32_t *request_id) {
    Criteria c{key_class, key_type, token, sessions,  session_count, users,      user_count,
               id,        id_len,   label, label_len, modulus,       modulus_len};
    return find_positional(session, kFindFromIndexAsCount, partition, start_index, c, kcv, kcv_len,
                           nullptr, handles, count, cookie, nullptr, request_id);
}

extern "C" StatusCode Zym2FindKeyPkcs(uint32_t session, uint8_t partition, const uint8_t *tmpl,
                                      uint32_t tmpl_len, uint64_t *handles, uint32_t *count) {
    uint32_t n = 0;
    // The number of attributes comes from validating the template, so the caller does not supply
    // it and it cannot disagree with the bytes. A template that fails here is not sent.
    StatusCode rc = validated_count(tmpl, tmpl_len, &n);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2FindKeyWithTemplateCommon(session, kFindKey, partition, 0, tmpl, tmpl_len, n,
                                         handles, count, nullptr, nullptr, nullptr);
}

extern "C" StatusCode Zym2FindKeyFromIndexPkcs(uint32_t session, uint8_t partition,
                                               uint64_t start_index, const uint8_t *tmpl,
                                               uint32_t tmpl_len, uint64_t *handles,
                                               uint32_t *count, uint32_t *request_id) {
    uint32_t n = 0;
    // Validated before the start index is used; a bad template is refused whatever the index.
    StatusCode rc = validated_count(tmpl, tmpl_len, &n);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2FindKeyWithTemplateCommon(session, kFindFromIndex, partition, start_index, tmpl,
                                         tmpl_len, n, handles, count, nullptr, nullptr, request_id);
}

extern "C" StatusCode Zym2FindKeyFromIndexAsCountPkcs(uint32_t session, uint8_t partition,
                                                      uint32_t start_index, const uint8_t *tmpl,
                                                      uint32_t tmpl_len, uint64_t *handles,
                                                      uint32_t *count, uint32_t *request_id) {
    uint32_t n = 0;
    StatusCode rc = validated_count(tmpl, tmpl_len, &n);
    if (rc != ZYM2_SUCCESS) return rc;
    // Sends the validated count with the as-count opcode. With null handles, *count returns the
    // number found.
    return Zym2FindKeyWithTemplateCommon(session, kFindFromIndexAsCount, partition, start_index,
                                         tmpl, tmpl_len, n, handles, count, nullptr, nullptr,
                                         request_id);
}

// Here the attribute count is the caller's and goes into the template header as given, so it must
// match the template. Unlike the forms above, this one can carry a cookie or prepare the request
// for a target.
extern "C" StatusCode Zym2FindKeyFromIndexAsCountTemplate(uint32_t session, uint8_t partition,
                                                          uint32_t start_index, const uint8_t *tmpl,
                                                          uint32_t tmpl_len, uint32_t attr_count,
                                                          uint64_t *handles, uint32_t *count,
                                                          uint64_t *cookie, void *target,
                                                          uint32_t *request_id) {
    return Zym2FindKeyWithTemplateCommon(session, kFindFromIndexAsCount, partition, start_index,
                                         tmpl, tmpl_len, attr_count, handles, count, cookie, target,
                                         request_id);
}

// Lists handle and flag pairs for a user. The reply is received in a private buffer, because its
// 9-byte entries have to be split over two arrays, either of which may be null.
extern "C" StatusCode Zym2FindAllKeysCommon(uint32_t session, uint16_t opcode, uint32_t start_index,
                                            uint16_t user_id, uint64_t *handles, uint8_t *flags,
                                            uint32_t *count) {
    // The highest object number itself is still accepted as a start.
    if (!count || start_index > ZYM2_MAX_OBJECT_NUMBER) return ZYM2_ERR_INVALID_INPUT;
    // A caller asking for 5000 entries gets at most 980 in one call and has to go on from a later
    // index. The lowered number is written back at once, so it shows even if the call then fails.
    if (*count > kMaxListed) *count = kMaxListed;
    uint32_t capacity = *count;
    uint8_t *list = nullptr;
    // With no room there is no list and the call just counts. Skipping the allocation also avoids
    // calloc with a size of 0, which may return null and would look like a failure.
    if (capacity) {
        list = static_cast<uint8_t *>(std::calloc(capacity, kListEntry));
        if (!list) return ZYM2_ERR_ALLOC;
    }
    uint8_t body[20], reply[kFindReplyLen] = {};
    Body b(body);
    b.u32(0, start_index).handle(session).u32(16, user_id);
    Request r(opcode, session);
    r.in(b).out(reply, sizeof reply).reply_fields(sizeof reply);
    // Added after the reply, which makes it output 1. Without a list there is no such output, so
    // the delivered length below is asked for just when the list exists.
    if (list) r.out(list, capacity * kListEntry);
    StatusCode rc = r.send();
    // A reply that was too small still holds the number found and perhaps some entries. Other
    // failures leave *count at the lowered room.
    if (rc == ZYM2_SUCCESS || rc == ZYM2_HSM_RESPONSE_TOO_SMALL) {
        uint32_t found = r.reply_be32(16);
        // One array is enough to ask for a listing. With both null, the number found is reported
        // instead.
        if (handles || flags) {
            uint32_t listed = 0;
            // Rounds down to whole entries: 40 bytes delivered make 4, and the 4 bytes left over
            // are ignored.
            uint32_t came = list ? r.delivered(1) / kListEntry : 0;
            rc = listed_entries("key list count", rc, found, capacity, came, &listed);
            // Only entries that came reach the caller's buffers.
            for (uint32_t i = 0; rc != ZYM2_ERR_INVALID_MEMCPY && i < listed; ++i) {
                // Entry 2 starts at byte 18, with its handle in bytes 18 to 25 and its flag at 26.
                if (handles) handles[i] = get_be64(list + kListEntry * i);
                if (flags) flags[i] = list[kListEntry * i + 8];
            }
            // If the count in the reply did not hold up, the arrays and *count are left as they
            // were.
            if (rc != ZYM2_ERR_INVALID_MEMCPY) *count = listed;
        } else {
            *count = found;
        }
    }
    // Reached from success and failure alike; free accepts the null of a call without room.
    std::free(list);
    return rc;
}

extern "C" StatusCode Zym2FindAllKeysFromIndex(uint32_t session, uint32_t start_index,
                                               uint16_t user_id, uint64_t *handles, uint8_t *flags,
                                               uint32_t *count) {
    // Differs from the as-count form below in the opcode alone; limits and results are the same.
    return Zym2FindAllKeysCommon(session, kFindAllFromIndex, start_index, user_id, handles, flags,
                                 count);
}

extern "C" StatusCode Zym2FindAllKeysFromIndexAsCount(uint32_t session, uint32_t start_index,
                                                      uint16_t user_id, uint64_t *handles,
                                                      uint8_t *flags, uint32_t *count) {
    return Zym2FindAllKeysCommon(session, kFindAllAsCount, start_index, user_id, handles, flags,
                                 count);
}

extern "C" StatusCode Zym2FindAllKeys(uint32_t session, uint16_t user_id, uint32_t *count) {
    // Zero room together with null arrays turns the shared function into a pure count, whatever
    // the caller left in *count. A null count is passed on and refused there.
    if (count) *count = 0;
    return Zym2FindAllKeysCommon(session, kFindAll, 0, user_id, nullptr, nullptr, count);
}
