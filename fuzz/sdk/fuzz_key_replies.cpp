// The key builders' reply decoders and the attestation step against any
// answer: whatever the HSM claims (lengths, counts, block sizes), no output
// is written or read past a caller's buffer (ASan checks every byte, each
// buffer exactly its size), no success reports a length its buffer cannot
// hold, and a 0 result reports no length past the bytes that arrived in its
// buffer. Input: call selector, two capacity bytes, status selector, then
// the answer payload the hook scatters over the request's outputs, each
// output's size lowered to what came as the transports do.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hook_answers.h"
#include "msg_codec.h"
#include "zym2_api.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"

namespace {

constexpr uint32_t kSession = 0x01000001;
const uint8_t *g_payload;
size_t g_payload_len;
uint32_t g_status;
uint32_t g_rc;

StatusCode answer(uint32_t, uint32_t, void *block) {
    auto *req = static_cast<ApiRequest *>(block);
    req->status = g_status;
    // As the transports: a refusal without payload leaves the sizes, any
    // other answer lowers them to what it delivered.
    bool lower = g_payload_len || g_status == 0;
    zym2_scatter_reply(g_payload, g_payload_len, req->out_ptr, req->out_size,
                       lower ? req->out_size : nullptr, req->n_out);
    hookfuzz::record_delivered(*req);
    return g_rc;
}

void check(bool ok) {
    if (!ok) std::abort();
}

uint64_t arrived(const void *buf) {
    return hookfuzz::arrived_in(buf);
}

bool success(StatusCode rc) {
    return rc == 0 || rc == 0x30000081;
}

// Two small templates the generate calls send.
const uint8_t kTemplate[] = {0, 0, 0, 0, 0, 0, 0, 2,   '4', '\n', 0,
                             0, 1, 0, 0, 0, 0, 3, '3', '1', '\n'};
constexpr uint32_t kTemplateLen = sizeof kTemplate;

void generate(uint32_t c1, uint32_t c2, uint32_t flags, bool pair) {
    std::vector<uint8_t> attrs(c1), wrapped(c2), attestation(952);
    static const uint8_t key[64] = {};
    uint32_t attrs_len = c1, wrapped_len = c2, offset = 0;
    uint64_t h1 = 0, h2 = 0;
    bool wrap = flags & KEYGEN_WRAP;
    StatusCode rc = pair ? Zym2GenerateKeyPairWithTemplateCommon(
                               kSession, 10, kTemplate, kTemplateLen, 2, kTemplate, kTemplateLen, 2,
                               &h1, &h2, attrs.data(), &attrs_len, attestation.data(), nullptr,
                               flags, 4180, 64, key, wrap ? wrapped.data() : nullptr,
                               wrap ? &wrapped_len : nullptr, wrap ? &offset : nullptr, 3)
                         : Zym2GenerateKeyWithTemplateCommon(
                               kSession, 4224, kTemplate, kTemplateLen, 2, &h1, attrs.data(),
                               &attrs_len, attestation.data(), nullptr, flags, 4180, 64, key,
                               wrap ? wrapped.data() : nullptr, wrap ? &wrapped_len : nullptr,
                               wrap ? &offset : nullptr, 3);
    // Partial cluster success with a short attribute buffer stays partial
    // success and reports the size needed.
    if (rc == 0 || (wrap && success(rc))) check(attrs_len <= c1);
    if (wrap && success(rc)) check(uint64_t{offset} + wrapped_len <= c2);
    if (rc == 0 && !wrap && c1) check(attrs_len <= arrived(attrs.data()));
    if (rc == 0 && wrap) check(uint64_t{offset} + wrapped_len <= arrived(wrapped.data()));
}

void park(uint32_t c1, uint32_t c2) {
    uint32_t object_len = 20 + c1;
    std::vector<uint8_t> object(object_len), attestation(object_len + 256 + c2 % 64);
    ParkObjectArgs a{};
    a.session = kSession;
    a.handle = 5;
    a.object = object.data();
    a.object_len = object_len;
    a.attestation = attestation.data();
    a.attestation_len = static_cast<uint32_t>(attestation.size());
    StatusCode rc = ZymParkObject(&a);
    check(a.attestation_len <= attestation.size());
    if (rc == 0) check(a.object_len + 20 <= object_len);
    // The attested copy: reply, object and attestation, all of which came.
    if (rc == 0) check(a.object_len <= arrived(object.data() + 20));
}

void unpark(uint32_t c2) {
    static const uint8_t object[40] = {};
    std::vector<uint8_t> attestation(c2 * 4);
    ParkObjectArgs a{};
    a.session = kSession;
    a.object = const_cast<uint8_t *>(object);
    a.object_len = sizeof object;
    a.attestation = attestation.data();
    a.attestation_len = static_cast<uint32_t>(attestation.size());
    ZymUnparkObject(&a);
    check(a.attestation_len <= attestation.size());
}

void attribute(uint32_t c1, uint32_t c2) {
    std::vector<uint8_t> value(c1), attestation(c2 * 8);
    uint32_t len = c1, att_len = static_cast<uint32_t>(attestation.size());
    StatusCode rc = Zym2GetAttribute2(kSession, 5, 0, value.data(), &len, attestation.data(),
                                      &att_len, nullptr);
    check(att_len <= attestation.size());
    if (rc == 0 && c1) check(len <= c1 && len <= arrived(value.data()));  // a query: any
}

void all_attributes(uint32_t c1) {
    std::vector<uint8_t> buf(c1);
    uint32_t len = c1;
    StatusCode rc = Zym2GetAllAttributes(kSession, 5, buf.data(), &len);
    // A size query reports any size below what one answer carries.
    if (rc == 0 && c1) check(len <= c1 + 20 && len - 20 <= arrived(buf.data()));
    if (rc == 0) check(len <= 0xFFFF);
}

void key_info(uint32_t c1, uint32_t c2) {
    uint8_t scount = static_cast<uint8_t>(c1 % 9), ucount = static_cast<uint8_t>(c2 % 9);
    std::vector<uint32_t> sessions(scount);
    std::vector<uint16_t> users(ucount);
    uint8_t manage = 0, use = 0;
    StatusCode rc =
        Zym2GetKeyInfoWithMValue(kSession, 5, scount ? sessions.data() : nullptr, &scount,
                                 ucount ? users.data() : nullptr, &ucount, &manage, &use, nullptr);
    // The reply holds eight of each: a count above names nothing copied.
    if (rc == 0) check(scount <= 8 && ucount <= 8);
}

void find(uint32_t c1) {
    std::vector<uint64_t> handles(c1 % 40);
    uint32_t count = static_cast<uint32_t>(handles.size());
    StatusCode rc = Zym2FindKeyFromIndexAsCountTemplate(kSession, 0, 0, kTemplate, kTemplateLen, 2,
                                                        handles.empty() ? nullptr : handles.data(),
                                                        &count, nullptr, nullptr, nullptr);
    if ((rc == 0 || rc == 183) && !handles.empty())
        check(count <= handles.size() && count * 8ull <= arrived(handles.data()));
}

void find_all(uint32_t c1) {
    std::vector<uint64_t> handles(c1 % 40);
    std::vector<uint8_t> flags(c1 % 40);
    uint32_t count = static_cast<uint32_t>(handles.size());
    Zym2FindAllKeysFromIndex(kSession, 0, 0, handles.empty() ? nullptr : handles.data(),
                             flags.empty() ? nullptr : flags.data(), &count);
}

void extract(uint32_t c1) {
    std::vector<uint8_t> buf(c1 + 1);
    uint32_t len = c1 + 1;
    StatusCode rc = Zym2ExtractMaskedObjectWithUserInfo(kSession, 5, buf.data(), &len, nullptr);
    if (rc == 0) check(len <= c1 + 1 && len <= arrived(buf.data()));
}

void create(uint32_t c1) {
    std::vector<uint8_t> attrs(c1);
    uint32_t len = c1;
    uint64_t h = 0;
    StatusCode rc = Zym2CreateObjectWithTemplateCommon(
        kSession, nullptr, 0, kTemplateLen, kTemplate, 2, &h, attrs.data(), &len, nullptr);
    if (rc == 0) check(len <= c1);
    if (rc == 0 && c1) check(len <= arrived(attrs.data()));
}

void pbe(uint32_t c1) {
    static const uint8_t salt[4] = {1, 2, 3, 4};
    std::vector<uint8_t> attestation(c1 + 1);
    KeyGenArgs a{};
    a.session = kSession;
    a.attrs.label = "p";
    a.attrs.label_len = 1;
    a.attrs.token = 1;
    a.attrs.extractable = 1;
    a.attrs.splittable = a.attrs.is_split = 0xFF;
    a.attrs.ext_attr1 = 0xFF;
    a.pbe.salt = salt;
    a.pbe.salt_len = sizeof salt;
    a.pbe.iterations = 1000;
    a.attestation = attestation.data();
    a.attestation_len = c1 + 1;
    ZymGeneratePBEKey(&a);
}

void sign_and_export(uint32_t c1) {
    static const uint8_t msg[32] = {};
    std::vector<uint8_t> sig(c1), key(c1);
    uint32_t sig_len = c1, key_len = c1;
    if (Zym2Sign(kSession, msg, sizeof msg, sig.data(), &sig_len, 5, 6) == 0 && c1)
        check(sig_len <= arrived(sig.data()));
    if (Zym2ExportPublicKey(kSession, 5, key.data(), &key_len) == 0 && c1)
        check(key_len <= arrived(key.data()));
}

void random_bytes(uint32_t c1) {
    std::vector<uint8_t> buf(c1 + 1);
    if (Zym2GenerateFipsRandom(kSession, buf.data(), c1 + 1) == 0)
        check(arrived(buf.data()) == c1 + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    kst_mgmt_request_handler_func_pointer = answer;
    hookfuzz::answer_state().delivered.clear();
    uint32_t call = data[0] % 14;
    uint32_t c1 = data[1] * 8u, c2 = data[2] * 8u;
    // The status: none, partial cluster success, 183, or a failure.
    static const uint32_t kStatus[] = {0, 0x30000081, 183, 0x40000042};
    g_status = kStatus[data[3] % 4];
    g_rc = (data[3] >> 2) % 8 == 7 ? 0x30000081 : 0;
    g_payload = data + 4;
    g_payload_len = size - 4;
    switch (call) {
        case 0:
            generate(c1, c2, 1, false);
            break;
        case 1:
            generate(c1, c2, KEYGEN_WRAP | 1, false);
            break;
        case 2:
            generate(c1, c2, KEYGEN_WRAP | 1, true);
            break;
        case 3:
            generate(c1, c2, 1, true);
            break;
        case 4:
            park(c1, c2);
            break;
        case 5:
            unpark(c2);
            break;
        case 6:
            attribute(c1, c2);
            break;
        case 7:
            all_attributes(c1);
            break;
        case 8:
            key_info(data[1], data[2]);
            break;
        case 9:
            find(data[1]);
            find_all(data[2]);
            break;
        case 10:
            extract(c1);
            break;
        case 11:
            create(c1);
            pbe(c2);
            break;
        case 12:
            sign_and_export(c1);
            break;
        default:
            random_bytes(c1);
            break;
    }
    return 0;
}
