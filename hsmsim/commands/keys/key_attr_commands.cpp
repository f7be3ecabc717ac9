// Attributes of existing keys: read one (19, or its length alone by 20),
// read the attribute list (34, or its size by 33), and change attributes
// (21). Handlers run on the node's loop thread over the node's model.
#include "attestation.h"
#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_factory.h"

namespace hsmsim {

namespace {

constexpr size_t kReadReplyLen = 20, kSetReplyLen = 16;

// Attributes an object may lack that the list names anyway (as 0xFF) when
// undefined values are asked for.
std::map<uint32_t, AttrBytes> with_undefined(std::map<uint32_t, AttrBytes> attrs,
                                             const KeyObject &obj) {
    for (uint32_t id : {attrid::kLabel, attrid::kId, attrid::kKeyGenMech})
        attrs.emplace(id, AttrBytes{0xFF});
    if (obj.key_class == kClassSecret) attrs.emplace(attrid::kKcv, AttrBytes{0xFF});
    return attrs;
}

// The answer of a read: the 20-byte reply with the value's length, then the
// value when the caller gave room for it (183 and the length alone when the
// room is too small); with an attestation the room is padded and signed.
void read_answer(CommandCtx &ctx, const Request &req, Answer &a, bool with_value,
                 const AttrBytes &value) {
    uint32_t attest = req.view.attest ? kAttestationLen : 0;
    uint32_t capacity = with_value ? output_capacity(req.view, 1, kReadReplyLen + attest) : 0;
    if (with_value && value.size() > capacity) {
        fail(a, kReadReplyLen, kHsmBufferSmall);
        put_be32(a.data.data() + 16, static_cast<uint32_t>(value.size()));
        return;
    }
    a.data.assign(kReadReplyLen, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(value.size()));
    if (with_value) a.data.insert(a.data.end(), value.begin(), value.end());
    if (req.view.attest)
        append_attestation(ctx.cfg.keys.attestation_key, &a.data, kReadReplyLen + capacity);
}

// 19 and 20: numbers as decimal text; an attribute the key lacks has length
// 0, or is the one byte 0xFF when undefined values are asked for.
void get_attribute(CommandCtx &ctx, const Request &req, Answer &a) {
    AttrReadBody b;
    std::string why;
    if (!parse_attr_read(req.data, true, &b, &why))
        return malformed(ctx, "get attribute", why, a, kReadReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kReadReplyLen, &c)) return;
    KeyObject *obj = named_object(ctx, c, b.handle, a, kReadReplyLen);
    if (!obj) return;
    const AttrInfo *info = attr_info(b.attr);
    if (!info || info->form == AttrForm::Count) return fail(a, kReadReplyLen, kHsmAttrBadType);
    std::map<uint32_t, AttrBytes> attrs = listed_attributes(*obj, b.options & kOptionKcv);
    auto it = attrs.find(b.attr);
    AttrBytes value = it != attrs.end()                  ? text_value(b.attr, it->second)
                      : (b.options & kOptionUndefinedFF) ? AttrBytes{0xFF}
                                                         : AttrBytes{};
    read_answer(ctx, req, a, req.view.opcode == 19, value);
}

// 34 and 33: the attribute list (its size alone for 33).
void get_all_attributes(CommandCtx &ctx, const Request &req, Answer &a) {
    AttrReadBody b;
    std::string why;
    if (!parse_attr_read(req.data, false, &b, &why))
        return malformed(ctx, "get all attributes", why, a, kReadReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kReadReplyLen, &c)) return;
    KeyObject *obj = named_object(ctx, c, b.handle, a, kReadReplyLen);
    if (!obj) return;
    std::map<uint32_t, AttrBytes> attrs = listed_attributes(*obj, b.options & kOptionKcv);
    if (b.options & kOptionUndefinedFF) attrs = with_undefined(std::move(attrs), *obj);
    read_answer(ctx, req, a, req.view.opcode == 34, attribute_list(attrs));
}

// What one attribute change may do: only settable attributes of a
// modifiable key; a token key stays one; extractable only goes to 0; a
// private key never encrypts, wraps or verifies and a public one never
// decrypts, unwraps or signs.
uint32_t check_change(const KeyObject &obj, uint32_t id, const AttrBytes &v) {
    const AttrInfo *info = attr_info(id);
    if (!info || !info->settable || !obj.is_true(attrid::kModifiable)) return kHsmAttrReadOnly;
    bool one = v == AttrBytes{1};
    if ((id == attrid::kToken && obj.token && !one) ||
        (id == attrid::kExtractable && one && !obj.is_true(attrid::kExtractable)))
        return kHsmAttrReadOnly;
    if (one && obj.key_class == kClassPrivate &&
        (id == attrid::kEncrypt || id == attrid::kWrap || id == attrid::kVerify))
        return kHsmAttrBadValue;
    if (one && obj.key_class == kClassPublic &&
        (id == attrid::kDecrypt || id == attrid::kUnwrap || id == attrid::kSign))
        return kHsmAttrBadValue;
    return 0;
}

// 21: the owner changes the attributes of a template, all or none. TOKEN 1
// makes a session object a token object under the same number.
void set_attribute(CommandCtx &ctx, const Request &req, Answer &a) {
    SetAttrBody b;
    std::string why;
    if (!parse_set_attr(req.data, &b, &why))
        return malformed(ctx, "set attribute", why, a, kSetReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kSetReplyLen, &c)) return;
    KeyObject *obj = named_object(ctx, c, b.handle, a, kSetReplyLen);
    if (!obj || !owned(c, *obj, a, kSetReplyLen)) return;
    ParsedTemplate t;
    uint32_t rc = read_template(b.tmpl, false, &t);
    if (!rc && (t.users || t.sessions || t.manage_m || t.use_m || t.crt_len || t.owner_count))
        rc = kHsmAttrReadOnly;
    for (auto it = t.attrs.begin(); !rc && it != t.attrs.end(); ++it)
        rc = check_change(*obj, it->first, it->second);
    if (rc) return fail(a, kSetReplyLen, rc);
    for (const auto &[id, v] : t.attrs) obj->attrs[id] = v;
    if (obj->is_true(attrid::kToken) && !obj->token) {
        obj->token = true;
        obj->session = 0;
        obj->registration = 0;
    }
    a.data.assign(kSetReplyLen, 0);
}

constexpr CommandRow kKeyAttrRows[] = {
    request_row(MSG_CLASS_MGMT, 19, &get_attribute),
    request_row(MSG_CLASS_MGMT, 20, &get_attribute),
    request_row(MSG_CLASS_MGMT, 33, &get_all_attributes),
    request_row(MSG_CLASS_MGMT, 34, &get_all_attributes),
    request_row(MSG_CLASS_MGMT, 21, &set_attribute),
};

}  // namespace

CommandSpan key_attr_commands() {
    return {kKeyAttrRows, sizeof kKeyAttrRows / sizeof kKeyAttrRows[0]};
}

}  // namespace hsmsim
