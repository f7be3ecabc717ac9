// One table of session, login and context requests with the bytes each must
// carry, written from the layout tables of the requests (offsets, values).
// The direct-build test runs every row through a capturing hook; the
// daemon-build test runs the rows whose builder takes a target in mode 2
// and expects the same request in the built message.
#ifndef SESSION_CASES_H
#define SESSION_CASES_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "request_capture.h"
#include "zym2_info.h"
#include "zym2_sessions.h"

namespace cases {

// The top two bits of a handle are the device number and are cleared before the handle is sent:
// 0x81234567 starts with binary 10, device 2, and becomes 0x01234567.
constexpr uint32_t kSession = 0x81234567;  // device 2
constexpr uint32_t kMasked = 0x01234567;
// The low 14 bits are zero and leave room for a session number, as in `kApp | 5` below.
constexpr uint32_t kApp = 0x4123C000;  // device 1
constexpr uint32_t kAppPart = 0x0123C000;
constexpr uint32_t kAppDev = 1;
// The ten bits above the session number: 0x0123C000 >> 14 is 0x48F, and the mask leaves 0x08F,
// that is 143.
constexpr uint32_t kAppIndex = (kAppPart >> 14) & 0x3FF;
const Bytes kAppNonce = {0xA1, 0xA2, 0xA3, 0xA4};

// What the SDK stores when kApp registers: a 4-byte nonce.
inline void store_app_nonce() {
    // Must run before the rows that expect kAppNonce: the two opens without an override and the
    // close of `kApp | 5`. Those read the nonce from this slot, so without it the expected bytes
    // would not match.
    LoginNonce &n = login_nonce[kAppDev][kAppIndex];
    n.length = static_cast<uint16_t>(kAppNonce.size());
    std::memcpy(n.nonce, kAppNonce.data(), kAppNonce.size());
}

// `call` returns the SDK's status, while the request it produces is compared with `expected`. A
// row may set daemon_form only if its lambda really uses `target`.
struct Case {
    std::string name;
    // Calls the builder; `target` is NULL for the direct build, the
    // SendTarget for the daemon build (rows with `daemon_form`).
    std::function<StatusCode(void *target)> call;
    Captured expected;
    bool daemon_form = false;
};

inline Captured mgmt(uint16_t opcode, uint32_t handle, std::vector<Bytes> in,
                     std::vector<uint32_t> out, uint16_t req_class = 0) {
    // Builds the expected request from its element lists, so the lengths follow from the elements
    // and need not be typed in. Context, key handle and timeout keep their defaults; a row that
    // needs them sets them on the result.
    Captured c;
    c.opcode = opcode;
    c.req_class = req_class;
    c.handle = handle;
    uint32_t dlen = 0, rlen = 0;
    // The sums have to be taken before the lists are moved into the result further down.
    for (const Bytes &b : in) dlen += static_cast<uint32_t>(b.size());
    for (uint32_t o : out) rlen += o;
    // Both lengths appear twice, as a parameter and as a length field. The four login elements, 64
    // + 10 + 474 + 1, give 549 in param1 and dlen. The fields are 16 bits wide, so a total above
    // 65535 would be cut off.
    c.param1 = c.dlen = static_cast<uint16_t>(dlen);
    c.param2 = c.rlen = static_cast<uint16_t>(rlen);
    c.inputs = std::move(in);
    c.outputs = std::move(out);
    return c;
}

// The first 64 bytes of a login. The name field runs from offset 28 to the password length at 60,
// so a name may have at most 32 bytes. Numbers are big-endian.
inline Bytes login_body(uint8_t byte8, uint32_t type, const std::string &name, uint32_t pw_len) {
    return Layout(64)
        .u8(8, byte8)
        .u8(11, 0x10)
        .be32(12, kMasked)
        .be32(20, type)
        .be32(24, static_cast<uint32_t>(name.size()))
        .text(28, name)
        .be32(60, pw_len);
}

// A body in which the masked handle at offset 12 is the one value set. Close, authorize and the
// partition requests have the handle at the same place.
inline Bytes session_body(uint32_t size) {
    return Layout(size).be32(12, kMasked);
}

// Differs from the other bodies: the handle is the application's, at offset 28, and the type takes
// 16 bits where the mode before it takes 32.
inline Bytes open_body(uint32_t type, uint32_t mode, uint8_t encrypt) {
    return Layout(36)
        .be32(16, mode)
        .be16(20, static_cast<uint16_t>(type))
        .be32(28, kAppPart)
        .u8(32, encrypt);
}

// The data and buffers are static, so the lambdas use them without capturing and the pointers they
// pass stay good after this function returns. Rows share the output buffers, so their contents
// mean nothing once another row has run.
inline std::vector<Case> session_cases() {
    static const Bytes pw10 = pattern(10, 'a');
    static const Bytes factor = pattern(256, 0x40);
    static const Bytes nonce16 = pattern(16, 0x90);
    static const Bytes block_pw = pattern(7, 0x30);
    static const Bytes signature = pattern(256, 0x10);
    static const Bytes user_data = pattern(32, 0x60);
    static uint32_t session_out;
    static uint64_t context_out;
    // Sized by the longest response each must take: 4664 bytes for the server parameters in `raw`,
    // 80 for the second form of encrypt session in `out1`.
    static uint8_t raw[4664], out1[80], out2[40], secret[48], extra[32];
    static HsmInfo hsm_info;
    static PartitionInfo partition_info;
    static LoginNonce override_nonce;
    std::vector<Case> v;

    // Login: type 4 travels as type 1 with 0x50; password, block, padding
    // to 484 bytes and the trailing byte make 549 bytes.
    v.push_back(
        {"login type 4",
         [](void *) { return Zym2LoginHSM(kSession, 4, "cu1", 3, pw10.data(), 10); },
         mgmt(13, kMasked, {login_body(0x50, 1, "cu1", 10), pw10, Bytes(474), {0}}, {152})});
    // The 256-byte factor comes out of the padding: 474 - 256 = 218, so the total stays 549. Type
    // 1 with a factor gives the same 0x50 as type 4 in the row above.
    v.push_back({"login with a second factor",
                 [](void *) {
                     return Zym2LoginHSM2(kSession, 1, "cu1", 3, pw10.data(), 10, factor.data());
                 },
                 mgmt(13, kMasked, {login_body(0x50, 1, "cu1", 10), pw10, factor, Bytes(218), {0}},
                      {152})});
    // No factor, so the padding is the full 474 and byte 8 stays 0x10. The last element is the one
    // place where this request differs in form from an ordinary login.
    v.push_back(
        {"login with the trailing byte",
         [](void *) { return Zym2LoginHSM3(kSession, 2, "co", 2, pw10.data(), 10, nullptr); },
         mgmt(13, kMasked, {login_body(0x10, 2, "co", 10), pw10, Bytes(474), {1}}, {152})});
    v.push_back({"login record with a target",
                 [](void *target) {
                     static uint8_t nonce[128];
                     // Zeroed first, so the fields not set below mean no second factor and a
                     // trailing byte of 0. The nonce buffer is handed over, but its length of 128
                     // shows nowhere in the expected request.
                     LoginArgs a{};
                     a.handle = kSession;
                     a.name = "cu1";
                     a.name_len = 3;
                     a.password = pw10.data();
                     a.password_len = 10;
                     a.nonce = nonce;
                     a.nonce_len = 128;
                     a.target = target;
                     a.user_type = 1;
                     return ZymLoginHSM(&a);
                 },
                 mgmt(13, kMasked, {login_body(0x10, 1, "cu1", 10), pw10, Bytes(474), {0}}, {152}),
                 true});
    v.push_back({"logout", [](void *target) { return Zym2LogoutHSMNew(kSession, target); },
                 mgmt(14, kMasked, {session_body(20)}, {16}), true});
    v.push_back({"authorize session",
                 [](void *target) { return Zym2AuthorizeSession(kSession, 0x77, target); },
                 mgmt(221, kMasked, {Layout(24).be32(12, kMasked).be32(20, 0x77)}, {16}), true});

    // The body holds the lengths of the elements that follow it: 7 for the password at offset 40,
    // 256 for the signature at 80, 32 for the user data at 84. The 16-byte nonce lies inside the
    // body at 96 and is no element of its own. In all, 352 + 7 + 256 + 32 makes 647 bytes.
    Captured authorize = mgmt(266, kMasked,
                              {Layout(352)
                                   .u8(8, 0x20)
                                   .u8(11, 0x02)
                                   .be32(12, kMasked)
                                   .be64(24, 0x1122334455667788)
                                   .be64(32, 0x08000123)
                                   .be32(40, 7)
                                   .be32(44, 3)
                                   .text(48, "au1")
                                   .be32(80, 256)
                                   .be32(84, 32)
                                   .be16(88, 16)
                                   .put(96, nonce16),
                               block_pw, signature, user_data},
                              {152});
    // Context and key handle appear twice, in the body at offsets 24 and 32 and in the request's
    // own fields. mgmt() does not fill the fields, so they are set here.
    authorize.context = 0x1122334455667788;
    authorize.key_handle = 0x08000123;
    v.push_back({"authorize user",
                 [](void *target) {
                     // A copy, so that the call gets a buffer of its own and nonce16, which other
                     // rows compare against, stays as it is.
                     static uint8_t nonce[16];
                     std::memcpy(nonce, nonce16.data(), 16);
                     AuthorizeUserArgs a{};
                     a.handle = kSession;
                     a.name = "au1";
                     a.name_len = 3;
                     a.password = block_pw.data();
                     a.password_len = 7;
                     a.signature = signature.data();
                     a.signature_len = 256;
                     a.user_data = user_data.data();
                     a.user_data_len = 32;
                     a.key_handle = 0x08000123;
                     a.context = 0x1122334455667788;
                     a.nonce = nonce;
                     a.nonce_len = 16;
                     a.target = target;
                     a.alternate = 1;
                     a.option = 1;
                     return ZymAuthorizeUser(&a);
                 },
                 authorize, true});

    v.push_back({"session information",
                 [](void *) { return Zym2GetSessionInfo2(kSession, raw, 0, nullptr); },
                 mgmt(39, kMasked, {session_body(20)}, {32})});
    // A 4-byte nonce fits into the body at offset 8 and adds no element. It is given as bytes and
    // must keep their order, which is what 0xdeadbeef in big-endian form checks.
    v.push_back({"close with a 4-byte nonce inline",
                 [](void *target) {
                     CloseSessionArgs a{};
                     a.handle = kSession;
                     a.nonce_len = 4;
                     std::memcpy(a.nonce, "\xde\xad\xbe\xef", 4);
                     a.target = target;
                     return Zym2CloseSessionWithExtNonce(&a);
                 },
                 mgmt(38, kMasked, {Layout(20).be32(8, 0xdeadbeef).be32(12, kMasked)}, {16}),
                 true});
    // With 16 bytes the nonce moves to a second element and the body carries just the handle.
    v.push_back({"close with a 16-byte nonce element",
                 [](void *target) {
                     CloseSessionArgs a{};
                     a.handle = kSession;
                     a.nonce_len = 16;
                     std::memcpy(a.nonce, nonce16.data(), 16);
                     a.target = target;
                     return Zym2CloseSessionWithExtNonce(&a);
                 },
                 mgmt(38, kMasked, {session_body(20), nonce_element(nonce16)}, {16}), true});
    // The nonce comes as an integer here and must go out big-endian, as 01 02 03 04; a plain copy
    // on a little-endian machine would reverse it.
    v.push_back({"close with a nonce value",
                 [](void *) { return Zym2CloseSession2(kSession, 0x01020304); },
                 mgmt(38, kMasked, {Layout(20).be32(8, 0x01020304).be32(12, kMasked)}, {16})});
    // Session 5 of the application. The call gets no nonce, so the SDK must find it by device 1
    // and index 143; the added 5 lies below bit 14 and does not change the index.
    v.push_back(
        {"close with the registration nonce", [](void *) { return Zym2CloseSession(kApp | 5); },
         mgmt(38, kAppPart | 5, {Layout(20).put(8, kAppNonce).be32(12, kAppPart | 5)}, {16})});
    // No body at all: the handle travels in the request's handle field, and dlen and param1 are 0.
    v.push_back({"close all sessions", [](void *) { return Zym2CloseAllSessions(kSession); },
                 mgmt(37, kMasked, {}, {16})});
    // 11 is the length of the name without a terminator. The name starts at offset 20 of 36, which
    // leaves it 16 bytes.
    v.push_back({"close partition sessions",
                 [](void *) { return Zym2ClosePartitionSessions2(kSession, "PARTITION_1", 11, 0); },
                 mgmt(43, kMasked, {Layout(36).be32(12, kMasked).text(20, "PARTITION_1")}, {16})});

    // Open: the registration nonce always travels as an element;
    // dlen = nonce length + 48.
    v.push_back({"open session",
                 [](void *target) {
                     // The null nonce makes the stored one apply. In the daemon build the target
                     // is passed in place of the pointer for the new session.
                     OpenSessionArgs a{1, kApp, 2, 0, nullptr, &session_out, nullptr};
                     if (target) a.session_out = static_cast<uint32_t *>(target);
                     return Zym2OpenSession6(&a);
                 },
                 mgmt(36, kAppPart, {open_body(1, 2, 0), nonce_element(kAppNonce)}, {20}), true});
    v.push_back({"open session with a nonce override and the extra output",
                 [](void *) {
                     // The override wins over the registration nonce although that is stored for
                     // the same application. With 16 bytes dlen is 64. The non-null last argument
                     // adds the second output of 32 bytes.
                     override_nonce.length = 16;
                     std::memcpy(override_nonce.nonce, nonce16.data(), 16);
                     OpenSessionArgs a{3, kApp, 7, 1, &override_nonce, &session_out, extra};
                     return Zym2OpenSession6(&a);
                 },
                 mgmt(36, kAppPart, {open_body(3, 7, 1), nonce_element(nonce16)}, {20, 32})});
    // The caller supplies a handle and one more value, yet the body must show mode 2 and the
    // encrypt byte set.
    v.push_back({"open session V2",
                 [](void *) {
                     OpenSessionV2Args a{kApp, 1};
                     return Zym2OpenSessionV2(0, nullptr, &a, raw);
                 },
                 mgmt(261, kAppPart, {open_body(1, 2, 1), nonce_element(kAppNonce)}, {24})});
    v.push_back({"server parameters",
                 [](void *) {
                     // The caller's record is sent as it stands except for its first four bytes,
                     // the handle, which must lose its device bits. The counting bytes after it
                     // show that nothing else is shifted or changed. The buffer is refilled on
                     // each call, so the row can be run again.
                     static uint8_t request[52];
                     for (int i = 0; i < 52; ++i) request[i] = static_cast<uint8_t>(i);
                     uint32_t h = kSession;
                     std::memcpy(request, &h, 4);
                     return Zym2GetServerParams(0, nullptr, request, raw);
                 },
                 [] {
                     Bytes sent = pattern(52, 0);
                     uint32_t h = kMasked;
                     std::memcpy(sent.data(), &h, 4);  // host order
                     return mgmt(262, kMasked, {sent}, {4664});
                 }()});
    v.push_back({"encrypt session",
                 [](void *) {
                     static const Bytes b256 = pattern(256, 1), b32 = pattern(32, 2),
                                        b8 = pattern(8, 3), data = pattern(5, 4);
                     return Zym2EncryptSession(kSession, 0, b256.data(), b32.data(), b8.data(),
                                               data.data(), 5, out1, out2, nullptr);
                 },
                 [] {
                     Captured c = mgmt(
                         12, kMasked,
                         {pattern(256, 1), pattern(32, 2), pattern(8, 3), pattern(5, 4)}, {40, 40});
                     // The timeout is set by hand, since mgmt() leaves it at its default. The four
                     // inputs come to 301 bytes, and none of them contains the handle.
                     c.timeout_s = 1080;
                     return c;
                 }()});
    v.push_back({"encrypt session V2",
                 [](void *) {
                     // Three bytes longer than the structure, for the data that follows it. The
                     // big-endian length field says 3, so the request is 308 + 3 = 311 bytes; the
                     // 0x5A filling shows that the rest is passed on unchanged.
                     static uint8_t record[sizeof(EncryptSessionV2Args) + 3];
                     std::memset(record, 0x5A, sizeof record);
                     auto *a = reinterpret_cast<EncryptSessionV2Args *>(record);
                     a->handle = kSession;
                     std::memcpy(a->length, "\0\0\0\3", 4);
                     return Zym2EncryptSessionV2(0, nullptr, a, out1);
                 },
                 [] {
                     // handle big-endian, then the record as the caller wrote it
                     Bytes sent(311, 0x5A);
                     Bytes handle = Layout(4).be32(0, kMasked);
                     Bytes length = Layout(4).be32(0, 3);
                     std::copy(handle.begin(), handle.end(), sent.begin());
                     std::copy(length.begin(), length.end(), sent.begin() + 304);
                     return mgmt(263, kMasked, {sent}, {80});
                 }()});

    // Contexts: class 2, the handles in the request's context and key.
    v.push_back(
        {"allocate a context with a key",
         [](void *) { return Zym2AllocContextWithKey(kSession, &context_out, 0x5000000000000123); },
         [] {
             // There are no input elements: the key handle goes into its request field, and the
             // context stays at its default.
             Captured c = mgmt(1, kMasked, {}, {24}, 2);
             c.key_handle = 0x5000000000000123;
             return c;
         }()});
    // The context is given before the key in the call. The two values differ, so handles put into
    // each other's fields would show.
    v.push_back(
        {"allocate a context with a context",
         [](void *) { return Zym2AllocContextWithContext(kSession, &context_out, 0x400, 0x9); },
         [] {
             Captured c = mgmt(1, kMasked, {}, {24}, 2);
             c.context = 0x400;
             c.key_handle = 0x9;
             return c;
         }()});
    // The 64-bit context handle is sent whole, top byte included; the masking of device bits
    // applies to the session handle alone.
    v.push_back(
        {"free a context",
         [](void *target) { return Zym2FreeContextCli(kSession, 0x0700000000000400, target); },
         [] {
             Captured c = mgmt(2, kMasked, {}, {16}, 2);
             c.context = 0x0700000000000400;
             return c;
         }(),
         true});
    v.push_back({"pre-master secret",
                 [](void *) { return Zym2GeneratePremasterSecret(kSession, 0x800, 3, 1, secret); },
                 [] {
                     // The 48 at offset 22 is the length of the secret and must agree with the
                     // second output. The body does not repeat the session handle.
                     Captured c = mgmt(4, kMasked, {Layout(24).u8(20, 3).u8(21, 1).be16(22, 48)},
                                       {16, 48}, 2);
                     c.context = 0x800;
                     return c;
                 }()});

    // The two information requests of the server handshake.
    v.push_back({"HSM information",
                 [](void *target) {
                     // The target, when there is one, is passed in place of the output record, so
                     // the same call serves both builds.
                     return Zym2GetHSMInfo2(kSession,
                                            target ? static_cast<HsmInfo *>(target) : &hsm_info);
                 },
                 [] {
                     Captured c = mgmt(148, kMasked, {}, {732});
                     c.param1 = 0;
                     return c;
                 }(),
                 true});
    // The body is the same as for closing a partition's sessions; the opcode and the 264-byte
    // response tell the two apart.
    v.push_back({"partition information",
                 [](void *target) {
                     return Zym2GetPartitionInfo(
                         kSession, "PARTITION_1", 11,
                         target ? static_cast<PartitionInfo *>(target) : &partition_info);
                 },
                 mgmt(162, kMasked, {Layout(36).be32(12, kMasked).text(20, "PARTITION_1")}, {264}),
                 true});
    return v;
}

}  // namespace cases

#endif
