// One table of key requests with the bytes each must carry, written from
// the layout tables (offsets, values). The direct-build test runs every row
// through a capturing hook; the daemon-build test runs the rows whose
// builder takes a target in mode 2 and expects the same request, addressed
// to the row's node.
#ifndef KEY_CASES_H
#define KEY_CASES_H

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "byte_order.h"
#include "request_capture.h"
#include "session_cases.h"
#include "zym2_keys.h"

namespace keycases {

using cases::kMasked;
using cases::kSession;
using cases::mgmt;

// One row: running `call` must produce the request in `expected`. The calls take no captures, so
// whatever they point to has static storage and is still there when a test runs the row after the
// table was built.
struct KeyCase {
    std::string name;
    // `target` is NULL for the direct build, the SendTarget for the daemon
    // build (rows with `daemon_form`).
    std::function<StatusCode(void *target)> call;
    // Holds the opcode, the session, the input buffers in order and the sizes of the output
    // buffers, plus the routing key where with_key added one.
    Captured expected;
    // When false, the row ignores its target argument, and the three fields below keep their
    // defaults.
    bool daemon_form = false;
    uint8_t serveridx = 0;    // the daemon form's node
    uint8_t nonblocking = 0;  // key-handle requests travel with the flag set
    uint64_t op_ctx = 0;      // the request's cookie
};

// Sets the handle that travels beside the request, apart from the one in the body. It keeps the
// node bits even where the body drops them: 0x18000005 here goes with 5 in the body of a delete.
inline Captured with_key(Captured c, uint64_t key) {
    c.key_handle = key;
    return c;
}

// Body of the commands that carry a key handle at 24-31.
inline Bytes handle_body(uint32_t size, uint64_t handle, uint32_t flags = 0) {
    // Numbers are big-endian and the handle takes 8 bytes. The key info commands use the same
    // fields in a longer body of 72 bytes.
    return Layout(size).be32(8, flags).be32(12, kMasked).be64(24, handle);
}

// Rows for commands on an existing key. The node is the handle shifted right by 27 bits and the
// object number is the rest, so 0x28000010 is object 0x10 on node 5.
inline std::vector<KeyCase> key_handle_cases() {
    // Static, because the rows write through these after the function has returned. The rows share
    // them, so they must run one at a time, and a row that passes a size sets it first.
    static uint32_t sessions[8];
    static uint16_t users[8];
    static uint8_t scount, ucount, manage_m, use_m;
    std::vector<KeyCase> v;
    // Node 3, object 5: the HSM is sent the handle without the node bits.
    constexpr uint64_t kOnNode3 = 0x18000005;
    v.push_back({"delete on node 3",
                 [](void *target) { return Zym2DeleteKey(kSession, kOnNode3, 3u, target); },
                 with_key(mgmt(17, kMasked, {handle_body(32, 5)}, {16}), kOnNode3), true, 3, 1});
    // 0x20042 has no node bits, so the node comes from the argument 7, and the handle goes into
    // the body unchanged.
    v.push_back({"delete of a session key on the node given",
                 [](void *target) { return Zym2DeleteKey(kSession, 0x20042, 7u, target); },
                 with_key(mgmt(17, kMasked, {handle_body(32, 0x20042)}, {16}), 0x20042), true, 7,
                 1});
    // 0xF8000001 has all five node bits set, which makes it object 1 on node 31. Only the 1
    // reaches the body. The id is static so that its address stays valid after the call returns.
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
    // The flags 0x11 land at offset 8 of the body. The handle has no node bits, so the daemon form
    // is addressed to node 0; the row before gets node 2 from 0x10000009.
    v.push_back({"tombstone with flags",
                 [](void *target) { return Zym2TombstoneKey(kSession, 0x09, 0x11u, target); },
                 mgmt(45, kMasked, {handle_body(32, 9, 0x11)}, {16}), true, 0, 1});
    // Same body as the tombstone rows, told apart by the opcode alone, 46 instead of 45.
    v.push_back({"delete tombstone",
                 [](void *) { return Zym2DeleteTombstoneKey(kSession, 0x10000009); },
                 mgmt(46, kMasked, {handle_body(32, 9)}, {16})});
    v.push_back({"key info",
                 [](void *) {
                     // The counts go in as the capacity of the two lists, so they are set back to
                     // 8 before each run.
                     scount = ucount = 8;
                     return Zym2GetKeyInfo(kSession, 0x28000010, sessions, &scount, users, &ucount,
                                           &manage_m, nullptr);
                 },
                 with_key(mgmt(16, kMasked, {handle_body(72, 0x10)}, {72}), 0x28000010)});
    // Differs from the plain key info by the value 2 in the flags word at offset 8, which the call
    // adds because a place for the second M value is passed.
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
                     // Filled at each run, so the call starts from handles that still have their
                     // device bits. 0xC1000001 loses its top two bits and is expected as
                     // 0x01000001, while 0x02000002 stays as it is. The list is an 8-byte tag, a
                     // count byte and 4 bytes a session, which puts the users' tag at offset 17.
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
    // With no sessions their block is missing altogether, not sent with a count of 0, so the
    // users' tag moves to offset 0. The size is 8 for the tag, 1 for the count and 2 for one user,
    // 11 in all. The word at offset 16, which is 1 for sharing, stays unset.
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
    // Unlike the delete rows, the body keeps the node bits of the handle. The three kcv bytes
    // start at offset 34 and their length stands apart at 42, behind a field of 8 bytes.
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

// Rows that take a masked object out of the HSM and put one back. An extract has one input and up
// to two outputs, the reply and the object; an insert sends three inputs, and its only output is a
// 24-byte reply.
inline std::vector<KeyCase> masked_object_cases() {
    static uint8_t object[6000];
    static uint32_t len;
    static uint64_t handle;
    static const Bytes masked24 = pattern(24, 0x30);
    std::vector<KeyCase> v;
    // The selector and the 3.x mark are single bytes at 16 and 20. The key is written with its
    // node bits.
    auto extract_body = [](uint8_t selector, uint8_t for_3x, uint64_t key) {
        return Layout(40).be32(12, kMasked).u8(16, selector).u8(20, for_3x).be64(24, key);
    };
    v.push_back(
        {"extract with a selector",
         [](void *) {
             // len is the capacity going in and sets the size of the second output, here 6000. It
             // is shared by the rows and may have been changed by an earlier call, so each extract
             // sets it again.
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
    // Same body as the plain extract with selector 0, but under opcode 240 instead of 129.
    v.push_back({"extract with user information",
                 [](void *) {
                     static uint32_t id;
                     len = 6000;
                     return Zym2ExtractMaskedObjectWithUserInfo(kSession, 5, object, &len, &id);
                 },
                 with_key(mgmt(240, kMasked, {extract_body(0, 0, 5)}, {20, 6000}), 5)});
    // The length of 0 is what makes this a size query: the object pointer is still passed, yet
    // only the 20-byte reply buffer is expected.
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
    // The object is preceded by its length as a 4-byte input of its own. For masked24 the three
    // inputs are 32, 4 and 24 bytes long.
    auto insert = [](uint16_t opcode, uint32_t flags, uint64_t wanted, const Bytes &obj) {
        return mgmt(opcode, kMasked,
                    {Layout(32).be32(12, kMasked).be32(16, flags).be64(24, wanted),
                     Layout(4).be32(0, static_cast<uint32_t>(obj.size())), obj},
                    {24});
    };
    // 24 bytes pass the length check: 24 - 8 is a multiple of 16.
    v.push_back({"insert of 24 bytes",
                 [](void *) {
                     // The handle is read as well as passed by address: its value at the time of
                     // the call is what the body carries at offset 24. It is therefore set in each
                     // insert row and must match `wanted`.
                     handle = 0;
                     return Zym2InsertMaskedObject(kSession, &handle, masked24.data(), 24, 0);
                 },
                 insert(130, 0, 0, masked24)});
    v.push_back({"insert under any handle with flags",
                 [](void *) {
                     // The value goes out as a 64-bit number with the upper half zero, and the
                     // last argument, 2, appears as the flags at offset 16.
                     handle = 0xFFFFFFFF;
                     return Zym2InsertMaskedObject(kSession, &handle, masked24.data(), 24, 2);
                 },
                 insert(130, 2, 0xFFFFFFFF, masked24)});
    // The handle's upper bits stand for node 3, but the row expects node 0 and no routing key, so
    // an insert is not addressed by the handle it asks for.
    v.push_back({"insert with user information",
                 [](void *target) {
                     handle = 0x18018FFF;  // object number 102399
                     return Zym2InsertMaskedObjectWithUserInfo2(kSession, &handle, masked24.data(),
                                                                24, 1, target);
                 },
                 insert(241, 1, 0x18018FFF, masked24), true});
    // Expects the same form as the row above, with 0 as the wanted handle; the request id leaves
    // no trace in the request.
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

// One template entry {id; length; value} as the SDK's builders write
// numbers (decimal text and a newline).
inline Bytes entry(uint32_t id, const std::string &value) {
    // The length counts the value only, not the 8 bytes before it. entry(OBJ_ATTR_CLASS, "4\n") is
    // 10 bytes long and has the length 2.
    return Layout(8 + value.size())
        .be32(0, id)
        .be32(4, static_cast<uint32_t>(value.size()))
        .text(8, value);
}

// A template's entries by id (the last of a repeated id), and their count.
inline std::map<uint32_t, Bytes> entries_of(const Bytes &t) {
    std::map<uint32_t, Bytes> m;
    for (size_t at = 0; at + 8 <= t.size();) {
        uint32_t id = get_be32(t.data() + at), n = get_be32(t.data() + at + 4);
        // The loop condition guarantees 8 bytes at this point, so the subtraction cannot wrap. A
        // length that runs past the end stops the walk, and the entries read so far are returned.
        if (n > t.size() - at - 8) break;
        m[id] = Bytes(t.begin() + at + 8, t.begin() + at + 8 + n);
        at += 8 + n;
    }
    return m;
}

// Counts each entry, repeats included. Two entries with one id give 2 here but a single element in
// entries_of, so comparing the two numbers reveals a repeated id.
inline size_t entry_count(const Bytes &t) {
    size_t n = 0;
    for (size_t at = 0; at + 8 <= t.size(); ++n) at += 8 + get_be32(t.data() + at + 4);
    return n;
}

inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The length written at offset 8 includes these 12 bytes: a template of 20 bytes is announced as
// 32.
inline Bytes template_header(uint32_t count, uint32_t len) {
    return Layout(12).be32(4, count).be32(8, len + 12);
}

// A find template a caller may give: class and label.
inline const Bytes &find_template() {
    // Two entries of 10 bytes each, 20 in all. It is built once, so the calls and the expected
    // requests refer to the same bytes.
    static const Bytes t = concat({entry(OBJ_ATTR_CLASS, "4\n"), entry(OBJ_ATTR_LABEL, "k1")});
    return t;
}

// The starting point has two widths at the same offset. As a count, 25 fills bytes 0 to 3; as an
// index it is a 64-bit number and the 25 ends up in byte 7.
inline Bytes find_body(uint64_t start, uint8_t partition, bool as_count) {
    Layout l(20);
    if (as_count)
        l.be32(0, static_cast<uint32_t>(start));
    else
        l.be64(0, start);
    return l.be32(12, kMasked).be32(16, partition);
}

// Rows for finding keys, reading attributes, signing, verifying, deriving, exporting and parking.
// In most of them a length or count that goes in as 0 removes the data output and leaves only the
// reply.
inline std::vector<KeyCase> key_object_cases() {
    static uint64_t handles[1000];
    static uint8_t flags[1000], value[64], att[2048], sig[512];
    static uint32_t count, len, att_len;
    static uint64_t cookie;
    const Bytes &ft = find_template();
    const uint32_t ft_len = static_cast<uint32_t>(ft.size());
    std::vector<KeyCase> v;
    // Partition 0 stands for the session's own: bits 29-24 of 0x81234567.
    v.push_back(
        {"find with a caller's template",
         [](void *) {
             // Room for 10 handles of 8 bytes gives the second output its 80 bytes.
             count = 10;
             return Zym2FindKeyPkcs(kSession, 0, find_template().data(),
                                    static_cast<uint32_t>(find_template().size()), handles, &count);
         },
         mgmt(22, kMasked, {find_body(0, 1, false), template_header(2, ft_len), ft}, {24, 80})});
    v.push_back(
        {"find from an index in partition 5",
         [](void *) {
             // The start index 0x100000007 does not fit in 32 bits, so the row shows that the
             // upper half is sent too. Partition 5 is given and is used as it is, and 3 handles
             // make 24 bytes.
             count = 3;
             static uint32_t id;
             return Zym2FindKeyFromIndexPkcs(kSession, 5, 0x100000007, find_template().data(),
                                             static_cast<uint32_t>(find_template().size()), handles,
                                             &count, &id);
         },
         mgmt(191, kMasked, {find_body(0x100000007, 5, false), template_header(2, ft_len), ft},
              {24, 24})});
    v.push_back(
        {"find as a count from a position",
         [](void *) {
             // A count of 0 with no handle buffer asks how many keys match, so only the 24-byte
             // reply is expected.
             count = 0;
             return Zym2FindKeyFromIndexAsCountPkcs(kSession, 0, 25, find_template().data(),
                                                    static_cast<uint32_t>(find_template().size()),
                                                    nullptr, &count, nullptr);
         },
         mgmt(205, kMasked, {find_body(25, 1, true), template_header(2, ft_len), ft}, {24})});
    // The daemon's paged find: its cookie travels as the request's.
    v.push_back(
        {"find template prepared for the daemon",
         [](void *target) {
             // 1000 handles make the 8000 bytes of the second output. The cookie is passed by
             // address, and its value must turn up as the row's op_ctx.
             count = 1000;
             cookie = 0xC0FFEE;
             return Zym2FindKeyFromIndexAsCountTemplate(
                 kSession, 0, 40, find_template().data(),
                 static_cast<uint32_t>(find_template().size()), 2, handles, &count, &cookie, target,
                 nullptr);
         },
         mgmt(205, kMasked, {find_body(40, 1, true), template_header(2, ft_len), ft}, {24, 8000}),
         true, 0, 0, 0xC0FFEE});
    // Capacity 2000 is cut to 980 entries of 9 bytes.
    v.push_back({"find all from an index",
                 [](void *) {
                     // An entry is 8 bytes of handle and 1 of flags, so 980 of them need the 8820
                     // bytes expected. The static arrays have 1000 places each.
                     count = 2000;
                     return Zym2FindAllKeysFromIndex(kSession, 102399, 0x1234, handles, flags,
                                                     &count);
                 },
                 mgmt(242, kMasked, {Layout(20).be32(0, 102399).be32(12, kMasked).be32(16, 0x1234)},
                      {24, 8820})});
    v.push_back({"find all as a count",
                 [](void *) {
                     // The output is sized from the count, 2 entries of 9 bytes, even though no
                     // handle array is passed.
                     count = 2;
                     return Zym2FindAllKeysFromIndexAsCount(kSession, 3, 0, nullptr, flags, &count);
                 },
                 mgmt(206, kMasked, {Layout(20).be32(0, 3).be32(12, kMasked)}, {24, 18})});
    v.push_back({"find all keys, the count only",
                 [](void *) { return Zym2FindAllKeys(kSession, 9, &count); },
                 mgmt(243, kMasked, {Layout(20).be32(12, kMasked).be32(16, 9)}, {24})});

    // The option is a 16-bit field at offset 18. Its value 0x0400 is present in all the attribute
    // rows, and special requests add further bits to it.
    auto attr_body = [](uint16_t option, uint64_t key, uint32_t id) {
        return Layout(40).be32(12, kMasked).be16(18, option).be64(24, key).be32(32, id);
    };
    v.push_back({"attribute",
                 [](void *) {
                     len = 64;
                     return Zym2GetAttribute(kSession, 0x18000005, OBJ_ATTR_MODULUS_BITS, value,
                                             &len);
                 },
                 with_key(mgmt(19, kMasked, {attr_body(0x0400, 0x18000005, 0x121)}, {20, 64}),
                          0x18000005)});
    // Asking for the length changes the opcode from 19 to 20 as well as dropping the value's
    // output.
    v.push_back({"attribute length only",
                 [](void *) {
                     len = 0;
                     return Zym2GetAttribute(kSession, 5, OBJ_ATTR_LABEL, nullptr, &len);
                 },
                 with_key(mgmt(20, kMasked, {attr_body(0x0400, 5, 3)}, {20}), 5)});
    // 0x9400 is the usual 0x0400 with 0x1000 and 0x8000 added for the two arguments given as 1.
    // The first of them also appears in the row for all attributes, as 0x1400.
    v.push_back({"attribute with undefined as FF and a check value",
                 [](void *) {
                     len = 64;
                     return Zym2GetAttributeWithFlags(kSession, 5, OBJ_ATTR_KCV, 1, value, &len,
                                                      nullptr, nullptr, nullptr, 1);
                 },
                 with_key(mgmt(19, kMasked, {attr_body(0x9400, 5, 0x173)}, {20, 64}), 5)});
    // The attestation is a third output, behind the reply and the value.
    v.push_back({"attribute with attestation",
                 [](void *) {
                     // The attestation buffer has 2048 bytes, but the request is expected to offer
                     // 256 of them, whatever larger size the caller passes.
                     len = 64;
                     att_len = sizeof att;
                     return Zym2GetAttribute2(kSession, 5, OBJ_ATTR_CLASS, value, &len, att,
                                              &att_len, nullptr);
                 },
                 with_key(mgmt(19, kMasked, {attr_body(0x0400, 5, 0)}, {20, 64, 256}), 5)});
    // Shorter than attr_body by 8 bytes, because no attribute id follows the key.
    auto all_body = [](uint16_t option, uint64_t key) {
        return Layout(32).be32(12, kMasked).be16(18, option).be64(24, key);
    };
    v.push_back({"all attributes",
                 [](void *) {
                     len = 64;
                     return Zym2GetAllAttributes3(kSession, 7, 1, value, &len, nullptr, nullptr,
                                                  nullptr);
                 },
                 with_key(mgmt(34, kMasked, {all_body(0x1400, 7)}, {20, 64}), 7)});
    // The size query has its own opcode, 33 instead of 34, in the same way as 20 stands beside 19
    // for a single attribute.
    v.push_back({"all attributes size",
                 [](void *) {
                     len = 0;
                     return Zym2GetAllAttributes(kSession, 7, nullptr, &len);
                 },
                 with_key(mgmt(33, kMasked, {all_body(0x0400, 7)}, {20}), 7)});

    static const Bytes msg = pattern(32, 0x61);
    static const Bytes signature = pattern(64, 0x71);
    // The message length is at offset 20, the mechanism 4162 at 28 and the key as 64 bits at 32.
    // The last argument, 3, goes to offset 8. The second output takes its 512 bytes from len.
    v.push_back({"sign",
                 [](void *) {
                     len = sizeof sig;
                     return Zym2Sign2(kSession, msg.data(), 32, sig, &len, 0x18000005, 4162, 3);
                 },
                 with_key(mgmt(49, kMasked,
                               {Layout(40)
                                    .be32(8, 3)
                                    .be32(12, kMasked)
                                    .be32(20, 32)
                                    .be32(28, 4162)
                                    .be64(32, 0x18000005),
                                msg},
                               {16, 512}),
                          0x18000005)});
    // Here the signature comes before the message, both in the lengths at 20 and 24 and in the
    // order of the inputs. The key is a 32-bit number at offset 36, not 64 bits at 32 as for
    // signing. The caller passes neither the 1 nor the 6; the call supplies them.
    v.push_back({"RSA verify",
                 [](void *) {
                     return Zym2RsaVerify(kSession, msg.data(), 32, signature.data(), 64,
                                          0x18000005);
                 },
                 with_key(mgmt(50, kMasked,
                               {Layout(40)
                                    .be32(8, 1)
                                    .be32(12, kMasked)
                                    .be32(20, 64)
                                    .be32(24, 32)
                                    .be32(28, 6)
                                    .be32(36, 0x18000005),
                                signature, msg},
                               {16}),
                          0x18000005)});
    // Built outside the row because the context has to be set on the finished request. The body
    // holds the peer key's length, 65, at offset 24 and the handle as 32 bits at 28.
    Captured ecdh = with_key(
        mgmt(51, kMasked,
             {Layout(32).be32(12, kMasked).be32(20, 0xAB).be32(24, 65).be32(28, 0x10000009),
              pattern(65, 4)},
             {16}),
        0x10000009);
    // The context is a field of the request beside the body, so none of its bytes appear in the
    // inputs.
    ecdh.context = 0x1122334455667788;
    v.push_back({"ECDH into a context",
                 [](void *) {
                     static const Bytes peer = pattern(65, 4);
                     return Zym2Ecdh(kSession, peer.data(), 65, 0x10000009, 0xAB,
                                     0x1122334455667788);
                 },
                 ecdh});
    v.push_back(
        {"public key export",
         [](void *) {
             len = 300;
             static uint8_t key[300];
             return Zym2ExportPublicKey(kSession, 0x18000005, key, &len);
         },
         with_key(mgmt(31, kMasked, {Layout(32).be32(12, kMasked).be64(24, 0x18000005)}, {16, 300}),
                  0x18000005)});
    // The size query keeps opcode 31, unlike the attribute commands; only the missing second
    // output sets it apart from an export.
    v.push_back({"public key size",
                 [](void *) {
                     len = 0;
                     return Zym2ExportPublicKey2(kSession, 6, nullptr, &len, nullptr);
                 },
                 with_key(mgmt(31, kMasked, {Layout(32).be32(12, kMasked).be64(24, 6)}, {16}), 6)});

    static uint8_t parked[6000], attested[6400];
    // The object's output is 20 bytes smaller than the caller's buffer, 6000 - 20 = 5980, the 20
    // being the size of the reply. The second handle follows the first at offset 32.
    v.push_back({"park",
                 [](void *) {
                     ParkObjectArgs a{};
                     a.session = kSession;
                     a.handle = 0x18000005;
                     a.second_handle = 0x18000004;
                     a.object = parked;
                     a.object_len = sizeof parked;
                     return ZymParkObject(&a);
                 },
                 with_key(mgmt(230, kMasked,
                               {Layout(40)
                                    .be32(12, kMasked)
                                    .be32(16, 0x400)
                                    .be64(24, 0x18000005)
                                    .be64(32, 0x18000004)},
                               {20, 5980}),
                          0x18000005)});
    // An attestation buffer adds a third output of 256 bytes, although 6400 are offered. The
    // second handle is left at zero, so nothing is expected at offset 32.
    v.push_back(
        {"park with attestation",
         [](void *) {
             ParkObjectArgs a{};
             a.session = kSession;
             a.handle = 5;
             a.object = parked;
             a.object_len = sizeof parked;
             a.attestation = attested;
             a.attestation_len = sizeof attested;
             return ZymParkObject(&a);
         },
         with_key(mgmt(230, kMasked, {Layout(40).be32(12, kMasked).be32(16, 0x400).be64(24, 5)},
                       {20, 5980, 256}),
                  5)});
    static const Bytes parked_obj = pattern(100, 0x11);
    // The flag 3 is expected as 1 at offset 20, so any nonzero value should count as set. The
    // object follows its length in a separate input, as in the insert rows, and no routing key is
    // expected although the handle has node bits.
    v.push_back({"unpark",
                 [](void *) {
                     ParkObjectArgs a{};
                     a.unpark_word = 0xA0B0C0D0;
                     a.session = kSession;
                     a.unpark_flag = 3;
                     a.handle = 0x18018FFF;
                     a.second_handle = 4;
                     // The cast is needed because the argument record holds a plain pointer, while
                     // parked_obj is const and also serves as the expected input.
                     a.object = const_cast<uint8_t *>(parked_obj.data());
                     a.object_len = 100;
                     return ZymUnparkObject(&a);
                 },
                 mgmt(231, kMasked,
                      {Layout(40)
                           .be32(4, 0xA0B0C0D0)
                           .be32(12, kMasked)
                           .be32(16, 0x400)
                           .be32(20, 1)
                           .be64(24, 0x18018FFF)
                           .be64(32, 4),
                       Layout(4).be32(0, 100), parked_obj},
                      {24})});
    return v;
}

}  // namespace keycases

#endif
