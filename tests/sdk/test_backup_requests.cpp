// Backup, restore and key-backup-key requests in the direct build, through
// a capturing hook: the bytes of every request (the partition taken from
// the handle when the caller gives 0), and the refusals that send nothing.
#include <cstring>

#include "hook_tables.h"
#include "zym2_backup.h"

namespace {

using namespace cases;

// Cases that pass partition 0 expect this number in the request; cases that name a partition, such
// as 5 or 7, expect that number unchanged.
constexpr uint32_t kBackupRequestsPartition = 1;  // bits 29-24 of kSession
// Shared by many of the refusals below. Other checks answer with their own codes, such as 129, 222
// or 0x4000021c, so a row pins down which check refused the call.
constexpr StatusCode kBadArgs = 0x40000206;

class BackupRequests : public HookTest {};

// First body of a request: a big-endian flag word at 8 and kMasked at 12, to which the caller adds
// the fields of its command. Requests that fill words 0 or 4, or expect nothing at 12, start from
// a bare Layout instead.
Layout header_body(size_t size, uint32_t flags = 0) {
    return Layout(size).be32(8, flags).be32(12, kMasked);
}

// Built once and handed out by const reference, so the calls and the expected bytes are based on
// the same record. The constant has 15 characters, so strcpy writes 16 bytes with its terminator.
const BackupPrecursor &sample_precursor() {
    static BackupPrecursor p = [] {
        // Value-initialised, so that fields not set below are zero and the record's bytes can be
        // compared.
        BackupPrecursor q{};
        q.version = 1;
        q.policy = 0x40;
        std::strcpy(q.backup_constant, "MCO_2KEY_BACKUP");
        std::memset(q.vendor_ekcv, 0x11, 32);
        std::memset(q.mac, 0x55, 32);
        return q;
    }();
    return p;
}

// Copies the record as it lies in memory. The request is thus expected to carry it without the
// big-endian conversion that the words around it get; placed at offset 28 of a 192-byte body it
// may take up to 164 bytes.
Bytes precursor_bytes() {
    const auto *p = reinterpret_cast<const uint8_t *>(&sample_precursor());
    return Bytes(p, p + sizeof(BackupPrecursor));
}

// Each case pairs a call with the request it must produce. The calls are lambdas without captures
// and run after this function has returned, so whatever they touch must be a static local, a
// constant or a value set inside the lambda.
std::vector<Case> backup_cases() {
    static uint8_t buf[512], sig[256], hash[120];
    // The cases share these variables, and a call may overwrite a length it is given. A case that
    // depends on a length therefore sets it inside its lambda, just before the call; the same
    // number then shows up among the expected reply sizes.
    static uint32_t len, len2, len3, count, index, restored;
    static uint64_t key_out;
    static KbkSlotInfo slot_info;
    // The lengths 40, 24 and 12 of data, x and y differ on purpose in the KBK cases: swapped parts
    // or swapped size words would not match the expected request.
    static const Bytes digest = pattern(32, 0xD0), data = pattern(40, 0x30);
    static const Bytes records = pattern(3 * 16, 0x60);
    static const Bytes x = pattern(24, 0x70), y = pattern(12, 0x80);
    // The backup call takes a pointer to a writable record, while the sample is const, so the case
    // works on a copy and renews it before the call.
    static BackupPrecursor precursor;
    std::vector<Case> v;

    // The flag value 0x1D goes out whole in word 8. The partition stands at 24 and the precursor
    // follows it directly at 28.
    v.push_back({"backup begin with a precursor",
                 [](void *) {
                     precursor = sample_precursor();
                     return Zym2BackupBeginWithPrecursor(kSession, 0, 0x1D, &precursor);
                 },
                 mgmt(168, kMasked,
                      {Layout(header_body(192, 0x1D))
                           .be32(24, kBackupRequestsPartition)
                           .put(28, precursor_bytes())},
                      {180})});
    // The last argument 7 arrives as 1 in word 8, and partition 5 is sent as given. The three 9s
    // mark arguments that must leave no trace: the expected body has no 9 in it.
    v.push_back({"backup begin, flag byte set",
                 [](void *) { return Zym2BackupBegin(kSession, 9, 5, 9, 9, 7); },
                 mgmt(168, kMasked, {Layout(header_body(192, 1)).be32(24, 5)}, {180})});
    // The reply comes in two pieces, a 20-byte head and then the caller's buffer with the capacity
    // taken from len, here 100.
    v.push_back({"configuration",
                 [](void *) {
                     len = 100;
                     return Zym2BackupConfig(kSession, 0, buf, &len);
                 },
                 mgmt(170, kMasked, {Layout(header_body(24)).be32(20, kBackupRequestsPartition)},
                      {20, 100})});
    // The last argument takes a single byte at 20, where the partition configuration request has
    // its partition word. No partition is sent.
    v.push_back({"HSM configuration",
                 [](void *) {
                     len = 100;
                     return Zym2BackupHSMConfig(kSession, buf, &len, 0xAB);
                 },
                 mgmt(171, kMasked, {Layout(header_body(24)).u8(20, 0xAB)}, {20, 100})});
    // The start index 31 goes into word 0, the user type 2 into word 20 and partition 3 into word
    // 24. Word 4 is 1 in the backup requests for users, with or without an index.
    v.push_back({"users from an index",
                 [](void *) {
                     len = 200;
                     index = 31;
                     return Zym2BackupUsersFromIndex(kSession, 3, &index, buf, &len, &count, 2);
                 },
                 mgmt(172, kMasked,
                      {Layout(28).be32(0, 31).be32(4, 1).be32(12, kMasked).be32(20, 2).be32(24, 3)},
                      {28, 200})});
    // The call without an index sends the same command with word 0 left at 0, so it asks for the
    // first page.
    v.push_back({"users",
                 [](void *) {
                     len = 200;
                     return Zym2BackupUsers(kSession, 0, buf, &len, &count, 5);
                 },
                 mgmt(172, kMasked,
                      {Layout(28)
                           .be32(4, 1)
                           .be32(12, kMasked)
                           .be32(20, 5)
                           .be32(24, kBackupRequestsPartition)},
                      {28, 200})});
    // The last two arguments change places on the way: 9 goes to byte 20 and 2 to byte 21. The
    // start index 4 is in word 0 as for partition users.
    Captured hsm_users =
        mgmt(173, kMasked, {Layout(24).be32(0, 4).be32(4, 1).be32(12, kMasked).u8(20, 9).u8(21, 2)},
             {64, 0});
    // The expected reply pieces are 64 and 0 bytes, yet rlen and param2 must both read 28, so they
    // are set by hand after mgmt has built the record.
    hsm_users.rlen = hsm_users.param2 = 28;
    v.push_back({"HSM users",
                 [](void *) {
                     len = 64;
                     index = 4;
                     return Zym2BackupHSMUsersFromIndex(kSession, &index, buf, &len, &count, 2, 9);
                 },
                 hsm_users});
    // Here the partition stands at 16, and the key handle is one 64-bit big-endian value at 24.
    // The high bits in the sample handle show whether the upper half survives.
    Captured key = mgmt(
        187, kMasked,
        {Layout(header_body(32)).be32(16, kBackupRequestsPartition).be64(24, 0x0800000000000123)},
        {20, 300});
    // For this command param1 is expected to be 0 although the body has 32 bytes.
    key.param1 = 0;
    v.push_back({"key",
                 [](void *) {
                     len = 300;
                     return Zym2BackupKey(kSession, 0, 0x0800000000000123, buf, &len);
                 },
                 key});
    // Partition 7 goes to word 16, and the next two arguments, 3 and 13, take one byte each at 20
    // and 21.
    v.push_back({"object",
                 [](void *) {
                     len = 100;
                     return Zym2BackupObject(kSession, 7, 3, 13, buf, &len);
                 },
                 mgmt(203, kMasked, {Layout(header_body(24)).be32(16, 7).u8(20, 3).u8(21, 13)},
                      {20, 100})});
    // The plain end has no reply pieces, and only the partition is added to the common head.
    v.push_back(
        {"end", [](void *) { return Zym2BackupEnd(kSession, 0, 0); },
         mgmt(174, kMasked, {Layout(header_body(24)).be32(20, kBackupRequestsPartition)}, {})});
    // A different command, 175, from the plain end. The argument 1 after the partition has no
    // place in the expected body; the hash comes back after a 4-byte piece.
    v.push_back({"end with the hash",
                 [](void *) {
                     len = 120;
                     return Zym2BackupEnd2(kSession, 2, 1, hash, &len);
                 },
                 mgmt(175, kMasked, {Layout(header_body(24)).be32(20, 2)}, {4, 120})});
    // Without a digest word 16 stays 0 and no second input is sent, even though the mode is 1. The
    // reply pieces come in the order signature (256), 4 bytes, hash buffer.
    v.push_back({"end with signature output, no digest",
                 [](void *) {
                     len = 120;
                     return Zym2BackupEnd3(kSession, 0, 0, 1, nullptr, 0, hash, &len, sig);
                 },
                 mgmt(174, kMasked, {Layout(header_body(24)).be32(20, kBackupRequestsPartition)},
                      {256, 4, 120})});
    // With a digest, word 16 becomes 3 for mode 1 and the digest travels as a second input. The
    // hash is still returned, so the reply has the same three pieces as without a digest.
    v.push_back(
        {"end with digest and signature, mode 1",
         [](void *) {
             len = 120;
             return Zym2BackupEnd3(kSession, 0, 0, 1, digest.data(), 32, hash, &len, sig);
         },
         mgmt(174, kMasked,
              {Layout(header_body(24)).be32(16, 3).be32(20, kBackupRequestsPartition), digest},
              {256, 4, 120})});
    // Mode 0 with a digest gives 1 in word 16 and asks for the signature alone, which is why the
    // hash buffer and its length may be null.
    v.push_back(
        {"end with digest and signature, mode 0",
         [](void *) {
             return Zym2BackupEnd3(kSession, 0, 0, 0, digest.data(), 32, nullptr, nullptr, sig);
         },
         mgmt(174, kMasked,
              {Layout(header_body(24)).be32(16, 1).be32(20, kBackupRequestsPartition), digest},
              {256})});

    // Flag value 3 has bit 0 set, so the precursor is sent, at the same offset as in the backup
    // request.
    v.push_back(
        {"restore begin with the precursor",
         [](void *) { return Zym2RestoreBeginWithPrecursor(kSession, 0, 3, &sample_precursor()); },
         mgmt(176, kMasked,
              {Layout(header_body(192, 3))
                   .be32(24, kBackupRequestsPartition)
                   .put(28, precursor_bytes())},
              {180})});
    // With bit 0 of the flags clear the precursor handed in is not copied: the bytes from 28 on
    // must stay zero, while the body keeps its full 192 bytes.
    v.push_back(
        {"restore begin, flag 0: zeros in place of a precursor",
         [](void *) { return Zym2RestoreBeginWithPrecursor(kSession, 0, 0, &sample_precursor()); },
         mgmt(176, kMasked, {Layout(header_body(192)).be32(24, kBackupRequestsPartition)}, {180})});
    // A null precursor is accepted here because flag bit 0 is clear. With the bit set the same
    // null is refused, as the refusal test shows.
    v.push_back({"restore begin, flag 0, no precursor",
                 [](void *) { return Zym2RestoreBeginWithPrecursor(kSession, 4, 0, nullptr); },
                 mgmt(176, kMasked, {Layout(header_body(192)).be32(24, 4)}, {180})});
    // The length stands at 24 and pushes the partition to 28, unlike the backup request, which has
    // the partition at 20.
    v.push_back(
        {"restore configuration",
         [](void *) { return Zym2RestoreConfig(kSession, 0, data.data(), 40); },
         mgmt(178, kMasked,
              {Layout(header_body(32)).be32(24, 40).be32(28, kBackupRequestsPartition), data},
              {16})});
    // Length, partition and the three numbers after it fill the words from 20 to 36 in argument
    // order. The name begins at 40, and the 72-byte body leaves 32 bytes for it.
    v.push_back({"restore HSM configuration with a partition",
                 [](void *) {
                     return Zym2RestoreHSMConfig(kSession, data.data(), 40, 5, 10, 20, 30,
                                                 "PARTITION_5");
                 },
                 mgmt(183, kMasked,
                      {Layout(header_body(72))
                           .be32(20, 40)
                           .be32(24, 5)
                           .be32(28, 10)
                           .be32(32, 20)
                           .be32(36, 30)
                           .text(40, "PARTITION_5"),
                       data},
                      {16})});
    // With partition 0 the name is dropped: the text handed in must not appear, and the bytes
    // after the length stay zero.
    v.push_back({"restore HSM configuration without a partition",
                 [](void *) {
                     return Zym2RestoreHSMConfig(kSession, data.data(), 40, 0, 0, 0, 0, "ignored");
                 },
                 mgmt(183, kMasked, {Layout(header_body(72)).be32(20, 40), data}, {16})});
    // Each user gets a length input of its own. Three users of 16 bytes give three 4-byte words
    // holding 16, followed by one input with all 3 * 16 = 48 bytes of records.
    v.push_back(
        {"restore users",
         [](void *) {
             return Zym2RestoreUsersFromIndex(kSession, 0, records.data(), 16, &restored, 3, 1);
         },
         mgmt(179, kMasked,
              {Layout(32)
                   .be32(0, 1)
                   .be32(12, kMasked)
                   .u8(20, 1)
                   .be32(24, 3)
                   .be32(28, kBackupRequestsPartition),
               Layout(4).be32(0, 16), Layout(4).be32(0, 16), Layout(4).be32(0, 16), records},
              {16})});
    // Here 40 is the size of the whole data, not of one record: with a count of 2 the word 40 is
    // sent twice, but the data goes out once, as 40 bytes. The word 0x01020304 precedes the byte
    // 0xCD in the body, the reverse of the argument order.
    v.push_back({"restore HSM users",
                 [](void *) {
                     return Zym2RestoreHSMUsersFromIndex(kSession, data.data(), 40, &restored, 2,
                                                         0xCD, 0x01020304);
                 },
                 mgmt(182, kMasked,
                      {Layout(header_body(32)).be32(20, 2).be32(24, 0x01020304).u8(28, 0xCD),
                       Layout(4).be32(0, 40), Layout(4).be32(0, 40), data},
                      {16})});
    // Options 1, 4 and 8 are bits 0, 2 and 3; they become word bits 0, 1 and 2, so the flag word
    // is 1 + 2 + 4 = 7.
    v.push_back(
        {"restore key",
         [](void *) {
             RestoreKeyArgs a{kSession, 0, 1 | 4 | 8, data.data(), 40, &key_out};
             return Zym2RestoreKey2(&a);
         },
         mgmt(188, kMasked,
              {Layout(header_body(28, 7)).be32(20, kBackupRequestsPartition).be32(24, 40), data},
              {32})});
    // The partition is at 16 and the two type bytes at 20 and 21 as in the object backup, with the
    // data length added at 28. Word 24 stays zero.
    v.push_back({"restore object",
                 [](void *) { return Zym2RestoreObject(kSession, 0, 3, 14, data.data(), 40); },
                 mgmt(204, kMasked,
                      {Layout(header_body(32))
                           .be32(16, kBackupRequestsPartition)
                           .u8(20, 3)
                           .u8(21, 14)
                           .be32(28, 40),
                       data},
                      {16})});
    v.push_back({"restore end", [](void *) { return Zym2RestoreEnd(kSession, 6, 0); },
                 mgmt(180, kMasked, {Layout(header_body(24)).be32(20, 6)}, {})});
    // The length of the hash data is not in the body: it travels as a separate 4-byte input before
    // the data. The argument 1 leaves no trace in the expected request.
    v.push_back({"restore end with the hash",
                 [](void *) { return Zym2RestoreEnd2(kSession, 0, 1, data.data(), 40); },
                 mgmt(181, kMasked,
                      {Layout(header_body(24)).be32(20, kBackupRequestsPartition),
                       Layout(4).be32(0, 40), data},
                      {})});

    // In mode 0 the call needs all three lengths, since the key comes back in three parts; leaving
    // out the third is refused.
    v.push_back({"export KBK, mode 0",
                 [](void *) {
                     len = 256;
                     return Zym2ExportKBK(kSession, buf, &len, &len2, &len3, 0, 0);
                 },
                 mgmt(166, kMasked, {Layout(header_body(28)).be32(24, kBackupRequestsPartition)},
                      {28, 256})});
    // In mode 3 the second and third lengths may be null. The mode goes to word 20 and the
    // partition to 24.
    v.push_back({"export KBK, mode 3",
                 [](void *) {
                     len = 40;
                     return Zym2ExportKBK(kSession, buf, &len, nullptr, nullptr, 2, 3);
                 },
                 mgmt(166, kMasked, {Layout(header_body(28)).be32(20, 3).be32(24, 2)}, {28, 40})});
    // Mode 0 sends three parts as three inputs in argument order, with their sizes 40, 24 and 12
    // at 28, 32 and 36.
    v.push_back({"import KBK, mode 0",
                 [](void *) {
                     return Zym2ImportKBK(kSession, data.data(), x.data(), y.data(), 40, 24, 12, 0,
                                          0);
                 },
                 mgmt(167, kMasked,
                      {Layout(header_body(40))
                           .be32(24, kBackupRequestsPartition)
                           .be32(28, 40)
                           .be32(32, 24)
                           .be32(36, 12),
                       data, x, y},
                      {16})});
    // Mode 3 sends one part, so the other two may be null with size 0, and their size words stay
    // zero.
    v.push_back({"import KBK, mode 3",
                 [](void *) {
                     return Zym2ImportKBK(kSession, data.data(), nullptr, nullptr, 40, 0, 0, 9, 3);
                 },
                 mgmt(167, kMasked,
                      {Layout(header_body(40)).be32(20, 3).be32(24, 9).be32(28, 40), data}, {16})});
    // The 16-bit slot value is split high byte first: 0x0102 gives 0x01 at 22 and 0x02 at 23.
    // Offset 12 is expected to stay empty, so the body does not come from header_body.
    Captured primary = mgmt(250, kMasked, {Layout(56).u8(22, 0x01).u8(23, 0x02)}, {});
    primary.param1 = 0;
    v.push_back(
        {"KBK primary", [](void *) { return Zym2SetKBKPrimary(kSession, 0x0102); }, primary});
    // The selector 255 lands in the low byte at 27 and the other argument in word 20. Both param1
    // and param2 are 0 here, while the reply piece is 992 bytes long.
    Captured slots = mgmt(251, kMasked, {Layout(28).be32(20, 0x55).u8(26, 0).u8(27, 255)}, {992});
    slots.param1 = slots.param2 = 0;
    v.push_back({"KBK slot information, all slots",
                 [](void *) { return Zym2GetKBKSlotInfo(kSession, 255, 0x55, &slot_info); },
                 slots});
    // The inputs go out as y and then x, but the size words keep the argument order, 24 at 24 and
    // 12 at 28. The bytes at 48 and 49 hold 2 and 1, also swapped against the arguments, and 99 is
    // not sent.
    v.push_back({"KBK share: Y before X",
                 [](void *) {
                     return Zym2StoreKBKShare1(kSession, 31, 99, 1, 2, x.data(), 24, y.data(), 12);
                 },
                 mgmt(217, kMasked,
                      {Layout(52).be32(20, 31).be32(24, 24).be32(28, 12).u8(48, 2).u8(49, 1), y, x},
                      {16})});
    // A null Y is left out as an input altogether instead of being sent empty, and its size word
    // at 28 stays 0.
    v.push_back(
        {"KBK share without Y",
         [](void *) { return Zym2StoreKBKShare(kSession, 31, 99, 2, x.data(), 24, nullptr, 0); },
         mgmt(217, kMasked, {Layout(52).be32(20, 31).be32(24, 24).u8(48, 2), x}, {16})});
    return v;
}

// Answers of zeros: sizes of 0 fit every buffer.
TEST_F(BackupRequests, EachRequestCarriesItsLayout) {
    expect_layouts(backup_cases());
}

// Checks the mapping of the options byte bit by bit, which a single layout case cannot do. Options
// 5 is bits 0 and 2, so the word is 3; option 2 alone moves up to word bit 3 and gives 8; 0xF0
// holds no known bit and gives 0.
TEST_F(BackupRequests, RestoreKeyFlagWord) {
    static const Bytes data = pattern(8, 1);
    struct Row {
        uint8_t options;
        uint32_t word;
    };
    // Option bits 0, 2, 3 and 1 travel as word bits 0, 1, 2 and 3.
    const Row rows[] = {{0, 0}, {1, 1}, {2, 8},     {4, 2},    {8, 4},
                        {5, 3}, {9, 5}, {0xF, 0xF}, {0xF0, 0}, {0xFF, 0xF}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "options 0x" << std::hex << int(r.options));
        // Captured requests pile up over the calls. Clearing them makes the count of one and the
        // index 0 below refer to this row's request.
        sent().clear();
        uint64_t key = 0;
        RestoreKeyArgs a{kSession, 0, r.options, data.data(), 8, &key};
        EXPECT_EQ(Zym2RestoreKey2(&a), 0u);
        // Has to stop the test on failure, because the next line reads the first captured request.
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(get_be32(sent()[0].inputs[0].data() + 8), r.word);
    }
    // The plain form keeps option bit 0 only.
    sent().clear();
    uint64_t key = 0;
    // With options 0xFF the plain call sends 1, where the call with the record sends 0xF for the
    // same byte.
    EXPECT_EQ(Zym2RestoreKey(kSession, 0, 0xFF, data.data(), 8, &key), 0u);
    EXPECT_EQ(get_be32(sent()[0].inputs[0].data() + 8), 1u);
}

// Each row holds a name, a call, the status it must return and a text. The bounds shown are 8193
// bytes, 1025 users, 31 length words, partition 33 and a 16-character name. Key restore and KBK
// slot checks answer 129 where the other size checks give kBadArgs.
TEST_F(BackupRequests, RefusedBeforeAnythingIsSent) {
    static uint8_t buf[64];
    // The length starts at a usable 64 and the buffers are real, so that a row is refused for the
    // argument its name mentions.
    static uint32_t len = 64, count;
    static uint64_t key;
    static KbkSlotInfo info;
    // Longer than 8193 bytes, so the calls one byte over the limit still point at memory that is
    // really there.
    static const Bytes data = pattern(8200, 1);
    expect_refused({
        {"restore begin, flag bit 0 without precursor",
         [] { return Zym2RestoreBeginWithPrecursor(kSession, 0, 1, nullptr); }, kBadArgs,
         "Precursor is NULL"},
        {"restore begin of the old form", [] { return Zym2RestoreBegin(kSession, 0, 0, 0, 0, 1); },
         0x40000110, ""},
        {"configuration without buffer",
         [] { return Zym2BackupConfig(kSession, 0, nullptr, &len); }, kBadArgs, ""},
        {"HSM configuration without length",
         [] { return Zym2BackupHSMConfig(kSession, buf, nullptr, 0); }, kBadArgs, ""},
        {"users without count", [] { return Zym2BackupUsers(kSession, 0, buf, &len, nullptr, 1); },
         kBadArgs, ""},
        {"HSM users of kind 3",
         [] { return Zym2BackupHSMUsers(kSession, buf, &len, &count, 3, 0); }, kBadArgs, ""},
        {"key without length", [] { return Zym2BackupKey(kSession, 0, 3, buf, nullptr); }, 129, ""},
        {"end with a digest of 31 bytes",
         [] { return Zym2BackupEnd3(kSession, 0, 0, 0, buf, 31, nullptr, nullptr, buf); },
         0x4000021c, ""},
        {"end with a length but no digest",
         [] { return Zym2BackupEnd3(kSession, 0, 0, 0, nullptr, 32, nullptr, nullptr, buf); },
         0x4000021c, ""},
        {"end in mode 2",
         [] { return Zym2BackupEnd3(kSession, 0, 0, 2, buf, 32, nullptr, nullptr, buf); },
         0x4000021c, ""},
        {"restore configuration of 0 bytes", [] { return Zym2RestoreConfig(kSession, 0, buf, 0); },
         kBadArgs, ""},
        {"restore configuration of 8193 bytes",
         [] { return Zym2RestoreConfig(kSession, 0, data.data(), 8193); }, kBadArgs, ""},
        {"restore users of size 0", [] { return Zym2RestoreUsers(kSession, 0, buf, 0, 1, 0); },
         kBadArgs, ""},
        {"restore users of 8193 bytes",
         [] { return Zym2RestoreUsers(kSession, 0, data.data(), 8193, 1, 0); }, kBadArgs, ""},
        {"restore 1025 users", [] { return Zym2RestoreUsers(kSession, 0, buf, 1, 1025, 0); },
         kBadArgs, ""},
        {"restore no users", [] { return Zym2RestoreUsers(kSession, 0, buf, 1, 0, 0); }, 222, ""},
        {"restore users without records",
         [] { return Zym2RestoreUsers(kSession, 0, nullptr, 1, 1, 0); }, kBadArgs, ""},
        {"restore end with 8193 bytes",
         [] { return Zym2RestoreEnd2(kSession, 0, 0, data.data(), 8193); }, kBadArgs, ""},
        {"restore object of 8193 bytes",
         [] { return Zym2RestoreObject(kSession, 0, 3, 13, data.data(), 8193); }, kBadArgs, ""},
        {"restore HSM users: 31 length words",
         [] { return Zym2RestoreHSMUsers(kSession, buf, 8, 31, 0, 0); }, kBadArgs, ""},
        {"restore HSM users of 0 bytes",
         [] { return Zym2RestoreHSMUsers(kSession, buf, 0, 1, 0, 0); }, kBadArgs, ""},
        {"restore HSM configuration for partition 33",
         [] { return Zym2RestoreHSMConfig(kSession, buf, 8, 33, 1, 1, 1, "P"); }, kBadArgs, ""},
        {"restore HSM configuration with a size of 0",
         [] { return Zym2RestoreHSMConfig(kSession, buf, 8, 4, 1, 0, 1, "P"); }, kBadArgs,
         "Invalid key store size for partition : 4 \n"},
        {"restore HSM configuration with a 16-character name",
         [] { return Zym2RestoreHSMConfig(kSession, buf, 8, 4, 1, 1, 1, "PARTITION_123456"); },
         0x44400084, ""},
        {"restore key without key out",
         [] { return Zym2RestoreKey(kSession, 0, 1, buf, 8, nullptr); }, 129, ""},
        {"restore key of 8193 bytes",
         [] { return Zym2RestoreKey(kSession, 0, 1, data.data(), 8193, &key); }, 129, ""},
        {"restore key without record", [] { return Zym2RestoreKey2(nullptr); }, kBadArgs, ""},
        {"export KBK mode 0 without the third length",
         [] { return Zym2ExportKBK(kSession, buf, &len, &count, nullptr, 0, 0); }, kBadArgs, ""},
        {"export KBK without buffer",
         [] { return Zym2ExportKBK(kSession, nullptr, &len, nullptr, nullptr, 0, 3); }, kBadArgs,
         ""},
        {"import empty KBK",
         [] { return Zym2ImportKBK(kSession, buf, nullptr, nullptr, 0, 0, 0, 0, 3); }, kBadArgs,
         ""},
        {"import KBK mode 0 without its third part",
         [] { return Zym2ImportKBK(kSession, buf, buf, nullptr, 8, 8, 8, 0, 0); }, kBadArgs, ""},
        {"import KBK mode 0 with an empty second part",
         [] { return Zym2ImportKBK(kSession, buf, buf, buf, 8, 0, 8, 0, 0); }, kBadArgs, ""},
        {"KBK primary slot 0", [] { return Zym2SetKBKPrimary(kSession, 0x0100); }, 129, ""},
        {"KBK primary slot 4", [] { return Zym2SetKBKPrimary(kSession, 4); }, 129, ""},
        {"KBK slot information of selector 0",
         [] { return Zym2GetKBKSlotInfo(kSession, 0, 0, &info); }, 129, ""},
        {"KBK slot information without record",
         [] { return Zym2GetKBKSlotInfo(kSession, 2, 0, nullptr); }, kBadArgs, "Invalid input"},
    });
}

}  // namespace
