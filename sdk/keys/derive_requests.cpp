// Key derivation (69): the derivation parameters (a 44-byte fixed part, then
// the items present in the order fixed input, label, context, MAC key, peer
// key), the record and positional forms and their checks. Every item is
// counted against the parameter buffer before it is allocated. Stateless;
// any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "built_template.h"
#include "key_requests.h"
#include "token_flags_scope.h"
#include "zym2_derive.h"
#include "zym2_helpers.h"
#include "zym2_init.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

// Derives a new key from a base key inside the HSM. The forms that take attributes check type and
// label, build and validate a template, and then join the forms that were handed a template in
// ZymDeriveKeyWithTemplate. There the optional inputs are size-checked and packed into one
// parameter buffer, which send_derive sends together with the template. Positional calls are first
// copied into a KeyGenArgs record, and the new handle and request id are copied back afterwards. A
// template built here is freed here; one given by the caller is left to the caller.
constexpr uint16_t kDeriveKey = 69;
constexpr uint32_t kDeriveReplyLen = 24;
constexpr uint32_t kParamsFixed = 44;
constexpr uint32_t kMaxFixedInput = 8192;
constexpr uint32_t kMaxDeriveInput = 8856;
constexpr uint32_t kTemplateAllowance = 96;
constexpr uint64_t kRefusedCounterWidth = 64;
constexpr StatusCode kBadCounterWidth = 0x40000206;
constexpr uint32_t kMaxDerivedLabel = 128;

// These numbers are sent ahead of each item, so they are part of the request format. The order of
// sending comes from Items, not from them.
enum ItemType : uint32_t { kLabel = 1, kContext = 2, kFixedInput = 3, kPeerKey = 5, kMacKey = 6 };

struct Item {
    uint32_t type;
    const uint8_t *data;
    uint32_t len;
    // A pointer without a length, or a length without a pointer, counts as absent and the item is
    // left out without an error.
    bool present() const { return data && len; }
};

// The items in the order the HSM reads them.
struct Items {
    // Besides fixing the order of sending, the positions matter to fixed() and check_sizes, which
    // take the first three as fixed input, label and context. An item inserted among them would
    // change both limits.
    Item all[5];
    explicit Items(const KeyGenDeriveArgs &d)
        : all{{kFixedInput, d.fixed_input, d.fixed_input_len},
              {kLabel, d.prf_label, d.prf_label_len},
              {kContext, d.prf_context, d.prf_context_len},
              {kMacKey, d.mac_key, d.mac_key_len},
              {kPeerKey, d.peer_key, d.peer_key_len}} {}
    // Bytes of fixed input, label and context, and the parameters' size.
    uint64_t fixed() const {
        // Counts the data alone, without the 8 bytes that precede each item. The sum is 64 bits
        // wide so that three 32-bit lengths cannot wrap it.
        uint64_t n = 0;
        for (int i = 0; i < 3; ++i) n += all[i].present() ? all[i].len : 0;
        return n;
    }
    // Must match what write_params writes, since it guards the buffer. A fixed input of 100 bytes
    // alone gives 44 + 8 + 100 = 152.
    uint64_t size() const {
        uint64_t n = kParamsFixed;
        for (const Item &it : all) n += it.present() ? uint64_t{it.len} + 8 : 0;
        return n;
    }
};

// Writes the parameters into `p` (of at least Items::size() bytes).
uint32_t write_params(uint8_t *p, const KeyGenDeriveArgs &d, const Items &items) {
    // The buffer comes from malloc, so the gaps between the fields below would otherwise send
    // stale heap bytes.
    std::memset(p, 0, kParamsFixed);
    p[0] = 1;
    put_be64(p + 8, d.counter_width);
    put_be32(p + 16, d.kdf);
    p[20] = 1;
    put_be64(p + 24, d.dkm_width);
    put_be32(p + 32, 4);
    put_be32(p + 36, 4);
    put_be32(p + 40, d.counter_offset);
    uint32_t at = kParamsFixed;
    // Items are packed without alignment, each as type, length and bytes. With a label of 5 and a
    // context of 3, the label starts at 44, the context at 57, and the parameters end at 68.
    for (const Item &it : items.all) {
        if (!it.present()) continue;
        put_be32(p + at, it.type);
        put_be32(p + at + 4, it.len);
        std::memcpy(p + at + 8, it.data, it.len);
        at += 8 + it.len;
    }
    return at;
}

uint32_t *request_id_of(KeyGenArgs *a) {
    return reinterpret_cast<uint32_t *>(&a->request_id);
}

// The checks of step 4 (sizes), after the buffer is held.
StatusCode check_sizes(const KeyGenArgs &a, const Items &items) {
    uint64_t fixed = items.fixed();
    // Adds the template, the allowance and the first three items with their 8-byte prefixes. A
    // template of 200 with a label of 20 and a context of 30 gives 200 + 96 + 28 + 38 = 362. The
    // MAC key and peer key are not in this sum; they are bounded by the parameter buffer's size in
    // the caller.
    uint64_t total = uint64_t{a.template_len} + kTemplateAllowance;
    for (int i = 0; i < 3; ++i)
        total += items.all[i].present() ? uint64_t{items.all[i].len} + 8 : 0;
    // This limit belongs to the counter KDF alone: 8192 bytes pass and 8193 do not. Other
    // mechanisms meet just the total limit below.
    if (a.derive.derive_mechanism == ZYM2_DERIVE_COUNTER_KDF && fixed > kMaxFixedInput) {
        std::printf("%s:%d Error: Fixed input data len %llu exceeds allowed len %d\n",
                    "ZymDeriveKeyWithTemplate", __LINE__, static_cast<unsigned long long>(fixed),
                    kMaxFixedInput);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (total > kMaxDeriveInput) {
        std::printf("%s:%d Error: input size %llu exceeds limit %d\n", "ZymDeriveKeyWithTemplate",
                    __LINE__, static_cast<unsigned long long>(total), kMaxDeriveInput);
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

StatusCode send_derive(KeyGenArgs *a, uint8_t *params, uint32_t params_len) {
    // A derive without a template (the daemon build's prepared form) names no flags.
    static const uint8_t kNone[1] = {};
    // Lives until this function returns, so it spans the sending of the request.
    TokenFlags token_flags(a->template_bytes ? a->template_bytes : kNone,
                           a->template_bytes ? a->template_len : 0);
    uint8_t body[40], reply[kDeriveReplyLen] = {};
    Body b(body);
    b.handle(a->session)
        .u32(20, a->derive.derive_mechanism)
        .u64(24, a->base_key)
        .u32(32, params_len);
    TemplateHeader header(a->template_count, a->template_len);
    Request r(kDeriveKey, a->session);
    // The inputs go in the order body, parameters, template header, template. The status word is
    // read from the reply further down, after a check that it arrived.
    r.in(b)
        .in(params, params_len)
        .in(header.bytes, sizeof header.bytes)
        .in(a->template_bytes, a->template_len)
        .out(reply, sizeof reply)
        .key(a->base_key)
        .accept_partial()
        .no_reply_word()
        .request_id(request_id_of(a));
    // Attestation needs both a buffer and a non-zero length. The length is passed by address so
    // that it can be updated.
    StatusCode rc = a->attestation && a->attestation_len
                        ? send_with_attestation(r, a->attestation, &a->attestation_len)
                        : r.send();
    // A partial cluster result goes on, because its reply still has a handle to be read.
    if (rc != ZYM2_SUCCESS && rc != ZYM2_CLUSTER_OP_PARTIAL) return rc;
    // The reply is judged in two stages. Four bytes are enough to read the status word, and a
    // failing word is returned even from a short reply; a success word needs all 24 bytes, or the
    // handle could not be relied on.
    if (r.delivered(0) < 4) return short_reply(r.delivered(0), 4);
    StatusCode word = get_be32(reply);
    if (word == ZYM2_SUCCESS && r.delivered(0) < sizeof reply)
        return short_reply(r.delivered(0), sizeof reply);
    // Stored for a failing word too. The reply starts as zeros, so a handle field that was not
    // filled reads as 0.
    a->new_handle = get_be64(reply + 16);
    return word != ZYM2_SUCCESS ? word : creation_result(r, ZYM2_SUCCESS);
}

// The result of a derivation is a symmetric secret; other key types are refused before a template
// is built.
bool derivable_type(uint32_t type) {
    return type == KEY_TYPE_GENERIC_SECRET || type == KEY_TYPE_RC4 || type == KEY_TYPE_DES ||
           type == KEY_TYPE_DES3 || type == KEY_TYPE_AES;
}

// Step 2 of the record and positional forms: type and label.
StatusCode check_derived_key(uint32_t type, uint32_t label_len) {
    if (!derivable_type(type)) {
        std::printf(" Unsupported Key Type ");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // 128 bytes pass and 129 do not. Forms given a finished template do not come through this
    // check.
    if (label_len > kMaxDerivedLabel) {
        std::printf(" Derived key Label length %d is more than max supported\n",
                    static_cast<int>(label_len));
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// The record a positional call hands on.
KeyGenArgs record_of(const DeriveKeyParams &p, const uint8_t *tmpl, uint32_t len, uint32_t count) {
    // Zeroed first, so fields a positional call has no value for, such as the attestation buffer,
    // stay null. Pointers are copied, not the data behind them, so the caller's buffers must last
    // until the call ends.
    KeyGenArgs a{};
    a.session = p.session;
    a.base_key = p.base_key;
    a.request_id = p.request_id;
    // The record's field is not const, but a derive just reads the template.
    a.template_bytes = const_cast<uint8_t *>(tmpl);
    a.template_len = len;
    a.template_count = count;
    KeyGenDeriveArgs &d = a.derive;
    d.peer_key = p.peer_key;
    d.peer_key_len = p.peer_key_len;
    d.prf_label = p.prf_label;
    d.prf_label_len = p.prf_label_len;
    d.prf_context = p.prf_context;
    d.prf_context_len = p.prf_context_len;
    d.counter_width = p.counter_width;
    d.dkm_width = p.dkm_width;
    d.kdf = p.kdf;
    d.derive_mechanism = p.derive_mechanism;
    d.fixed_input = p.fixed_input;
    d.fixed_input_len = p.fixed_input_len;
    d.counter_offset = p.counter_offset;
    return a;
}

bool any_of(const uint8_t *p, uint64_t len) {
    return p && len;
}

}  // namespace

extern "C" StatusCode ZymDeriveKeyWithTemplate(KeyGenArgs *a) {
    // A template length without its bytes would be read from nowhere.
    if (!a || !a->template_bytes || !a->template_len) return ZYM2_ERR_INVALID_INPUT;
    const KeyGenDeriveArgs &d = a->derive;
    // Fixed input is the finished block of data for the KDF, while label, context and output width
    // are the parts such a block is made from. A caller gives one or the other.
    if (any_of(d.fixed_input, d.fixed_input_len) &&
        (any_of(d.prf_label, d.prf_label_len) || any_of(d.prf_context, d.prf_context_len) ||
         d.dkm_width)) {
        std::printf("\n\t%s:%d prfEncInfo is not valid with (prfLabel, prfCtx, ulWidthInBits)\n",
                    "ZymDeriveKeyWithTemplate", __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    Items items(d);
    // Every item is written into the buffer: all of them must fit it.
    if (items.size() > ZYM2_KDF_PARAMS_MAX) {
        std::printf("%s:%d Error: kdf params of %llu bytes exceed %u\n", "ZymDeriveKeyWithTemplate",
                    __LINE__, static_cast<unsigned long long>(items.size()), ZYM2_KDF_PARAMS_MAX);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Allocated at the full limit, which the check above has shown to be enough for write_params;
    // just the bytes written are sent.
    auto *params = static_cast<uint8_t *>(std::malloc(ZYM2_KDF_PARAMS_MAX));
    if (!params) {
        std::printf("%s:%d Error: Could not allocate memory for kdf params\n",
                    "ZymDeriveKeyWithTemplate", __LINE__);
        return ZYM2_ERR_ALLOC;
    }
    StatusCode rc = ZYM2_SUCCESS;
    // From here on errors are kept in rc instead of returned, so that the buffer is freed at a
    // single place.
    if (d.counter_width == kRefusedCounterWidth) {
        std::printf("%s:%d Error: Invalid counter width:%u\n", "ZymDeriveKeyWithTemplate", __LINE__,
                    static_cast<unsigned>(d.counter_width));
        rc = kBadCounterWidth;
    }
    if (rc == ZYM2_SUCCESS) rc = check_sizes(*a, items);
    if (rc == ZYM2_SUCCESS) {
        uint32_t len = write_params(params, d, items);
        rc = send_derive(a, params, len);
    }
    std::free(params);
    return rc;
}

extern "C" StatusCode ZymDeriveKey(KeyGenArgs *a) {
    if (!a || validate_usekey_mvalue(a->attrs.use_key_m_value, a->attrs.manage_m_value) != 0)
        return ZYM2_ERR_INVALID_INPUT;
    KeyAttrSet &s = a->attrs;
    StatusCode rc = check_derived_key(s.key_type, s.label_len);
    if (rc != ZYM2_SUCCESS) return rc;
    // Fields that have no meaning for a derived secret are cleared in the caller's own record, so
    // that values left from an earlier use do not enter the template.
    s.op = TEMPLATE_OP_DERIVE;
    s.key_class = KEY_CLASS_SECRET;
    s.kcv = nullptr;
    s.modulus = nullptr;
    s.prime = nullptr;
    s.base = nullptr;
    s.kcv_len = 0;
    s.modulus_bits = 0;
    s.crt_len = 0;
    s.public_exponent = 0;
    s.curve_id = 0;
    s.prime_bits = 0;
    s.base_len = 0;
    s.basic_only = 1;
    default_attributes_for_backward_compatibility(&s, KEY_CLASS_SECRET);
    // Frees the template when this function returns, after the request has finished with it. The
    // record's template pointer is overwritten by the build and is null afterwards.
    BuiltTemplate t(&a->template_bytes, &a->template_len, &a->template_count);
    if ((rc = t.build(s, TEMPLATE_OP_DERIVE)) != ZYM2_SUCCESS) return rc;
    return ZymDeriveKeyWithTemplate(a);
}

extern "C" StatusCode Zym2DeriveKeyCommon(DeriveKeyParams *p, const uint8_t *tmpl, uint32_t len,
                                          uint32_t count) {
    if (!p) return ZYM2_ERR_INVALID_INPUT;
    KeyGenArgs a = record_of(*p, tmpl, len, count);
    StatusCode rc = ZymDeriveKeyWithTemplate(&a);
    // Copied back on failure as well. A call refused before sending gives a handle of 0, because
    // the record started zeroed.
    p->new_handle = a.new_handle;
    p->request_id = a.request_id;
    return rc;
}

extern "C" StatusCode Zym2DeriveKeyWithTemplate(DeriveKeyParams *p, const uint8_t *tmpl,
                                                uint32_t len, uint32_t count) {
    if (!p || !tmpl) {
        std::printf(" Invalid Arguments ");
        return ZYM2_ERR_INVALID_INPUT;
    }
    return Zym2DeriveKeyCommon(p, tmpl, len, count);
}

extern "C" StatusCode Zym2DeriveKeyHmacKdfpkcs(DeriveKeyParams *p, const uint8_t *tmpl,
                                               uint32_t len, uint32_t count) {
    return Zym2DeriveKeyWithTemplate(p, tmpl, len, count);
}

namespace {

// Zym2DeriveKey and Zym2DeriveKey2: the template of `attrs`, built with one
// M value for both (`two` false) or the two of the record.
StatusCode derive_positional(DeriveKeyParams *p, DeriveKeyAttrs *k, bool two) {
    if (!p || !k) {
        std::printf(" Invalid Arguments ");
        return ZYM2_ERR_INVALID_INPUT;
    }
    StatusCode rc = check_derived_key(k->key_type, k->label_len);
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t len = 0, count = 0;
    uint32_t dev = device_of(p->session);
    // The two builders differ in the M values: SetTemplate4 also takes use_m_value, SetTemplate3
    // has m_value alone.
    uint8_t *tmpl =
        two ? SetTemplate4(dev, TEMPLATE_OP_DERIVE, KEY_CLASS_SECRET, k->key_type, k->token,
                           k->sessions, k->session_count, k->users, k->user_count, k->m_value,
                           k->use_m_value, k->key_id, k->key_id_len, k->label, k->label_len,
                           nullptr, 0, k->key_size, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr,
                           k->extractable, nullptr, &len, &count)
            : SetTemplate3(dev, TEMPLATE_OP_DERIVE, KEY_CLASS_SECRET, k->key_type, k->token,
                           k->sessions, k->session_count, k->users, k->user_count, k->m_value,
                           k->key_id, k->key_id_len, k->label, k->label_len, nullptr, 0,
                           k->key_size, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, k->extractable,
                           nullptr, &len, &count);
    if (!tmpl) return ZYM2_ERR_TEMPLATE_SETUP;
    rc = validateTemplateFromUser2(len, tmpl, &count, TEMPLATE_OP_DERIVE);
    if (rc == ZYM2_SUCCESS) rc = Zym2DeriveKeyCommon(p, tmpl, len, count);
    // Reached whether validation failed or the derive ran; by now nothing uses the template any
    // more.
    std::free(tmpl);
    return rc;
}

}  // namespace

extern "C" StatusCode Zym2DeriveKey(DeriveKeyParams *p, DeriveKeyAttrs *k) {
    return derive_positional(p, k, false);
}

extern "C" StatusCode Zym2DeriveKey2(DeriveKeyParams *p, DeriveKeyAttrs *k) {
    return derive_positional(p, k, true);
}

extern "C" void set_derive_attr_for_atomic_operation(KeyAttrSet *set, uint32_t key_class) {
    if (!set) return;
    // Among private keys just EC ones are marked, as those can take part in key agreement. For
    // other classes and types the field keeps its value.
    if (key_class == KEY_CLASS_SECRET ||
        (key_class == KEY_CLASS_PRIVATE && set->key_type == KEY_TYPE_EC))
        set->derive = 1;
}
