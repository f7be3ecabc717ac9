// Keys leaving and re-entering the store: masked objects (extract 129 and,
// with the key's users, 240; insert 130 and 241), sealed under the masking
// key every node of the simulated cluster shares, and parked objects (park
// 230, unpark 231), sealed under a parking key. Inserts and unparks keep the
// handle asked for; an inserted key's 3DES uses start again. Handlers run
// on the node's loop thread over the node's model; the formats are in
// object_codec.h.
#include "admin_replies.h"
#include "attestation.h"
#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_factory.h"
#include "object_codec.h"

namespace hsmsim {

namespace {

constexpr size_t kExtractReplyLen = 20, kInsertReplyLen = 24, kParkReplyLen = 20;
constexpr uint32_t kHsmNoParkingKey = 0x201, kHsmManyParkingKeys = 0x202,
                   kHsmObjectsNotPermitted = 0x203, kParkableBit = 2, kParkingKeyBit = 1;

// The registration's partition's: the cluster's unless cloning gave it another.
SecretBytes masking_key(CommandCtx &ctx) {
    const std::vector<uint8_t> &k = masking_key_of(ctx, own_partition(ctx));
    return SecretBytes(k.begin(), k.end());
}

bool is_parking_key(const KeyObject &k) {
    return (k.ext_attr1() & kParkingKeyBit) && k.key_class == kClassSecret &&
           k.key_type == kTypeAes;
}

// The number and owning node of an object coming back: those of the wanted
// handle (a number 6-102399 that is free on this node), or with none, the
// object's own when still free, else a new one of this node.
uint32_t place_returning(CommandCtx &ctx, uint64_t wanted, bool own_ok, KeyObject *obj) {
    if (wanted) {
        uint32_t n = static_cast<uint32_t>(wanted & kNumberMask);
        if (n < kFirstObjectNumber || n > kMaxObjectNumber) return kHsmInvalidInput;
        if (ctx.state.number_in_use(n)) return kHsmHandleInUse;
        obj->number = n;
        obj->owner_node = static_cast<uint32_t>(wanted >> 27) & 0x1F;
        return 0;
    }
    if (own_ok && obj->number >= kFirstObjectNumber && !ctx.state.number_in_use(obj->number))
        return 0;
    obj->number = ctx.state.new_object_number();
    obj->owner_node = ctx.state.node_id();
    return obj->number ? 0 : kHsmObjectsFull;
}

// Binds a returning object to the caller's session when it is a session
// object, and stores it.
void store_returning(CommandCtx &ctx, const KeyCaller &c, KeyObject *obj) {
    obj->tombstoned = false;
    obj->session = obj->token ? 0 : c.session->handle;
    obj->registration = obj->token ? 0 : c.reg->id;
    ctx.state.store_object(c.part->name, *obj);
}

// 129, 240: selector 0 masks a key (the HSM masks no other objects); 240
// carries the key's owner and users with it.
void extract_masked(CommandCtx &ctx, const Request &req, Answer &a) {
    ExtractBody b;
    std::string why;
    if (!parse_extract(req.data, &b, &why))
        return malformed(ctx, "extract masked object", why, a, kExtractReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kExtractReplyLen, &c)) return;
    if (b.selector != 0) return fail(a, kExtractReplyLen, kHsmInvalidInput);
    KeyObject *obj = named_object(ctx, c, b.handle, a, kExtractReplyLen);
    if (!obj) return;
    AttrBytes masked;
    if (!mask_object(masking_key(ctx), *obj, req.view.opcode == 240, &masked))
        return fail(a, kExtractReplyLen, 0x80);
    if (masked.size() > output_capacity(req.view, 1, kExtractReplyLen)) {
        fail(a, kExtractReplyLen, kHsmBufferSmall);
        put_be32(a.data.data() + 16, static_cast<uint32_t>(masked.size()));
        return;
    }
    a.data.assign(kExtractReplyLen, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(masked.size()));
    a.data.insert(a.data.end(), masked.begin(), masked.end());
}

// 130, 241: an object masked by this cluster comes back under the wanted
// handle. Its owner and users come with it from a 240 object inserted by
// 241; otherwise the inserting user owns it.
void insert_masked(CommandCtx &ctx, const Request &req, Answer &a) {
    InsertBody b;
    std::string why;
    if (!parse_insert(req.data, &b, &why))
        return malformed(ctx, "insert masked object", why, a, kInsertReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kInsertReplyLen, &c) || !may_create(c, a, kInsertReplyLen)) return;
    KeyObject obj;
    bool with_users = false;
    if (uint32_t rc = unmask_object(masking_key(ctx), b.object, &obj, &with_users))
        return fail(a, kInsertReplyLen, rc);
    if (with_users && req.view.opcode == 241) {
        if (!c.part->find(obj.owner)) return fail(a, kInsertReplyLen, kHsmNoSuchUser);
        if (!obj.may_use(c.user_id())) return fail(a, kInsertReplyLen, kHsmAccessDenied);
    } else {
        obj.owner = c.user_id();
        obj.users.clear();
    }
    if (uint32_t rc = place_returning(ctx, b.wanted, false, &obj))
        return fail(a, kInsertReplyLen, rc);
    store_returning(ctx, c, &obj);
    ctx.state.reset_des3_uses(obj.number);
    a.data.assign(kInsertReplyLen, 0);
    put_be64(a.data.data() + 16, obj.handle());
}

// 230: a parkable token key leaves the store sealed under a parking key
// (OBJ_EXT_ATTR1 bit 0) behind auth data naming that key. The object starts
// at offset 20 (bytes 4-5); its length is at 12-15 and 16-19; an
// attestation follows it directly.
void park(CommandCtx &ctx, const Request &req, Answer &a) {
    ParkBody b;
    std::string why;
    if (!parse_park(req.data, false, &b, &why))
        return malformed(ctx, "park", why, a, kParkReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kParkReplyLen, &c)) return;
    KeyObject *obj = named_object(ctx, c, b.handle, a, kParkReplyLen);
    if (!obj || !owned(c, *obj, a, kParkReplyLen)) return;
    KeyObject *parking = named_object(ctx, c, b.parking_key, a, kParkReplyLen);
    if (!parking) return;
    if (!obj->token || !(obj->ext_attr1() & kParkableBit) || !is_parking_key(*parking) ||
        parking == obj)
        return fail(a, kParkReplyLen, kHsmObjectsNotPermitted);
    const User *owner = c.part->find(obj->owner);
    AttrBytes parked;
    if (!park_object(*obj, *parking, owner ? owner->spec.name : "", &parked))
        return fail(a, kParkReplyLen, 0x80);
    uint32_t attest = req.view.attest ? kAttestationLen : 0;
    if (parked.size() + attest > output_capacity(req.view, 1, kParkReplyLen + attest)) {
        fail(a, kParkReplyLen, kHsmBufferSmall);
        put_be32(a.data.data() + 12, static_cast<uint32_t>(parked.size()));
        put_be32(a.data.data() + 16, static_cast<uint32_t>(parked.size()));
        return;
    }
    ctx.state.delete_object(c.part->name, obj->number);
    a.data.assign(kParkReplyLen, 0);
    put_be16(a.data.data() + 4, static_cast<uint16_t>(kParkReplyLen));
    put_be32(a.data.data() + 12, static_cast<uint32_t>(parked.size()));
    put_be32(a.data.data() + 16, static_cast<uint32_t>(parked.size()));
    a.data.insert(a.data.end(), parked.begin(), parked.end());
    if (req.view.attest) append_attestation(ctx.cfg.keys.attestation_key, &a.data, a.data.size());
}

// The parking key that opens a parked object: the one named, or the one
// whose check value the auth data gives among the caller's parking keys.
uint32_t open_parked(CommandCtx &ctx, const KeyCaller &c, const ParkBody &b, const ParkedAuth &auth,
                     Answer &a, KeyObject *out) {
    if (b.parking_key) {
        KeyObject *k = named_object(ctx, c, b.parking_key, a, kInsertReplyLen);
        if (!k) return kHsmInvalidHandle;
        if (!is_parking_key(*k)) return kHsmObjectsNotPermitted;
        return unpark_object(b.object, auth, k->value, out) ? 0 : kHsmTagMismatch;
    }
    int opened = 0;
    for (const auto &[number, k] : c.part->objects) {
        auto kcv = k.attrs.find(attrid::kKcv);
        if (!seen_by(c, k) || !is_parking_key(k) || kcv == k.attrs.end() ||
            kcv->second != auth.parking_kcv)
            continue;
        KeyObject candidate;
        if (unpark_object(b.object, auth, k.value, &candidate)) {
            *out = std::move(candidate);
            ++opened;
        }
    }
    return opened == 0 ? kHsmNoParkingKey : opened > 1 ? kHsmManyParkingKeys : 0;
}

// 231: a parked object comes back, under the wanted handle or its own.
void unpark(CommandCtx &ctx, const Request &req, Answer &a) {
    ParkBody b;
    std::string why;
    if (!parse_park(req.data, true, &b, &why))
        return malformed(ctx, "unpark", why, a, kInsertReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kInsertReplyLen, &c) || !may_create(c, a, kInsertReplyLen)) return;
    ParkedAuth auth;
    if (!read_parked(b.object, &auth))
        return malformed(ctx, "unpark", "no parked object", a, kInsertReplyLen);
    KeyObject obj;
    uint32_t rc = open_parked(ctx, c, b, auth, a, &obj);
    if (!rc && !obj.may_use(c.user_id())) rc = kHsmAccessDenied;
    if (!rc) rc = place_returning(ctx, b.handle, true, &obj);
    if (rc) return fail(a, kInsertReplyLen, rc);
    obj.token = true;
    store_returning(ctx, c, &obj);
    a.data.assign(kInsertReplyLen, 0);
    put_be64(a.data.data() + 16, obj.handle());
    if (req.view.attest && req.view.rlen > kAttestationLen)
        append_attestation(ctx.cfg.keys.attestation_key, &a.data, req.view.rlen - kAttestationLen);
}

constexpr CommandRow kKeyTransferRows[] = {
    request_row(MSG_CLASS_MGMT, 129, &extract_masked),
    request_row(MSG_CLASS_MGMT, 240, &extract_masked),
    request_row(MSG_CLASS_MGMT, 130, &insert_masked),
    request_row(MSG_CLASS_MGMT, 241, &insert_masked),
    request_row(MSG_CLASS_MGMT, 230, &park),
    request_row(MSG_CLASS_MGMT, 231, &unpark),
};

}  // namespace

CommandSpan key_transfer_commands() {
    return {kKeyTransferRows, sizeof kKeyTransferRows / sizeof kKeyTransferRows[0]};
}

}  // namespace hsmsim
