// Every builder that reads what an answer brings, through the capturing hook
// with the transports' size lowering: answers that stop short (nothing after
// the header, the reply word alone, one byte short of what a length names,
// a count naming more entries than came) never give 0, and the caller's
// buffer past what arrived keeps its own bytes. A whole answer of the same
// shape gives 0, so each row fails for the short bytes alone. The exported
// builders of these families are each a row or named in reply_builders.h:
// a new one without either fails the completeness test.
#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capturing_hook.h"
#include "reply_builders.h"
#include "zym2_crypto.h"
#include "zym2_crypto_aead.h"
#include "zym2_crypto_pk.h"
#include "zym2_derive.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_partitions.h"
#include "zym2_users.h"
#include "zym2_wrap.h"

namespace {

using cases::kSession;

// The one status every short answer has to produce. Comparing with this exact value, and not just
// with nonzero, keeps a call that was refused for some other reason from passing as a detected
// short answer.
constexpr StatusCode kShort = 0x44400085;
// Also the capacity handed in through g.len. The largest output the rows ask for, the two 32-byte
// halves of Zym2ECDSASign, fills it exactly, so a row that needs more has to raise this first.
constexpr uint32_t kCap = 64;   // every caller's buffer
constexpr uint32_t kNamed = 8;  // bytes a length names
// Some calls get this as their capacity through g.count and the answers name it as their count, so
// a whole answer just fits.
constexpr uint32_t kCount = 4;  // entries a count names
// The partition replies, read whole: all partitions, and the count's.
constexpr uint32_t kAllPartitionsReply = 8220;
constexpr uint32_t kPartitionCountReply = 432, kPartitionCountAt = 396;

// kWhole is the control: it must succeed, while the other four must fail. Not every row has all
// five, since an answer maker returns nullopt for a shape that makes no sense for its reply.
enum class Kind { kNothing, kWordOnly, kShortByOne, kMoreEntries, kWhole };
const char *kind_name(Kind k) {
    switch (k) {
        case Kind::kNothing:
            return "nothing after the header";
        case Kind::kWordOnly:
            return "reply word only";
        case Kind::kShortByOne:
            return "one byte short of what the length names";
        case Kind::kMoreEntries:
            return "count naming more entries than arrived";
        case Kind::kWhole:
            return "whole answer";
    }
    return "";
}

Answer payload(Bytes b) {
    Answer a;
    a.payload = std::move(b);
    return a;
}

// Takes the first part by value, so a caller can append different tails to the same head and keep
// the head unchanged.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The answer shapes. A field is big-endian unless `host` (little-endian here).
struct Field {
    // Offset from the start of the payload, reply word included where there is one. The field must
    // lie inside the `reply` bytes passed to with_field.
    uint32_t at;
    uint32_t size = 4;
    bool host = false;
};

// Builds the fixed part of a reply with one field set to v. For v = 8 the field reads 00 00 00 08
// by default, 08 00 00 00 with `host`, and 00 08 with size 2. The two-byte case is tested first,
// so `host` has no effect on it.
Bytes with_field(uint32_t reply, Field f, uint32_t v) {
    Layout l(reply);
    if (f.size == 2)
        l.be16(f.at, static_cast<uint16_t>(v));
    else if (f.host)
        l.u8(f.at, v & 0xFF)
            .u8(f.at + 1, (v >> 8) & 0xFF)
            .u8(f.at + 2, v >> 16)
            .u8(f.at + 3, v >> 24);
    else
        l.be32(f.at, v);
    return l;
}

// The answers of one shape: nothing after the header, the reply word alone
// (none for a shape without one), then the shape's own short, over-counted
// and whole answers.
std::optional<Answer> shaped(Kind k, Bytes short_by_one, std::optional<Bytes> more, Bytes whole,
                             bool word = true) {
    // The caller builds the short, over-counted and whole forms up front, and this picks one.
    // nullopt means the shape does not exist for this reply, and the test then skips that kind
    // without a failure.
    switch (k) {
        case Kind::kNothing:
            return payload({});
        case Kind::kWordOnly:
            if (!word) return std::nullopt;  // a bare length word of 0 names nothing
            // The word is zero, so it reports no error itself and the call has to fail for what is
            // missing after it.
            return payload(Bytes(4, 0));
        case Kind::kShortByOne:
            return payload(std::move(short_by_one));
        case Kind::kMoreEntries:
            if (!more) return std::nullopt;
            return payload(std::move(*more));
        case Kind::kWhole:
            return payload(std::move(whole));
    }
    return std::nullopt;
}

// A reply of `reply` bytes whose field names a byte length, then the data.
std::optional<Answer> sized(Kind k, uint32_t reply, Field f, bool word = true) {
    // The length field claims kNamed bytes in both answers, and only the tail differs. With reply
    // = 16 and the field at 12, the short answer is 16 + 7 = 23 bytes and the whole one 16 + 8 =
    // 24. The data begins at offset `reply`, which is why rows using this give the same number as
    // data_at.
    Bytes head = with_field(reply, f, kNamed);
    return shaped(k, cat(head, pattern(kNamed - 1, 0x40)), std::nullopt,
                  cat(head, pattern(kNamed, 0x40)), word);
}

// A reply whose field counts entries of `unit` bytes that follow it.
std::optional<Answer> counted(Kind k, uint32_t reply, Field f, uint32_t unit) {
    // All three answers claim kCount entries. With reply = 24 and unit = 8, the short one brings
    // 24 + 31 bytes, the over-counted one 24 + 8, which is one entry of four, and the whole one 24
    // + 32.
    Bytes head = with_field(reply, f, kCount);
    return shaped(k, cat(head, pattern(kCount * unit - 1, 0x40)), cat(head, pattern(unit, 0x40)),
                  cat(head, pattern(kCount * unit, 0x40)));
}

// A reply-word answer whose fields end at `needed` in a reply of `full`.
std::optional<Answer> fields(Kind k, uint32_t needed, uint32_t full) {
    // `needed` may be smaller than `full`: fields(k, 69, 72) sends 68 zero bytes as the short
    // answer and 72 as the whole one. The short answer thus cuts into the last field that is read,
    // not merely into the padding behind it. `needed` must be at least 1, as the subtraction is
    // unsigned.
    return shaped(k, Bytes(needed - 1, 0), std::nullopt, Bytes(full, 0));
}

// No reply word: outputs of `total` bytes in all, each to be filled.
std::optional<Answer> whole(Kind k, uint32_t total) {
    // The word-only kind still applies here: its four zero bytes then count as the first four
    // bytes of output, so a 32-byte output is 28 bytes short.
    return shaped(k, pattern(total - 1, 0x40), std::nullopt, pattern(total, 0x40));
}

// The caller's buffers, set to a guard pattern before every call.
struct Buffers {
    // The one buffer compared byte by byte after a call. The arrays below just give the calls
    // somewhere to write, and reset() leaves them as the previous call did.
    Bytes data = Bytes(kCap);
    uint32_t len = kCap;
    uint64_t handles[kCount * 2] = {};
    uint8_t flags[kCount * 2] = {};
    uint32_t count = kCount;
    UserListEntry users[kCount] = {};
    uint64_t handle = 0, second = 0;
    uint8_t attestation[kCap] = {};
    void reset() {
        // Since 7 is odd, the 64 guard bytes all differ from each other, starting A0, A7, AE. None
        // of them is zero either, so a stray zero fill or a shifted copy shows up in the
        // comparison.
        for (uint32_t i = 0; i < kCap; ++i) data[i] = static_cast<uint8_t>(0xA0 ^ (i * 7));
        // Calls receive the addresses of len and count, so both go back to full capacity here. A
        // smaller value left by one call would otherwise become the capacity of the next.
        len = kCap;
        count = kCount;
        handle = second = 0;
    }
};
// Shared by all rows. The row lambdas capture nothing and reach their buffers through this object,
// so calls must run one at a time with a reset() before each.
Buffers g;

const uint8_t kTemplate[8] = {0, 0, 0, 1, 0, 0, 0, 0};  // one empty attribute
const uint8_t kBlock[32] = {};
const uint8_t kIn[128] = {};  // inputs, tokens among them (80 bytes)

struct Row {
    // Must be spelled exactly as in the header, because the completeness test compares it with the
    // names it reads there. The wipe check for random bytes also goes by this name.
    std::string name;  // the exported builder the row calls
    std::function<StatusCode()> call;
    // Makes the answer for one kind, or nullopt to leave that kind out for this row.
    std::function<std::optional<Answer>(Kind)> answer;
    // Where the caller's data buffer begins in the answer, when the row
    // hands g.data to the call; -1 when it does not.
    int data_at = -1;
};

// Builds the table afresh on each call without running any builder, so the completeness test can
// use it for the names alone. A new row needs a call whose arguments are accepted, since its whole
// answer must give 0, and an answer whose sizes match what that call asks for.
std::vector<Row> rows() {
    std::vector<Row> r;
    // ---- keys
    r.push_back({"Zym2SignCommon",
                 [] { return Zym2SignCommon(kSession, kIn, 4, g.data.data(), &g.len, 7, 6, 0); },
                 [](Kind k) { return sized(k, 16, {12}); }, 16});
    r.push_back({"Zym2ExportPublicKey2",
                 [] { return Zym2ExportPublicKey2(kSession, 7, g.data.data(), &g.len, nullptr); },
                 [](Kind k) { return sized(k, 16, {12}); }, 16});
    r.push_back({"Zym2ExtractMaskedObject",
                 [] { return Zym2ExtractMaskedObject(kSession, 7, 0, g.data.data(), &g.len); },
                 [](Kind k) { return sized(k, 20, {16}); }, 20});
    r.push_back({"Zym2InsertMaskedObject",
                 [] { return Zym2InsertMaskedObject(kSession, &g.handle, kIn, 24, 0); },
                 [](Kind k) { return fields(k, 24, 24); }});
    r.push_back({"Zym2GetAttributeCommon",
                 [] {
                     return Zym2GetAttributeCommon(kSession, 7, 3, 0, g.data.data(), &g.len,
                                                   nullptr, nullptr, nullptr, 0);
                 },
                 [](Kind k) { return sized(k, 20, {16}); }, 20});
    r.push_back({"Zym2GetAllAttributesCommon",
                 [] {
                     return Zym2GetAllAttributesCommon(kSession, 7, 0, g.data.data(), &g.len,
                                                       nullptr, nullptr, nullptr, 0);
                 },
                 [](Kind k) { return sized(k, 20, {16}); }, 20});
    // The outputs go to locals, so there is no guard check here. The fields that are read end at
    // byte 69 of a 72-byte reply, which makes 68 bytes the short answer.
    r.push_back({"Zym2GetKeyInfoWithMValue",
                 [] {
                     uint8_t sc = 8, uc = 8, m = 0, um = 0;
                     uint32_t s[8];
                     uint16_t u[8];
                     return Zym2GetKeyInfoWithMValue(kSession, 7, s, &sc, u, &uc, &m, &um, nullptr);
                 },
                 [](Kind k) { return fields(k, 69, 72); }});
    // The handles are directed into g.data and not g.handles so that the guard check covers them.
    // Four handles take 32 of the 64 bytes. When one entry of four arrives, bytes 8 to 63 must
    // still hold the guard.
    r.push_back({"Zym2FindKeyWithTemplateCommon",
                 [] {
                     return Zym2FindKeyWithTemplateCommon(
                         kSession, 22, 0, 0, kTemplate, sizeof kTemplate, 1,
                         reinterpret_cast<uint64_t *>(g.data.data()), &g.count, nullptr, nullptr,
                         nullptr);
                 },
                 [](Kind k) { return counted(k, 24, {16}, 8); }, 24});
    // Each entry takes nine bytes, which feed two separate arrays: an eight-byte handle and a
    // one-byte flag. No single stretch of the answer maps onto g.data, so data_at stays -1.
    r.push_back(
        {"Zym2FindAllKeysCommon",
         [] { return Zym2FindAllKeysCommon(kSession, 242, 0, 1, g.handles, g.flags, &g.count); },
         [](Kind k) { return counted(k, 24, {16}, 9); }});
    r.push_back({"ZymParkObject",
                 [] {
                     ParkObjectArgs a{};
                     a.session = kSession;
                     a.handle = 7;
                     a.object = g.data.data();
                     a.object_len = kCap;
                     return ZymParkObject(&a);
                 },
                 [](Kind k) { return sized(k, 20, {16}); }});  // its reply lands in the buffer
    r.push_back({"ZymUnparkObject",
                 [] {
                     ParkObjectArgs a{};
                     a.session = kSession;
                     a.object = const_cast<uint8_t *>(kIn);
                     a.object_len = 24;
                     return ZymUnparkObject(&a);
                 },
                 [](Kind k) { return fields(k, 24, 24); }});
    r.push_back({"Zym2GenerateKeyWithTemplateCommon",
                 [] {
                     return Zym2GenerateKeyWithTemplateCommon(
                         kSession, 4224, kTemplate, sizeof kTemplate, 1, &g.handle, nullptr,
                         nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
                 },
                 [](Kind k) { return fields(k, 24, 24); }});
    // Just the first 32 bytes of the 984-byte reply are required, so the short answer is 31 bytes.
    r.push_back({"Zym2GenerateKeyPairWithTemplateCommon",
                 [] {
                     return Zym2GenerateKeyPairWithTemplateCommon(
                         kSession, 4160, kTemplate, sizeof kTemplate, 1, kTemplate,
                         sizeof kTemplate, 1, &g.handle, &g.second, nullptr, nullptr, nullptr,
                         nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
                 },
                 [](Kind k) { return fields(k, 32, 984); }});
    r.push_back({"ZymGeneratePBEKeyCommon",
                 [] {
                     KeyGenArgs a{};
                     a.session = kSession;
                     a.attrs.label = "pbe";
                     a.attrs.label_len = 3;
                     a.attrs.token = 1;
                     a.attrs.extractable = 1;
                     a.attrs.splittable = a.attrs.is_split = 0xFF;
                     a.attrs.ext_attr1 = 0xFF;
                     a.pbe.password = kIn;
                     a.pbe.password_len = 8;
                     a.pbe.iterations = 1;
                     return ZymGeneratePBEKeyCommon(&a);
                 },
                 [](Kind k) { return fields(k, 24, 24); }});
    r.push_back({"Zym2CreateObjectWithTemplateCommon",
                 [] {
                     return Zym2CreateObjectWithTemplateCommon(kSession, kIn, 16, sizeof kTemplate,
                                                               kTemplate, 1, &g.handle, nullptr,
                                                               nullptr, nullptr);
                 },
                 [](Kind k) { return fields(k, 24, 24); }});
    r.push_back({"Zym2DeriveKeyWithTemplate",
                 [] {
                     DeriveKeyParams p{};
                     p.session = kSession;
                     p.base_key = 7;
                     p.counter_width = 32;
                     return Zym2DeriveKeyWithTemplate(&p, kTemplate, sizeof kTemplate, 1);
                 },
                 [](Kind k) { return fields(k, 24, 24); }});
    r.push_back({"ZymSplitSecretKeyWithTemplate",
                 [] {
                     KeyGenArgs a{};
                     a.session = kSession;
                     a.template_bytes = const_cast<uint8_t *>(kTemplate);
                     a.template_len = sizeof kTemplate;
                     a.template_count = 1;
                     a.split.split_key = 7;
                     // Equal to the count the answer names, so that the whole answer matches the
                     // request and g.handles has room for it.
                     a.split.split_count = kCount;
                     a.split.split_handles = g.handles;
                     return ZymSplitSecretKeyWithTemplate(&a);
                 },
                 [](Kind k) { return counted(k, 24, {16}, 8); }});
    r.push_back({"Zym2UnwrapWithTemplateCommon",
                 [] {
                     int32_t attr_len = 0;
                     return Zym2UnwrapWithTemplateCommon(
                         kSession, 1, 4240, 0xFF, nullptr, 0, kIn, 24, kTemplate, sizeof kTemplate,
                         1, 7, &g.handle, nullptr, &attr_len, nullptr, nullptr, nullptr, 1);
                 },
                 [](Kind k) { return fields(k, 24, 24); }});
    r.push_back({"Zym2WrapCommon",
                 [] {
                     return Zym2WrapCommon(kSession, 1, 4240, -1, nullptr, 0, 5, 7, g.data.data(),
                                           &g.len);
                 },
                 [](Kind k) { return sized(k, 20, {16}); }, 20});
    r.push_back({"Zym2WrapCommonExtended",
                 [] {
                     WrapParams p{};
                     return Zym2WrapCommonExtended(kSession, 1, 4240, 5, 7, g.data.data(), &g.len,
                                                   &p);
                 },
                 [](Kind k) { return sized(k, 20, {16}); }, 20});
    r.push_back({"Zym2AesWrapUnwrapBufferCommon",
                 [] {
                     return Zym2AesWrapUnwrapBufferCommon(kSession, 5, kIn, 16, 0, g.data.data(),
                                                          &g.len, 1, 4240, nullptr);
                 },
                 [](Kind k) { return sized(k, 16, {12}); }, 16});
    r.push_back({"Zym2DeriveStandardKeyCommon",
                 [] {
                     return Zym2DeriveStandardKeyCommon(kSession, 29, 1, kBlock, kIn, 16,
                                                        g.data.data(), &g.len, nullptr, nullptr);
                 },
                 [](Kind k) { return sized(k, 20, {16}); }, 20});
    // data_at is 0 because the answer is nothing but output. The test treats this row apart: bytes
    // that did arrive must be zero after a failure, and the rest must still be the guard.
    r.push_back({"Zym2GenerateFipsRandom",
                 [] { return Zym2GenerateFipsRandom(kSession, g.data.data(), 32); },
                 [](Kind k) { return whole(k, 32); }, 0});
    // ---- users and tokens
    r.push_back(
        {"Zym2ListUsersCommon",
         [] { return Zym2ListUsersCommon(kSession, 0, g.users, &g.count, nullptr, nullptr); },
         [](Kind k) { return counted(k, 24, {20}, sizeof(UserListEntry)); }});
    r.push_back({"Zym2GetLoginFailureCount",
                 [] { return Zym2GetLoginFailureCount(kSession, 1, "cu1", 3, &g.count); },
                 [](Kind k) { return fields(k, 8, 16); }});
    r.push_back({"Zym2GetMValue",
                 [] {
                     uint8_t v = 0;
                     return Zym2GetMValue(kSession, 5, &v);
                 },
                 [](Kind k) { return fields(k, 12, 16); }});
    // The length is little-endian and sits at offset 8, not at the end of the fixed part. The
    // token still begins at offset 16.
    r.push_back({"Zym2GetTokenCommon",
                 [] {
                     return Zym2GetTokenCommon(kSession, 5, 7, "cu1", g.data.data(), &g.len, 0,
                                               nullptr, nullptr);
                 },
                 [](Kind k) {
                     return sized(k, 16, {8, 4, true});
                 },
                 16});
    r.push_back({"Zym2GetTokenInfoCommon",
                 [] {
                     return Zym2GetTokenInfoCommon(kSession, kIn, g.data.data(), &g.len, nullptr,
                                                   nullptr);
                 },
                 [](Kind k) {
                     return sized(k, 16, {12, 4, true});
                 },
                 16});
    // The byte length is at offset 12, although the data does not start until offset 20.
    r.push_back({"Zym2ListTokensCommon",
                 [] {
                     return Zym2ListTokensCommon(kSession, 0, g.data.data(), &g.len, &g.count,
                                                 nullptr, nullptr, nullptr);
                 },
                 [](Kind k) { return sized(k, 20, {12}); }, 20});
    r.push_back({"Zym2GetTokenTimeoutCommon",
                 [] {
                     int32_t a = 0, b = 0;
                     return Zym2GetTokenTimeoutCommon(kSession, &a, &b, nullptr, nullptr);
                 },
                 [](Kind k) { return fields(k, 24, 24); }});
    r.push_back({"Zym2ApproveTokenCommon",
                 [] {
                     ApprovalRecord ap[2] = {};
                     uint32_t status[2] = {};
                     return Zym2ApproveTokenCommon(kSession, kIn, 0, nullptr, 2, ap, status,
                                                   nullptr, nullptr, 0);
                 },
                 [](Kind k) { return fields(k, 32, 32); }});
    // The reply ends where the caller's data would begin, so the short answer of 63 bytes brings
    // none of it and all of g.data must stay untouched.
    r.push_back({"Zym2GetUserInfo",
                 [] {
                     UserListEntry info{};
                     UserInfoArgs a{kSession, "cu1", 3, &info, g.data.data(), &g.len};
                     return Zym2GetUserInfo(&a);
                 },
                 [](Kind k) { return fields(k, 64, 64); }, 64});
    r.push_back({"ZymGetChallengeCO",
                 [] {
                     CoChallengeRequest q{};
                     // Matches the length the answer names at offset 192, so the whole answer fits
                     // the request.
                     q.data_len = kNamed;
                     CoChallengeReply rep{};
                     return ZymGetChallengeCO(kSession, &q, &rep, g.data.data());
                 },
                 [](Kind k) {
                     // With `word` false, sized() gives nullopt for the word-only kind, and the
                     // next line puts the four zero bytes back. The row therefore does test that
                     // kind.
                     std::optional<Answer> a = sized(k, 196, {192, 2}, false);
                     if (k == Kind::kWordOnly) a = payload(Bytes(4, 0));
                     return a;
                 },
                 196});
    // ---- administration
    r.push_back({"Zym2GetAllPartitionInfo",
                 [] {
                     // Static, so this array of ZYM2_MAX_PARTITIONS entries is not placed on the
                     // stack at each call.
                     static PartitionInfo parts[ZYM2_MAX_PARTITIONS];
                     uint32_t o[8];
                     return Zym2GetAllPartitionInfo(kSession, parts, &o[0], &o[1], &o[2], &o[3],
                                                    &o[4], &o[5], &o[6], &o[7]);
                 },
                 [](Kind k) { return fields(k, kAllPartitionsReply, kAllPartitionsReply); }});
    r.push_back({"Zym2GetPartitionCount",
                 [] {
                     uint8_t n = 0, bytes[ZYM2_MAX_PARTITIONS];
                     uint32_t a1[ZYM2_MAX_PARTITIONS], a2[ZYM2_MAX_PARTITIONS],
                         a3[ZYM2_MAX_PARTITIONS];
                     return Zym2GetPartitionCount(kSession, &n, bytes, a1, a2, a3);
                 },
                 [](Kind k) {
                     // A count of one partition, so the whole answer is one.
                     std::optional<Answer> a = whole(k, kPartitionCountReply);
                     // Offset 396 exists in the 431-byte and 432-byte answers but not in the empty
                     // one or the four-byte one, so writing there without these tests would run
                     // past the payload. The first test covers the over-counted kind, which has no
                     // answer here.
                     if (a && !a->payload.empty() && k != Kind::kWordOnly)
                         a->payload[kPartitionCountAt] = 1;
                     return a;
                 }});
    // ---- crypto engine
    r.push_back({"Zym2Random", [] { return Zym2Random(kSession, 0, 32, g.data.data(), nullptr); },
                 [](Kind k) { return whole(k, 32); }, 0});
    r.push_back({"Zym2Hash",
                 [] { return Zym2Hash(kSession, 0, 3, 4, kIn, g.data.data(), nullptr); },
                 [](Kind k) { return whole(k, 32); }, 0});
    r.push_back({"Zym2Hmac",
                 [] { return Zym2Hmac(kSession, 0, 3, 7, 4, kIn, g.data.data(), nullptr); },
                 [](Kind k) { return whole(k, 32); }, 0});
    // The output follows 16 bytes of reply, hence 48 in all. The short answer is 47 bytes, of
    // which 31 belong to the caller's buffer.
    r.push_back({"Zym2SHA3",
                 [] {
                     uint16_t n = 32;
                     return Zym2SHA3(kSession, 0, 8, 4, kIn, &n, g.data.data(), nullptr);
                 },
                 [](Kind k) { return whole(k, 16 + 32); }, 16});
    r.push_back(
        {"Zym2EncryptAes",
         [] { return Zym2EncryptAes(kSession, 0, 32, kIn, g.data.data(), kIn, 7, nullptr); },
         [](Kind k) { return whole(k, 32); }, 0});
    r.push_back(
        {"Zym2Encrypt3Des",
         [] { return Zym2Encrypt3Des(kSession, 0, 16, kIn, g.data.data(), kIn, 7, nullptr); },
         [](Kind k) { return whole(k, 16); }, 0});
    // The two output halves are adjacent in g.data, so one comparison covers both. They fill the
    // buffer, and the 63-byte short answer leaves just byte 63 to be checked.
    r.push_back({"Zym2ECDSASign",
                 [] {
                     return Zym2ECDSASign(kSession, 0, 2, 7, kIn, 32, kIn, 32, g.data.data(),
                                          g.data.data() + 32, nullptr);
                 },
                 [](Kind k) { return whole(k, 64); }, 0});
    r.push_back({"Zym2Pkcs1v15Dec2",
                 [] {
                     uint16_t n = 48;
                     return Zym2Pkcs1v15Dec2(kSession, 0, 7, 0, 32, kIn, g.data.data(), 0, &n,
                                             nullptr);
                 },
                 [](Kind k) {
                     // The answer starts with a two-byte length and the data follows at offset 2.
                     // The short one is 2 + 7 = 9 bytes. The word-only kind is left out, because
                     // its zeros would read as a length of 0, and an answer naming no bytes is not
                     // short.
                     return sized(k, 2, {0, 2}, false);
                 },
                 2});
    r.push_back({"Zym2DecryptAesGcm3",
                 [] {
                     uint64_t n = 48;
                     return Zym2DecryptAesGcm3(kSession, 0, kIn, 12, 7, 0, nullptr, 16, kIn, 16,
                                               kIn, g.data.data(), &n, nullptr);
                 },
                 [](Kind k) {
                     // Same layout as the row above, so the word-only kind is left out for the
                     // same reason.
                     return sized(k, 2, {0, 2}, false);
                 },
                 2});
    return r;
}

class ReplyArrival : public HookTest {};

TEST_F(ReplyArrival, ShortAnswersNeverSucceed) {
    log().lower_sizes = true;
    const Kind kinds[] = {Kind::kNothing, Kind::kWordOnly, Kind::kShortByOne, Kind::kMoreEntries,
                          Kind::kWhole};
    for (const Row &row : rows()) {
        for (Kind k : kinds) {
            std::optional<Answer> a = row.answer(k);
            // This row has no such shape, which is not a failure.
            if (!a) continue;
            SCOPED_TRACE(row.name + ": " + kind_name(k));
            g.reset();
            // Copied after reset() and before the call, so it holds the guard bytes the buffer is
            // compared with.
            Bytes before = g.data;
            // Counts the whole payload, reply part included. data_at is measured from the same
            // start, so the two can be subtracted below.
            uint32_t came = static_cast<uint32_t>(a->payload.size());
            // Anything still scripted from the previous row or kind must not be served to this
            // call.
            log().script.clear();
            // Pieced calls ask again; every piece gets the same answer.
            log().usual = *a;
            answer(*a);
            // Whatever the call prints goes into the failure messages. GoogleTest allows one
            // stdout capture at a time, so captured_stdout() has to run before the next pass
            // starts another.
            testing::internal::CaptureStdout();
            StatusCode rc = row.call();
            std::string out = captured_stdout();
            if (k == Kind::kWhole) {
                EXPECT_EQ(rc, 0u) << out;
                // A whole answer may fill the buffer as far as it likes, so the guard check is for
                // short answers alone.
                continue;
            }
            EXPECT_EQ(rc, kShort) << out;
            if (row.data_at < 0) continue;
            // Past what arrived the caller's buffer holds its own bytes.
            uint32_t at = static_cast<uint32_t>(row.data_at);
            // For example, 23 bytes with data at 16 leave 7 in the caller's buffer. Four bytes
            // with data at 16 leave 0, where a plain unsigned subtraction would wrap to a huge
            // number and switch the check off.
            uint32_t arrived = came > at ? came - at : 0;
            // What a failed random piece brought is wiped.
            uint32_t wiped = row.name == "Zym2GenerateFipsRandom" ? std::min(arrived, kCap) : 0;
            // kCap stands for "no bad byte found", and the loop stops at the first one. Bytes
            // below `wiped` must be zero, and bytes from `arrived` on must equal the guard. Those
            // below `arrived` that need no wipe are not judged, so a call may copy the partial
            // data or leave it out.
            uint32_t changed = kCap;
            for (uint32_t i = 0; i < kCap && changed == kCap; ++i)
                if (i < wiped ? g.data[i] != 0 : i >= arrived && g.data[i] != before[i])
                    changed = i;
            EXPECT_EQ(changed, kCap) << "the call changed byte " << changed
                                     << " of the caller's buffer, past what arrived";
        }
    }
    // The last row's answer would otherwise remain the usual one after this test.
    log().usual = reply_word(0);
}

// The public headers' builders of the families above.
std::set<std::string> exported_builders() {
    std::set<std::string> names;
    const char *headers[] = {"zym2_keys.h",        "zym2_keygen.h",   "zym2_users.h",
                             "zym2_wrap.h",        "zym2_derive.h",   "zym2_crypto.h",
                             "zym2_crypto_aead.h", "zym2_crypto_pk.h"};
    // Works line by line, so it finds a declaration when the return type, the name and the opening
    // parenthesis share a line that begins with StatusCode. One broken after the return type is
    // not seen, and its builder would escape the completeness test.
    std::regex decl(R"(^\s*StatusCode\s+(Zym[A-Za-z0-9_]+)\s*\()");
    for (const char *h : headers) {
        std::ifstream in(std::string(AW_SDK_INCLUDE_DIR) + "/" + h);
        // A header that cannot be opened fails the test here, and the scan goes on with the
        // others.
        EXPECT_TRUE(in.good()) << h;
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, decl)) names.insert(m[1]);
    }
    return names;
}

// Uses a suite name of its own because GoogleTest does not let TEST and TEST_F share one, and it
// needs no hook as it calls no builder.
TEST(ReplyArrivalList, EveryBuilderHasARowOrAReason) {
    std::set<std::string> rowed;
    for (const Row &r : rows()) rowed.insert(r.name);
    std::set<std::string> named;
    for (const char *n : replybuilders::kThroughARow) named.insert(n);
    for (const char *n : replybuilders::kWordOrStatusOnly) named.insert(n);
    for (const char *n : replybuilders::kWholeOutputsOfTheEngine) named.insert(n);
    for (const char *n : replybuilders::kSizedByTheirBuilder) named.insert(n);
    std::set<std::string> exported = exported_builders();
    // If the scan found nothing, for instance after a change in how the headers are laid out, the
    // loop below would have nothing to check and would pass. The floor stops the test before that.
    ASSERT_GT(exported.size(), 300u);
    for (const std::string &n : exported) {
        bool row = rowed.count(n) != 0, listed = named.count(n) != 0;
        EXPECT_TRUE(row || listed) << n << " reads answers: give it a row, or a reason in "
                                   << "reply_builders.h";
        // Exactly one of the two is allowed, so giving a builder a row means taking it out of the
        // lists.
        EXPECT_FALSE(row && listed) << n << " has a row and a reason";
    }
    // Catches list entries left behind when a builder is renamed or removed. Rows are not checked
    // this way, so a row may name a builder that the scanned headers do not declare.
    for (const std::string &n : named) EXPECT_TRUE(exported.count(n)) << n << " is not exported";
}

}  // namespace
