// One table of key requests with the bytes each must carry, written from
// the layout tables (offsets, values). The direct-build test runs every row
// through a capturing hook; the daemon-build test runs the rows whose
// builder takes a target in mode 2 and expects the same request, addressed
// to the row's node.
#ifndef KEY_CASES_H
#define KEY_CASES_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "request_capture.h"
#include "session_cases.h"
#include "zym2_keys.h"

namespace keycases {

using cases::kMasked;
using cases::kSession;
using cases::mgmt;

struct KeyCase {
    std::string name;
    // `target` is NULL for the direct build, the SendTarget for the daemon
    // build (rows with `daemon_form`).
    std::function<StatusCode(void *target)> call;
    Captured expected;
    bool daemon_form = false;
    uint8_t serveridx = 0;    // the daemon form's node
    uint8_t nonblocking = 0;  // key-handle requests travel with the flag set
};

inline Captured with_key(Captured c, uint64_t key) {
    c.key_handle = key;
    return c;
}

// Body of the commands that carry a key handle at 24-31.
inline Bytes handle_body(uint32_t size, uint64_t handle, uint32_t flags = 0) {
    return Layout(size).be32(8, flags).be32(12, kMasked).be64(24, handle);
}

inline std::vector<KeyCase> key_handle_cases() {
    static uint32_t sessions[8];
    static uint16_t users[8];
    static uint8_t scount, ucount, manage_m, use_m;
    std::vector<KeyCase> v;
    // Node 3, object 5: the HSM is sent the handle without the node bits.
    constexpr uint64_t kOnNode3 = 0x18000005;
    v.push_back({"delete on node 3",
                 [](void *target) { return Zym2DeleteKey(kSession, kOnNode3, 3u, target); },
                 with_key(mgmt(17, kMasked, {handle_body(32, 5)}, {16}), kOnNode3), true, 3, 1});
    v.push_back({"delete of a session key on the node given",
                 [](void *target) { return Zym2DeleteKey(kSession, 0x20042, 7u, target); },
                 with_key(mgmt(17, kMasked, {handle_body(32, 0x20042)}, {16}), 0x20042), true, 7,
                 1});
    v.push_back({"delete with request id",
                 [](void *) {
                     static uint32_t id;
                     return Zym2DeleteKey2(kSession, 0xF8000001, &id);
                 },
                 with_key(mgmt(17, kMasked, {handle_body(32, 1)}, {16}), 0xF8000001)});
    // Tombstones carry no routing key: the node alone addresses them.
    v.push_back({"tombstone",
                 [](void *target) { return Zym2TombstoneKey(kSession, 0x10000009, 0u, target); },
                 mgmt(45, kMasked, {handle_body(32, 9)}, {16}), true, 2, 1});
    v.push_back({"tombstone with flags",
                 [](void *target) { return Zym2TombstoneKey(kSession, 0x09, 0x11u, target); },
                 mgmt(45, kMasked, {handle_body(32, 9, 0x11)}, {16}), true, 0, 1});
    v.push_back({"delete tombstone",
                 [](void *) { return Zym2DeleteTombstoneKey(kSession, 0x10000009); },
                 mgmt(46, kMasked, {handle_body(32, 9)}, {16})});
    v.push_back({"key info",
                 [](void *) {
                     scount = ucount = 8;
                     return Zym2GetKeyInfo(kSession, 0x28000010, sessions, &scount, users, &ucount,
                                           &manage_m, nullptr);
                 },
                 with_key(mgmt(16, kMasked, {handle_body(72, 0x10)}, {72}), 0x28000010)});
    v.push_back({"key info with the use-key M value",
                 [](void *) {
                     scount = ucount = 8;
                     return Zym2GetKeyInfoWithMValue(kSession, 0x10, sessions, &scount, users,
                                                     &ucount, &manage_m, &use_m, nullptr);
                 },
                 with_key(mgmt(16, kMasked, {handle_body(72, 0x10, 2)}, {72}), 0x10)});
    // 2 sessions and 3 users: 17 + 15 bytes; the device bits of the
    // sessions are cleared.
    v.push_back({"share with sessions and users",
                 [](void *) {
                     static uint32_t s[2];
                     static const uint16_t u[3] = {3, 0x102, 0xFFFF};
                     s[0] = 0xC1000001;
                     s[1] = 0x02000002;
                     return Zym2ShareKey(kSession, 0x08000021, 1, s, 2, u, 3, nullptr);
                 },
                 with_key(mgmt(18, kMasked,
                               {Layout(32).be32(12, kMasked).be32(16, 1).be64(24, 0x21),
                                Layout(32)
                                    .text(0, "sessns:")
                                    .u8(8, 2)
                                    .be32(9, 0x01000001)
                                    .be32(13, 0x02000002)
                                    .text(17, "users:")
                                    .u8(25, 3)
                                    .be16(26, 3)
                                    .be16(28, 0x102)
                                    .be16(30, 0xFFFF)},
                               {16}),
                          0x08000021)});
    v.push_back({"unshare from users only",
                 [](void *) {
                     static const uint16_t u[1] = {7};
                     return Zym2ShareKey(kSession, 0x21, 0, nullptr, 0, u, 1, nullptr);
                 },
                 with_key(mgmt(18, kMasked,
                               {Layout(32).be32(12, kMasked).be64(24, 0x21),
                                Layout(11).text(0, "users:").u8(8, 1).be16(9, 7)},
                               {16}),
                          0x21)});
    v.push_back({"owner change",
                 [](void *) {
                     static const uint8_t kcv[3] = {0xA1, 0xB2, 0xC3};
                     return Zym2ModifyKeyOwner(kSession, 0x18000005, 9, kcv, 3, nullptr);
                 },
                 with_key(mgmt(258, kMasked,
                               {Layout(48)
                                    .be32(12, kMasked)
                                    .be64(24, 0x18000005)
                                    .be16(32, 9)
                                    .put(34, {0xA1, 0xB2, 0xC3})
                                    .u8(42, 3)},
                               {20}),
                          0x18000005)});
    return v;
}

inline std::vector<KeyCase> masked_object_cases() {
    static uint8_t object[6000];
    static uint32_t len;
    static uint64_t handle;
    static const Bytes masked24 = pattern(24, 0x30);
    std::vector<KeyCase> v;
    auto extract_body = [](uint8_t selector, uint8_t for_3x, uint64_t key) {
        return Layout(40).be32(12, kMasked).u8(16, selector).u8(20, for_3x).be64(24, key);
    };
    v.push_back(
        {"extract with a selector",
         [](void *) {
             len = 6000;
             return Zym2ExtractMaskedObject(kSession, 0x18000005, 1, object, &len);
         },
         with_key(mgmt(129, kMasked, {extract_body(1, 0, 0x18000005)}, {20, 6000}), 0x18000005)});
    v.push_back({"extract for 3.x",
                 [](void *) {
                     len = 100;
                     return Zym2ExtractMaskedObjectFor3X(kSession, 5, 0, object, &len, 1);
                 },
                 with_key(mgmt(129, kMasked, {extract_body(0, 1, 5)}, {20, 100}), 5)});
    v.push_back({"extract with user information",
                 [](void *) {
                     static uint32_t id;
                     len = 6000;
                     return Zym2ExtractMaskedObjectWithUserInfo(kSession, 5, object, &len, &id);
                 },
                 with_key(mgmt(240, kMasked, {extract_body(0, 0, 5)}, {20, 6000}), 5)});
    v.push_back({"extract size query",
                 [](void *) {
                     len = 0;
                     return Zym2ExtractMaskedObjectWithUserInfo(kSession, 5, object, &len, nullptr);
                 },
                 with_key(mgmt(240, kMasked, {extract_body(0, 0, 5)}, {20}), 5)});
    // Without a target the daemon's form is the ordinary extract.
    v.push_back(
        {"extract in the daemon's form",
         [](void *) {
             len = 6000;
             return Zym2ExtractMaskedObjectWithUserInfo2(kSession, 0x08000044, object, &len,
                                                         nullptr);
         },
         with_key(mgmt(240, kMasked, {extract_body(0, 0, 0x08000044)}, {20, 6000}), 0x08000044)});
    auto insert = [](uint16_t opcode, uint32_t flags, uint64_t wanted, const Bytes &obj) {
        return mgmt(opcode, kMasked,
                    {Layout(32).be32(12, kMasked).be32(16, flags).be64(24, wanted),
                     Layout(4).be32(0, static_cast<uint32_t>(obj.size())), obj},
                    {24});
    };
    // 24 bytes pass the length check: 24 - 8 is a multiple of 16.
    v.push_back({"insert of 24 bytes",
                 [](void *) {
                     handle = 0;
                     return Zym2InsertMaskedObject(kSession, &handle, masked24.data(), 24, 0);
                 },
                 insert(130, 0, 0, masked24)});
    v.push_back({"insert under any handle with flags",
                 [](void *) {
                     handle = 0xFFFFFFFF;
                     return Zym2InsertMaskedObject(kSession, &handle, masked24.data(), 24, 2);
                 },
                 insert(130, 2, 0xFFFFFFFF, masked24)});
    v.push_back({"insert with user information",
                 [](void *target) {
                     handle = 0x18018FFF;  // object number 102399
                     return Zym2InsertMaskedObjectWithUserInfo2(kSession, &handle, masked24.data(),
                                                                24, 1, target);
                 },
                 insert(241, 1, 0x18018FFF, masked24), true});
    v.push_back({"insert with user information and request id",
                 [](void *) {
                     static uint32_t id;
                     handle = 0;
                     return Zym2InsertMaskedObjectWithUserInfo(kSession, &handle, masked24.data(),
                                                               24, 1, &id);
                 },
                 insert(241, 1, 0, masked24)});
    return v;
}

}  // namespace keycases

#endif
