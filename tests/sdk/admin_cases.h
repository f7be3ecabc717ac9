// One table of administration requests (initialisation, configuration,
// information, partitions, private data, digests, audit log, maintenance,
// dumps) with the bytes each must carry, written from the layout tables of
// the requests (offsets, values). The direct-build test runs every row
// through the capturing hook; a row may script the answers its builder
// reads first (create partition reads the HSM information).
#ifndef ADMIN_CASES_H
#define ADMIN_CASES_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capturing_hook.h"
#include "session_cases.h"
#include "zym2_hsm_admin.h"
#include "zym2_info.h"
#include "zym2_partitions.h"

namespace admin {

using cases::kMasked;
using cases::kSession;
using cases::mgmt;

// The default group password the tests' deployment provides.
const std::string kGroupPassword = "Gp-0123456";

// One row of the table. The test runs `call`, then compares the requests the hook captured with
// `expected`, one by one. Rows hold the requests only, so the status a call returns is not part of
// a row.
struct AdminCase {
    std::string name;
    // Runs after admin_cases() has returned, so the lambdas capture nothing and use only static
    // storage, constants or their own locals. A new row must not refer to a plain local of that
    // function.
    std::function<StatusCode()> call;
    std::vector<Captured> expected;  // in the order sent
    // Last and defaulted, so a row whose builder needs no particular reply can leave it out of its
    // braces.
    std::vector<Answer> answers = {};
};

// Takes the request by value, edits that copy and returns it, so a row can change fields its
// mgmt() call does not pass (param1, param2, key_handle, timeout_s) inside an initialiser list.
inline Captured with(Captured c, std::function<void(Captured &)> edit) {
    edit(c);
    return c;
}

// The HSM-information request create partition sends first.
inline Captured info_without_temp() {
    // Opcode 148 is sent in three forms that differ in param1: 1 here, 3 for the call with flags
    // 7, and 0 for the call by device.
    return with(mgmt(148, kMasked, {}, {732}), [](Captured &c) { c.param1 = 1; });
}

// A 148 answer whose FIPS state says approved mode (low byte 2).
inline Answer approved_hsm() {
    // The layout has 728 bytes, 4 fewer than the 732 the request asks for, and the state word sits
    // at 16 + 168 = 184 of it. Being big-endian, the 2 lands in byte 187.
    return reply_word(0, Layout(732 - 4).be32(16 + 168, 2));
}

// The 20-byte header with the masked session at offset 12. It is the whole body of requests that
// carry no argument, such as shut down; longer bodies put their own fields from offset 20 on.
inline Bytes header20() {
    return Layout(20).be32(12, kMasked);
}

// The body of opcode 1 for the defaults of Zym2InitHSMNew.
inline Bytes default_init_body() {
    // Offsets written as 20 + n are offset n of the configuration record, which follows the
    // 20-byte header. The record is 168 bytes long, so the password starts at 20 + 168 = 188 and
    // has the 32 bytes up to 220.
    return Layout(220)
        .be32(12, kMasked)
        .be32(20 + 0, 2)
        .be32(20 + 32, 20)
        .be32(20 + 36, 1)
        .be32(20 + 40, 1)
        .be32(20 + 52, 32)
        .be32(20 + 56, 8)
        .be32(20 + 60, 1)
        .text(20 + 64, "group0")
        .text(20 + 96, "kestrix")
        .text(188, kGroupPassword);
}

// `chunk` is the byte count of this request and `total` that of the whole write. `position` is 1
// for the first chunk, 2 for the last and 3 when one chunk is both. Unlike most bodies here, this
// one has no session at offset 12.
inline Bytes private_write_body(uint32_t chunk, uint32_t total, uint32_t offset,
                                uint32_t position) {
    return Layout(52)
        .be32(20, chunk)
        .be32(24, total)
        .be32(28, offset)
        .be32(32, position)
        .text(36, "PARTITION_1");
}

// Private-data requests carry 0 in param1 and param2.
inline Captured no_params(Captured c) {
    c.param1 = c.param2 = 0;
    return c;
}

// The number in the machine's own byte order, for the few fields that are sent unswapped. On a
// little-endian machine 0x010602 gives the bytes 02 06 01 00, where be32 would give 00 01 06 02.
inline Bytes host32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Builds the rows anew at each call, but the buffers behind them are static and shared by all
// copies of the table. Rows therefore have to run one at a time, and a row must not count on what
// an earlier one left in a buffer.
inline std::vector<AdminCase> admin_cases() {
    static uint8_t buf[8192], digest[64], label[50], out16[16], diag[ZYM2_DIAG_INFO_SIZE];
    // `len` goes in as a buffer size and may be changed by the call, so each row that uses it sets
    // it inside its lambda, just before the call. The same holds for `version`.
    static uint32_t u32s[8], len;
    static uint64_t version;
    static HsmInfo hsm;
    static PartitionInfo part, parts[ZYM2_MAX_PARTITIONS];
    // Three big-endian words, 12 bytes in all, already in the order they are sent: the row expects
    // them unchanged as its third buffer.
    static const Bytes pregen = Layout(12).be32(0, 415).be32(4, 4).be32(8, 100);
    static const Bytes policy_data = pattern(6, 0x70);
    static const Bytes blocks[3] = {pattern(10, 1), pattern(20, 2), pattern(30, 3)};
    // One byte more than the 8140 a single private-data request carries, so the same data serves
    // the one-chunk row (all but the last byte) and the two-chunk row.
    static const Bytes data = pattern(8141, 7);
    std::vector<AdminCase> v;

    // ---- initialisation and configuration
    v.push_back({"initialise with the defaults",
                 [] {
                     // The count of 0 says that no setting is given, so the body must consist of
                     // the defaults alone.
                     static const char *const none[] = {nullptr};
                     return Zym2InitHSMNew(kSession, none, 0);
                 },
                 {mgmt(1, kMasked, {default_init_body()}, {16})}});
    v.push_back(
        {"initialise from a record",
         [] {
             // Every byte of the record is the same, so the expected body needs no knowledge of
             // its fields: 168 bytes of 0x5A at offset 20. The password is still added after the
             // record, at 188.
             HsmInitConfig cfg{};
             std::memset(&cfg, 0x5A, sizeof cfg);
             return Zym2InitHSMCommon(kSession, &cfg);
         },
         {mgmt(1, kMasked,
               {Layout(220).be32(12, kMasked).put(20, Bytes(168, 0x5A)).text(188, kGroupPassword)},
               {16})}});
    v.push_back({"initialisation end",
                 [] { return Zym2InitHSMDone2(kSession, 0); },
                 {mgmt(149, kMasked, {}, {16})}});
    v.push_back(
        {"configuration value",
         [] {
             HsmConfigArgs a{kSession, 6, 8};
             return Zym2SetHSMConfig(&a);
         },
         {mgmt(228, kMasked, {Layout(44).be32(12, kMasked).be32(20, 6).be32(24, 8)}, {16})}});
    v.push_back(
        {"pre-generation cache set",
         [] {
             // The 12 is the byte length of `pregen`. The request carries three buffers: the
             // 52-byte body, a 12-byte block and then the caller's bytes.
             PreGenCacheSetArgs a{kSession, 12, pregen.data()};
             return Zym2SetConfigPreGenCacheSize(&a);
         },
         {mgmt(310, kMasked,
               {Layout(52).be32(12, kMasked), Layout(12).be32(4, 1).be32(8, 24), pregen}, {16})}});
    v.push_back({"pre-generation cache length",
                 [] {
                     // The last member selects the request: 1 asks for the length only, with
                     // opcode 311, no buffer and a 1 at offset 20. With 0, as in the next row,
                     // opcode 312 reads the data and the caller's size of 100 becomes the second
                     // answer size.
                     PreGenCacheGetArgs a{kSession, 0, nullptr, 1};
                     return Zym2GetConfigPreGenCacheSize(&a);
                 },
                 {mgmt(311, kMasked, {Layout(52).be32(12, kMasked).be32(20, 1)}, {20})}});
    v.push_back({"pre-generation cache read",
                 [] {
                     PreGenCacheGetArgs a{kSession, 100, buf, 0};
                     return Zym2GetConfigPreGenCacheSize(&a);
                 },
                 {mgmt(312, kMasked, {Layout(52).be32(12, kMasked)}, {20, 100})}});
    v.push_back({"node id",
                 [] { return Zym2SetNodeId(kSession, 7); },
                 {mgmt(47, kMasked, {Layout(24).be32(12, kMasked).be32(20, 7)}, {16})}});
    // The value travels in param2; the request has neither a body nor an answer buffer.
    v.push_back({"slave configuration",
                 [] { return Zym2SetSlaveConfig(kSession, 0x1234); },
                 {with(mgmt(154, kMasked, {}, {}), [](Captured &c) { c.param2 = 0x1234; })}});
    v.push_back({"policy update",
                 [] {
                     // PolicyData ends in data of variable length, so the storage is the struct
                     // plus 6 bytes. The two leading numbers go big-endian to offsets 64 and 68 of
                     // the body, and the data follows as a buffer of its own.
                     static uint8_t raw[sizeof(PolicyData) + 6];
                     auto *p = reinterpret_cast<PolicyData *>(raw);
                     p->first = 0x205;
                     p->len = 6;
                     std::memcpy(p->data, policy_data.data(), 6);
                     PolicyUpdate a{kSession, p};
                     return Zym2SetPolicy(&a);
                 },
                 {mgmt(113, kMasked, {Layout(72).be32(64, 0x205).be32(68, 6), policy_data}, {})}});
    v.push_back({"policy set",
                 [] {
                     PolicySetQuery q{kSession, 0, 4096, buf};
                     return Zym2GetPolicySet(&q);
                 },
                 {mgmt(114, kMasked, {}, {8, 4096})}});

    // ---- information
    v.push_back({"HSM information without temperature",
                 [] { return Zym2GetHSMInfoWithoutTempRead(kSession, &hsm); },
                 {info_without_temp()}});
    // The flags are not passed through as they stand: 7 must arrive in param1 as 3.
    v.push_back({"HSM information with flags",
                 [] { return Zym2GetHSMInfoWithFlags(kSession, &hsm, 7); },
                 {with(mgmt(148, kMasked, {}, {732}), [](Captured &c) { c.param1 = 3; })}});
    // This call names a device instead of a session, so the request carries session 0.
    v.push_back({"HSM information by device",
                 [] { return Zym2GetHSMInfo(2, &hsm); },
                 {with(mgmt(148, 0, {}, {732}), [](Captured &c) { c.param1 = 0; })}});
    v.push_back({"diagnostics",
                 [] { return Zym2GetHSMDiagInfo(kSession, diag); },
                 {mgmt(229, kMasked, {header20()}, {20, 6160})}});
    // Same opcode and sizes as the row before; only the 0x40 in byte 17 asks for the temperature
    // to be left out.
    v.push_back({"diagnostics without temperature",
                 [] { return Zym2GetHSMDiagInfoWithoutTempRead(kSession, diag); },
                 {mgmt(229, kMasked, {Layout(20).be32(12, kMasked).u8(17, 0x40)}, {20, 6160})}});
    v.push_back({"firmware version",
                 [] {
                     len = 64;
                     return Zym2FWVersion(kSession, buf, &len);
                 },
                 {mgmt(152, kMasked, {}, {64})}});
    v.push_back({"label",
                 [] { return Zym2GetHSMLabel(kSession, reinterpret_cast<char *>(label)); },
                 {mgmt(189, kMasked, {}, {50})}});
    // Same opcode as the label row, but the answer size follows the caller's 200 instead of being
    // fixed at 50.
    v.push_back({"raw label",
                 [] { return Zym2GetHSMLabel1(kSession, buf, 200); },
                 {mgmt(189, kMasked, {}, {200})}});
    v.push_back({"RSA pre-generation cache",
                 [] { return Zym2RSAPregenCacheSize(kSession, out16); },
                 {mgmt(245, kMasked, {}, {32})}});
    v.push_back({"HSM statistics",
                 [] {
                     // The size 7704 is sent big-endian at offset 20 and is also the second answer
                     // size, while 0x010602 goes in host order at 24. The count 2 and its two
                     // entries, 0 and 4, take one byte each from offset 28.
                     len = 7704;
                     StatsArgs a{buf, &len, kSession, 0x010602, 2, {0, 4}};
                     return Zym2GetHSMStats(&a);
                 },
                 {mgmt(0, kMasked,
                       {Layout(36)
                            .be32(12, kMasked)
                            .be32(20, 7704)
                            .put(24, host32(0x010602))
                            .u8(28, 2)
                            .u8(29, 0)
                            .u8(30, 4)},
                       {20, 7704}, 8)}});
    v.push_back({"partition information with request id",
                 [] { return Zym2GetPartitionInfo2(kSession, "P1", 2, &part, &u32s[0]); },
                 {mgmt(162, kMasked, {Layout(36).be32(12, kMasked).text(20, "P1")}, {264})}});

    // ---- partitions
    v.push_back({"create",
                 [] {
                     // Two requests are expected, the HSM information first. The arguments 1000,
                     // 20 and 3 land at 36, 40 and 44, and the 0xFF passed after them must appear
                     // at 48 as 0x13.
                     return Zym2CreatePartitionNew(kSession, "PART_2", 6, 1000, 20, 3, 0xFF, "sec",
                                                   3, 0x42);
                 },
                 {info_without_temp(), mgmt(158, kMasked,
                                            {Layout(72)
                                                 .be32(12, kMasked)
                                                 .text(20, "PART_2")
                                                 .be32(36, 1000)
                                                 .be32(40, 20)
                                                 .be32(44, 3)
                                                 .be32(48, 0x13)
                                                 .text(52, "sec")
                                                 .u8(68, 0x42)},
                                            {32})}});
    v.push_back({"create with FIPS mode, pmcc and capability",
                 [] {
                     CreatePartitionArgs a{};
                     a.handle = kSession;
                     a.name = "PART_3";
                     a.name_len = 6;
                     a.key_store_size = 5;
                     a.sm_app_cap = 1;
                     a.fips_mode = 0;
                     // Tells a mode of 0 that was asked for from the 0 that the zeroed struct
                     // holds anyway. The row scripts an approved-mode answer to the first request,
                     // and byte 69 of the second must then be 0x10 | (4 << 5) = 0x90.
                     a.fips_mode_given = 1;
                     a.pmcc = 1;
                     return ZymCreatePartition(&a);
                 },
                 {info_without_temp(), mgmt(158, kMasked,
                                            {Layout(72)
                                                 .be32(12, kMasked)
                                                 .text(20, "PART_3")
                                                 .be32(36, 5)
                                                 .be32(48, 4)
                                                 .u8(69, 0x10 | (4 << 5))},
                                            {32})},
                 {approved_hsm()}});
    // The flag 3 is sent as 1 in byte 11; the row below, whose call takes no flag, leaves that
    // byte out.
    v.push_back(
        {"delete with the flag",
         [] { return Zym2DeletePartition2(kSession, "PART_2", 6, 3); },
         {mgmt(159, kMasked, {Layout(36).u8(11, 1).be32(12, kMasked).text(20, "PART_2")}, {16})}});
    v.push_back({"delete with an empty name",
                 [] { return Zym2DeletePartition(kSession, "", 0); },
                 {mgmt(159, kMasked, {Layout(36).be32(12, kMasked)}, {16})}});
    // The arguments come in pairs of value and selector, and the body puts the selector first:
    // 2000 with 1 at 40 and 36, 30 with 2 at 48 and 44, 4 with 3 at 56 and 52. All values differ,
    // so a swapped pair shows.
    v.push_back(
        {"resize",
         [] { return Zym2ResizePartition(kSession, "PART_2", 6, 2000, 1, 30, 2, 4, 3, 0x80); },
         {mgmt(160, kMasked,
               {Layout(60)
                    .u8(11, 0x80)
                    .be32(12, kMasked)
                    .text(20, "PART_2")
                    .u8(36, 1)
                    .be32(40, 2000)
                    .u8(44, 2)
                    .be32(48, 30)
                    .u8(52, 3)
                    .be32(56, 4)},
               {28})}});
    v.push_back({"all partitions",
                 [] {
                     return Zym2GetAllPartitionInfo(kSession, parts, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
                 },
                 {mgmt(165, kMasked, {header20()}, {8220})}});
    v.push_back({"partition count",
                 [] {
                     uint8_t n, bytes[33];
                     uint32_t a1[33], a2[33], a3[33];
                     return Zym2GetPartitionCount(kSession, &n, bytes, a1, a2, a3);
                 },
                 {mgmt(184, kMasked, {}, {432})},
                 {Answer{0, 0, Layout(432).u8(396, 1)}}});
    // The fifth argument of mgmt() is the request class. Here the session goes out unmasked,
    // param2 is 0 and the timeout is 10 seconds.
    v.push_back({"partition information of class 0xFEFF",
                 [] { return Zym2PartitionInfo(0, buf, &u32s[0], kSession); },
                 {with(mgmt(0, kSession, {}, {1, 1024}, 0xFEFF), [](Captured &c) {
                     c.param2 = 0;
                     c.timeout_s = 10;
                 })}});

    // ---- private data, digests, unlinked objects
    v.push_back({"private data of 8140 bytes: one chunk",
                 [] {
                     // Exactly a full chunk, so one request is sent with position 3, and its
                     // offset is the caller's 100. The vector holds 8141 bytes, hence the end() -
                     // 1 in the expected data.
                     return Zym2UpdatePartnPriveData(kSession, "PARTITION_1", 11, data.data(), 8140,
                                                     100);
                 },
                 {no_params(mgmt(
                     192, kMasked,
                     {private_write_body(8140, 8140, 100, 3), Bytes(data.begin(), data.end() - 1)},
                     {16}))}});
    // One byte over a full chunk: 8140 bytes at offset 0 with position 1, then 1 byte at offset
    // 8140 with position 2. Both requests give the total as 8141.
    v.push_back(
        {"private data of 8141 bytes: two chunks",
         [] { return Zym2UpdatePartnPriveData(kSession, "PARTITION_1", 11, data.data(), 8141, 0); },
         {no_params(mgmt(
              192, kMasked,
              {private_write_body(8140, 8141, 0, 1), Bytes(data.begin(), data.end() - 1)}, {16})),
          no_params(mgmt(192, kMasked, {private_write_body(1, 8141, 8140, 2), Bytes{data.back()}},
                         {16}))}});
    v.push_back({"private data chunk read",
                 [] {
                     // The 300 is both the length at offset 20 and the second answer size; the
                     // read offset 50 goes to 24.
                     len = 300;
                     return Zym2GetPartnPriveDatachunk(kSession, "PARTITION_1", 11, buf, &len, 50);
                 },
                 {no_params(mgmt(193, kMasked,
                                 {Layout(44).be32(20, 300).be32(24, 50).text(28, "PARTITION_1")},
                                 {16, 300}))}});
    v.push_back({"private data delete",
                 [] { return Zym2DeletePartnPriveData(kSession, "PARTITION_1", 11); },
                 {no_params(mgmt(194, kMasked, {Layout(36).text(20, "PARTITION_1")}, {16}))}});
    v.push_back({"single key digest with a version",
                 [] {
                     // The version is sent as two words, the low one first: 5 at offset 0 and 2 at
                     // offset 4. The key handle appears twice, in the body at 24 and in the
                     // request's own key_handle.
                     version = 0x0000000200000005;
                     return Zym2GetPartnVersionBasedSingleKeyHash(kSession, 0x0800123456, 3, digest,
                                                                  &version);
                 },
                 {with(mgmt(52, kMasked,
                            {Layout(40)
                                 .be32(0, 5)
                                 .be32(4, 2)
                                 .be32(12, kMasked)
                                 .be64(24, 0x0800123456)
                                 .u8(32, 3)},
                            {16, 32}),
                       [](Captured &c) { c.key_handle = 0x0800123456; })}});
    // The user handle takes the place the key handle has in the row above, and the word at offset
    // 8 is 2, as in the other user digest.
    v.push_back(
        {"single user digest, SHA-384",
         [] { return Zym2GetPartnSingleUserHandleHash(kSession, 9, 4, digest); },
         {with(mgmt(52, kMasked, {Layout(40).be32(8, 2).be32(12, kMasked).be64(24, 9).u8(32, 4)},
                    {16, 48}),
               [](Captured &c) { c.key_handle = 9; })}});
    // The second answer size follows the digest type: 16 bytes for 1, 32 for 3, 48 for 4 and 64
    // for 5. The shared 64-byte `digest` holds the longest of them.
    v.push_back(
        {"user digest, MD5",
         [] { return Zym2GetPartnUserHandlesHash(kSession, 1, digest); },
         {mgmt(32, kMasked, {Layout(24).be32(8, 2).be32(12, kMasked).u8(20, 1)}, {16, 16})}});
    v.push_back({"versioned key digest, SHA-512",
                 [] {
                     version = 0x100000001;
                     return Zym2GetPartnVersionBasedKeysHash(kSession, 5, digest, &version, 1);
                 },
                 {mgmt(32, kMasked,
                       {Layout(24).be32(0, 1).be32(4, 1).be32(8, 1).be32(12, kMasked).u8(20, 5)},
                       {16, 64})}});
    v.push_back({"unlinked objects",
                 [] {
                     // Filled by position, so the order must match the struct. The buffer size 64
                     // becomes the second answer size, and 0xABCD goes to offset 16.
                     UnlinkedObjectsArgs a{kSession, "PARTITION_1", 11,       buf,      64,
                                           &u32s[0], 0xABCD,        &u32s[1], &u32s[2], &u32s[3]};
                     return Zym2GetUnlinkedObjects(&a);
                 },
                 {mgmt(313, kMasked,
                       {Layout(36).be32(12, kMasked).be32(16, 0xABCD).text(20, "PARTITION_1")},
                       {32, 64})}});

    // ---- audit log
    v.push_back({"audit information",
                 [] {
                     AuditLogArgs a{};
                     a.handle = kSession;
                     return Zym2GetAuditLogInfo(&a);
                 },
                 {mgmt(208, kMasked, {header20()}, {40}, 7)}});
    v.push_back({"audit logs from a sequence",
                 [] {
                     // Both sequences are wider than 32 bits and differ, so a cut or swapped field
                     // shows: `seq` belongs at 24 and `start_seq` at 32. Three logs make the
                     // second answer size 3 * 128 = 384.
                     AuditLogArgs a{};
                     a.handle = kSession;
                     a.num_logs = 3;
                     a.start_seq = 0x1000000020;
                     a.seq = 0x1000000010;
                     a.seq_flag = 1;
                     a.logs = buf;
                     return Zym2GetAuditLogs(&a);
                 },
                 {mgmt(209, kMasked,
                       {Layout(48)
                            .be32(12, kMasked)
                            .be64(24, 0x1000000010)
                            .be64(32, 0x1000000020)
                            .be32(40, 3)
                            .u8(44, 1)},
                       {24, 384}, 7)}});
    v.push_back({"audit logs: none asked, no sequence",
                 [] {
                     // With seq_flag and num_logs at 0, neither the 5 nor the 9 may reach the
                     // body, and the second answer buffer is dropped.
                     AuditLogArgs a{};
                     a.handle = kSession;
                     a.start_seq = 5;
                     a.seq = 9;
                     return Zym2GetAuditLogs(&a);
                 },
                 {mgmt(209, kMasked, {Layout(48).be32(12, kMasked)}, {24}, 7)}});
    v.push_back(
        {"audit checkpoint at a sequence",
         [] {
             uint64_t out;
             return Zym2GetAuditSign(kSession, 1, 0x77, buf, buf + 32, &out);
         },
         {mgmt(213, kMasked, {Layout(40).be32(12, kMasked).be64(24, 0x77).u8(32, 1).u8(33, 1)},
               {312}, 7)}});
    // The sequence 0x77 is passed but must not be sent, because the flag before it is 0. Bytes 32
    // and 33, both 1 in the row above, stay out as well, while the answer size remains 312.
    v.push_back({"audit checkpoint without signature",
                 [] { return Zym2GetAuditSign(kSession, 0, 0x77, buf, nullptr, nullptr); },
                 {mgmt(213, kMasked, {Layout(40).be32(12, kMasked)}, {312}, 7)}});
    v.push_back(
        {"audit acknowledgement",
         [] {
             // The two blocks follow the header directly: 32 bytes at 20 and 256 at 52, which ends
             // at 308. The expected body makes the patterns again because these statics are
             // visible only inside the lambda.
             static const Bytes value = pattern(32, 0x10), sig = pattern(256, 0x80);
             return Zym2AckAuditSign(kSession, value.data(), sig.data());
         },
         {mgmt(
             214, kMasked,
             {Layout(308).be32(12, kMasked).put(20, pattern(32, 0x10)).put(52, pattern(256, 0x80))},
             {16}, 7)}});
    // The name runs on past its stated length of 11, so the row shows that the length decides what
    // is sent and not the terminating zero.
    v.push_back(
        {"finalise logs",
         [] { return Zym2FinalizeLogs(kSession, "PARTITION_1xyz", 11); },
         {mgmt(223, kMasked, {Layout(36).be32(12, kMasked).text(20, "PARTITION_1")}, {16})}});

    // ---- maintenance, dumps and logs
    v.push_back({"zeroise",
                 [] { return Zym2ZeroizeHSM2(kSession, 0); },
                 {mgmt(0, kMasked, {header20()}, {16})}});
    v.push_back({"vendor zeroise",
                 [] { return Zym2VendorZeroizeHSM2(kSession, 0x9C, 0); },
                 {mgmt(6, kMasked, {Layout(24).be32(12, kMasked).u8(20, 0x9C)}, {16})}});
    v.push_back({"shut down",
                 [] { return Zym2ShutdownHSM(kSession); },
                 {mgmt(244, kMasked, {header20()}, {16})}});
    v.push_back({"FIPS self test",
                 [] {
                     // The word goes to offset 0 of the body, where other requests have their
                     // header, and the request must allow 360 seconds.
                     InvokeFipsArgs a{kSession, 0x01020304};
                     return Zym2InvokeFips2(&a);
                 },
                 {with(mgmt(157, kMasked, {Layout(32).be32(0, 0x01020304)}, {}),
                       [](Captured &c) { c.timeout_s = 360; })}});
    v.push_back({"masking key rotation",
                 [] { return Zym2RotateMaskingKey(kSession); },
                 {mgmt(83, kMasked, {Layout(28).u8(11, 1).be32(12, kMasked)}, {})}});
    v.push_back(
        {"certificate rotation",
         [] {
             // The lengths 10, 20 and 30 go to offsets 28, 32 and 36, and the blocks follow as
             // separate buffers in the same order. The 32 is a 16-bit field at offset 20.
             return Zym2RotateCert(kSession, 32, blocks[0].data(), 10, blocks[1].data(), 20,
                                   blocks[2].data(), 30, 0xFEED);
         },
         {with(
             mgmt(2, kMasked,
                  {Layout(40).be16(20, 32).be32(24, 0xFEED).be32(28, 10).be32(32, 20).be32(36, 30),
                   blocks[0], blocks[1], blocks[2]},
                  {}, 9),
             [](Captured &c) { c.param2 = 255; })}});
    v.push_back({"debug dump piece",
                 [] {
                     len = 4096;
                     return Zym2DumpItFetch(kSession, buf, &len);
                 },
                 {mgmt(0, kMasked, {}, {4096}, 8)}});
    // The folder of the output path is not expected to exist, so no file should be left behind;
    // the row is about the request. The session at offset 12 is in host order here, the two
    // numbers after it big-endian.
    v.push_back({"core file",
                 [] { return Zym2GetCoreDump(kSession, "/nonexistent/never", 2, 3, 0); },
                 {mgmt(7, kMasked, {Layout(28).put(12, host32(kMasked)).be32(20, 2).be32(24, 3)},
                       {8212})}});
    // Only the first number, 2, is expected in the request, as param2, and there is no body.
    v.push_back({"core file removal",
                 [] { return Zym2DeleteCoreDump(kSession, 2, 1); },
                 {with(mgmt(8, kMasked, {}, {8212}), [](Captured &c) { c.param2 = 2; })}});
    v.push_back({"error logs",
                 [] {
                     // The answer is split over three buffers of 16, 4 and 7168 bytes. As in the
                     // core file request, the session is in host order.
                     ErrorLogArgs a{kSession, ZYM2_ERROR_LOG_SIZE, buf};
                     return Zym2GetHSMErrorLogs(&a);
                 },
                 {mgmt(309, kMasked, {Layout(20).put(12, host32(kMasked))}, {16, 4, 7168})}});
    return v;
}

}  // namespace admin

#endif
