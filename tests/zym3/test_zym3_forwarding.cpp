// The Zym3 layer in the direct build, through the capturing hook: every
// call sends exactly what its target sends when called with the arguments
// the layer fills in (written out again here, row by row), and where a
// default is inserted, the default is checked where it lands on the wire.
// Calls that refuse send nothing; the status conversions and the choice of
// target are shown with scripted answers.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_order.h"
#include "capturing_hook.h"
#include "sdk_test_env.h"
#include "wrap_test_util.h"
#include "zym3.h"
#include "zym3_defaults.h"

namespace {

using wraptest::aes_template;
using wraptest::count_of;

// Tests a thin call layer by making each call next to the lower-level call it stands for and
// comparing status, printed text, captured requests and the bytes left in the outputs. rows()
// pairs the two calls; the fixture's run() resets the shared samples, arms the answers, makes one
// call and copies out what happened. Both calls write into the same global samples, so that copy
// has to be taken before the next run. The template builders send no requests and go through
// build_template() instead. The last two tests read source text to keep the tables complete and
// correctly named.
constexpr StatusCode kBadInput = 0x4000021c;
constexpr uint32_t kS = 0x85234567;  // device 2, partition 5
constexpr uint32_t kPartition = 5;
constexpr uint64_t kKey = 0x123, kKey2 = 0x456;

// Sample arguments: buffers both calls of a row read, outputs both write.
struct Samples {
    uint8_t out[600], out2[600], att[600], digest[64], random[64];
    uint32_t len, len2, len3, count, index, state, total, rid, status[64];
    int32_t irid;
    uint64_t h1, h2, handles[8];
    uint8_t b1, b2, b3, flags[8];
    uint16_t users_out[8];
    UserListEntry entries[4];
    HsmInfo info;
    PartitionInfo part;
    HsmInitConfig config;
    FindKeyArgs find;
    // Clears padding as well as members, because run() later copies the whole block and the tests
    // compare it byte for byte. The members must therefore stay plain data without constructors.
    void fresh() {
        std::memset(this, 0, sizeof *this);
        // Three different capacities, all within the 600-byte buffers, so a call given the wrong
        // length pointer can be told apart: it would offer 200 where its target offers 300.
        len = 100;
        len2 = 200;
        len3 = 300;
        count = 4;
        index = 7;
    }
};
// One global block gives both calls of a row the same addresses, and lets the row functions reach
// it without captures.
Samples s;

const Bytes kData = pattern(48, 0x30), kData2 = pattern(24, 0x60);
// The AES key wrap with padding takes a zero IV.
const Bytes kIv(8, 0);
const Bytes kMasked40 = pattern(40, 0x90);  // 8 plus a multiple of 16
constexpr uint64_t kAesKey = 4;             // the buffer wrap checks no other key's use
const Bytes kPassword = pattern(10, 0x41), kPub = pattern(512, 0x11), kSig = pattern(256, 0x22);
// The token bytes hold two 80-byte tokens: the approval row passes a count of 2, the deletion row
// uses the first 80 bytes.
const Bytes kTokens = pattern(160, 0x50), kSalt = pattern(16, 0x70), kId = {0xAB, 0xCD};
const uint16_t kUsers[3] = {3, 4, 5};
const char kLabel[] = "label-7";
const Bytes kTemplate = aes_template(true);
const Bytes kLabelTemplate = wraptest::entries({{OBJ_ATTR_LABEL, wraptest::text("new")}});

uint32_t size_of(const Bytes &b) { return static_cast<uint32_t>(b.size()); }
// Reads one big-endian word from a captured input. A missing or short input gives 0xDEADBEEF
// rather than a read past the end: at offset 20 an input of 22 bytes fails the test 24 <= 22, and
// the caller's comparison then fails.
uint32_t be32_at(const Captured &c, size_t input, size_t at) {
    return input < c.inputs.size() && at + 4 <= c.inputs[input].size()
               ? get_be32(c.inputs[input].data() + at)
               : 0xDEADBEEF;
}

// One comparison. The members from lands on have defaults, so a plain row gives a name and two
// functions; a row that needs a later member has to spell out the ones before it, since
// initialisation goes by position.
struct Row {
    std::string name;  // the Zym3 call
    std::function<StatusCode()> zym3;
    std::function<StatusCode()> target;  // the target with the layer's arguments
    // Extra check on the last request captured from the layer's call, left empty when comparing
    // with the target is enough.
    std::function<void(const Captured &)> lands = {};
    // False for a call that must refuse before sending; lands and requests are then not looked at.
    bool sends = true;
    std::vector<Answer> script = {};  // answered to each of the two calls
    size_t requests = 1;              // how many requests the call sends
};

// Where an inserted default lands.
void partition_at(const Captured &c, size_t at) { EXPECT_EQ(be32_at(c, 0, at), kPartition); }
auto partition_in(size_t at) {
    return [at](const Captured &c) { partition_at(c, at); };
}
// The attribute ids of a template's entries.
std::vector<uint32_t> entry_ids(const Bytes &t) {
    std::vector<uint32_t> ids;
    // Each entry is an 8-byte header, id then value length, followed by the value. An entry at 0
    // with a 2-byte value puts the next one at 10. The walk ends when fewer than 8 bytes are left.
    for (size_t at = 0; at + 8 <= t.size(); at += 8 + get_be32(t.data() + at + 4))
        ids.push_back(get_be32(t.data() + at));
    return ids;
}
// The inserted selector travels in the request's first parameter, not in an input buffer.
void selector_zero(const Captured &c) { EXPECT_EQ(c.param1, 0); }
void wrap_defaults(const Captured &c) {
    EXPECT_EQ(be32_at(c, 0, 20), 4241u);
    // The low byte of the big-endian word at 16 is byte 19. A hash type of -1 stored in one byte
    // reads 0xFF, and the mask keeps the other three bytes out of the check.
    EXPECT_EQ(be32_at(c, 0, 16) & 0xFF, 0xFFu) << "hash type -1";
}
// The buffer wraps use another request layout, with the mechanism at byte 8.
void buffer_wrap_defaults(const Captured &c) { EXPECT_EQ(be32_at(c, 0, 8), 4241u); }
// The unwrap target takes its hash type as 0xFF where the wrap target takes -1; both must show the
// same byte on the wire.
void unwrap_defaults(const Captured &c) {
    EXPECT_EQ(be32_at(c, 0, 20), 4241u);
    EXPECT_EQ(be32_at(c, 0, 16) & 0xFF, 0xFFu) << "hash type -1";
}

// Built once and kept, so both calls get the same pointer. The zeroed record supplies the end of
// the 3-byte name.
const ApprovalRecord &approver() {
    static ApprovalRecord r = [] {
        ApprovalRecord a{};
        a.approver_type = 1;
        std::memcpy(a.approver, "cu8", 3);
        return a;
    }();
    return r;
}

// The attribute list of the key to wrap, read for its size and then whole,
// before the wrap itself.
std::vector<Answer> key_list_answers() {
    const Bytes list = wraptest::aes_key_list(true);
    const uint32_t n = size_of(list);
    Bytes whole = Layout(16).be32(12, n);
    whole.insert(whole.end(), list.begin(), list.end());
    // One answer for each of the three requests, in order: the size of the list, the list behind a
    // 16-byte head that repeats the size, and the wrap itself, which reports 24.
    return {reply_word(0, Layout(16).be32(12, n)), reply_word(0, whole),
            reply_word(0, Layout(16).be32(12, 24))};
}

// A wrapped-key blob: {count; template length} little-endian, the
// template, the wrapped key (kData).
Bytes common_blob() {
    Bytes b(8);
    const uint32_t count = count_of(kTemplate), t = size_of(kTemplate);
    // Writes both numbers low byte first: a template length of 0x0123 puts 0x23 in b[4] and 0x01
    // in b[5].
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(count >> (8 * i));
        b[4 + i] = static_cast<uint8_t>(t >> (8 * i));
    }
    b.insert(b.end(), kTemplate.begin(), kTemplate.end());
    b.insert(b.end(), kData.begin(), kData.end());
    return b;
}

// Builds the table afresh at every call. In each row the second function is the expectation: it
// spells out by hand the arguments the layer has to insert or narrow, so a deliberate change to a
// default in the layer means changing it here too. Row names must equal the public call's name,
// because two tests at the end match them against the header and against this source text.
std::vector<Row> rows() {
    std::vector<Row> v;
    // ---- application, sessions, login
    v.push_back({"Zym3OpenSession", [] { return Zym3OpenSession(kS, &s.len); },
                 [] { return Zym2OpenSession2(kS, &s.len); }});
    v.push_back({"Zym3LoginHSM",
                 [] { return Zym3LoginHSM(kS, 1, "cu7", 3, kPassword.data(), 10, &s.rid); },
                 [] { return Zym2LoginHSM4(kS, 1, "cu7", 3, kPassword.data(), 10, &s.rid); }});
    v.push_back({"Zym3LogoutHSM", [] { return Zym3LogoutHSM(kS, &s.rid); },
                 [] { return Zym2LogoutHSM3(kS, &s.rid); }});
    v.push_back({"Zym3GetLoginStatus", [] { return Zym3GetLoginStatus(kS, &s.state); },
                 [] { return Zym2GetLoginStatus(kS, &s.state); }});
    // ---- HSM administration and information
    v.push_back({"Zym3InitHSM", [] { return Zym3InitHSM(kS, &s.config); },
                 [] { return Zym2InitHSMNimbrel(kS, &s.config); }});
    v.push_back({"Zym3SetNodeId", [] { return Zym3SetNodeId(kS, 9); },
                 [] { return Zym2SetNodeId(kS, 9); }});
    // With flag 0x40 the layer picks the vendor zeroisation and passes it 1. A flag of 0 takes the
    // other branch, tested separately below.
    v.push_back({"Zym3ZeroizeHSM", [] { return Zym3ZeroizeHSM(kS, 0x40); },
                 [] { return Zym2VendorZeroizeHSM(kS, 1); }});
    v.push_back({"Zym3GetHSMInfo", [] { return Zym3GetHSMInfo(kS, &s.info); },
                 [] { return Zym2GetHSMInfo2(kS, &s.info); }});
    // The record serves as input and output: it holds the partition name on entry and the
    // information on exit. The target takes the name as an argument of its own, with a length of
    // 15 added by the layer.
    v.push_back({"Zym3GetPartitionInfo",
                 [] {
                     // run() has just cleared the samples, so each function must write the name
                     // itself.
                     std::strcpy(reinterpret_cast<char *>(&s.part), "PARTITION_5");
                     return Zym3GetPartitionInfo(kS, &s.part, &s.rid);
                 },
                 [] {
                     std::strcpy(reinterpret_cast<char *>(&s.part), "PARTITION_5");
                     return Zym2GetPartitionInfo2(kS, reinterpret_cast<char *>(&s.part), 15,
                                                  &s.part, &s.rid);
                 },
                 [](const Captured &c) {
                     ASSERT_FALSE(c.inputs.empty());
                     // The name starts at byte 20 and has 11 characters; this bound keeps the
                     // slice up to byte 31 inside the buffer.
                     ASSERT_GE(c.inputs[0].size(), 36u);
                     EXPECT_EQ(std::string(c.inputs[0].begin() + 20, c.inputs[0].begin() + 31),
                               "PARTITION_5");
                 }});
    v.push_back({"Zym3GetPartnSingleKeyHandleHash",
                 [] { return Zym3GetPartnSingleKeyHandleHash(kS, kKey, 3, s.digest); },
                 [] { return Zym2GetPartnSingleKeyHandleHash(kS, kKey, 3, s.digest); }});
    v.push_back({"Zym3GetPartnKeyHandlesHash",
                 [] { return Zym3GetPartnKeyHandlesHash(kS, 3, s.digest); },
                 [] { return Zym2GetPartnKeyHandlesHash(kS, 3, s.digest); }});
    // ---- users and quorum tokens
    v.push_back({"Zym3CreateUser",
                 [] {
                     return Zym3CreateUser(kS, 1, "cu7", 3, kPassword.data(), 10, nullptr,
                                           nullptr);
                 },
                 [] {
                     return Zym2CreateUser2(kS, 1, "cu7", 3, kPassword.data(), 10, nullptr,
                                            nullptr);
                 }});
    v.push_back({"Zym3ChangeUserPswd",
                 [] {
                     return Zym3ChangeUserPswd(kS, 1, "cu7", 3, kPassword.data(), 10, nullptr,
                                               nullptr);
                 },
                 [] {
                     return Zym2ChangeUserPswd(kS, 1, "cu7", 3, kPassword.data(), 10, nullptr,
                                               nullptr);
                 }});
    v.push_back({"Zym3ListUsers",
                 [] { return Zym3ListUsers(kS, 2, s.entries, &s.count, &s.total, &s.rid); },
                 [] { return Zym2ListUsers2(kS, 2, s.entries, &s.count, &s.total, &s.rid); }});
    // The name length is passed as 0x103 to show that the low byte alone counts: 0x103 & 0xFF is
    // 3, the length of "cu7". The M value row below does the same with 0x102 and 2.
    v.push_back({"Zym3DeleteUser", [] { return Zym3DeleteUser(kS, 1, "cu7", 0x103); },
                 [] { return Zym2DeleteUser(kS, 1, "cu7", 3); }});
    v.push_back({"Zym3GetMValue", [] { return Zym3GetMValue(kS, 4, &s.b1); },
                 [] { return Zym2GetMValue(kS, 4, &s.b1); }});
    v.push_back({"Zym3SetMValue", [] { return Zym3SetMValue(kS, 4, 0x102); },
                 [] { return Zym2SetMValue(kS, 4, 2); }});
    v.push_back({"Zym3GetToken",
                 [] { return Zym3GetToken(kS, 5, kKey, "cu7", s.out, &s.len2, 4); },
                 [] { return Zym2GetToken(kS, 5, kKey, "cu7", s.out, &s.len2, 4); }});
    v.push_back({"Zym3ApproveToken",
                 [] {
                     return Zym3ApproveToken(kS, nullptr, 2, kTokens.data(), 1, &approver(),
                                             s.status);
                 },
                 [] {
                     return Zym2ApproveToken(kS, nullptr, 2, kTokens.data(), 1, &approver(),
                                             s.status);
                 }});
    v.push_back({"Zym3ListTokens", [] { return Zym3ListTokens(kS, s.out, &s.len3, &s.count); },
                 [] { return Zym2ListTokens(kS, s.out, &s.len3, &s.count); }});
    // The layer adds the token length of 80; its caller passes just the pointer and the 8.
    v.push_back({"Zym3DeleteToken", [] { return Zym3DeleteToken(kS, kTokens.data(), 8); },
                 [] { return Zym2DeleteToken(kS, kTokens.data(), 80, 8); },
                 [](const Captured &c) {
                     // Looks for a whole input equal to the first 80 bytes, wherever it stands in
                     // the request, so a length of 160 or 79 would not match.
                     EXPECT_NE(std::find(c.inputs.begin(), c.inputs.end(),
                                         Bytes(kTokens.begin(), kTokens.begin() + 80)),
                               c.inputs.end())
                         << "one 80-byte token";
                 }});
    // ---- cloning and certificates
    v.push_back({"Zym3CloneSourceInit", [] { return Zym3CloneSourceInit(kS, s.out, &s.len3); },
                 [] { return Zym2CloneSourceInit(kS, s.out, &s.len3); }});
    v.push_back({"Zym3CloneTargetInit",
                 [] { return Zym3CloneTargetInit(kS, kData.data(), 48, s.out, &s.len3); },
                 [] { return Zym2CloneTargetInit(kS, kData.data(), 48, s.out, &s.len3); }});
    v.push_back({"Zym3CloneSourceStage1",
                 [] { return Zym3CloneSourceStage1(kS, kData.data(), 48, s.out, &s.len3); },
                 [] { return Zym2CloneSourceStage1(kS, kData.data(), 48, s.out, &s.len3); }});
    v.push_back({"Zym3CloneTargetStage1",
                 [] { return Zym3CloneTargetStage1(kS, kData.data(), 48, s.out, &s.len3); },
                 [] { return Zym2CloneTargetStage1(kS, kData.data(), 48, s.out, &s.len3); }});
    v.push_back({"Zym3StoreCert", [] { return Zym3StoreCert(kS, 4, kData.data(), 48); },
                 [] { return Zym2StoreCert(kS, 4, kData.data(), 48); }});
    v.push_back({"Zym3GetCert", [] { return Zym3GetCert(kS, 16, s.out, &s.len3); },
                 [] { return Zym2GetCert(kS, 16, s.out, &s.len3); }});
    // The caller gives no subject; the layer's 8 shows up in the request's second parameter.
    v.push_back({"Zym3GetCertReq", [] { return Zym3GetCertReq(kS, s.out, &s.len3); },
                 [] { return Zym2GetCertReq(kS, 8, s.out, &s.len3); },
                 [](const Captured &c) { EXPECT_EQ(c.param2, 8) << "subject PARTITION"; }});
    // This call and the three below it leave out a selector that their targets take; the layer
    // supplies 0.
    v.push_back({"Zym3GetSourceRandom", [] { return Zym3GetSourceRandom(kS, s.random); },
                 [] { return Zym2GetSourceRandom(kS, 0, s.random); }, selector_zero});
    v.push_back({"Zym3ValidateCert",
                 [] {
                     return Zym3ValidateCert(kS, kData.data(), 48, s.random, kData2.data(), 24,
                                             s.digest, s.out, &s.len3);
                 },
                 [] {
                     return Zym2ValidateCert(kS, 0, kData.data(), 48, s.random, kData2.data(), 24,
                                             s.digest, s.out, &s.len3);
                 },
                 selector_zero});
    v.push_back({"Zym3SourceKeyExchange",
                 [] { return Zym3SourceKeyExchange(kS, s.out, &s.len3); },
                 [] { return Zym2SourceKeyExchange(kS, 0, s.out, &s.len3); }, selector_zero});
    v.push_back({"Zym3TargetKeyExchange",
                 [] { return Zym3TargetKeyExchange(kS, kData.data(), 48); },
                 [] { return Zym2TargetKeyExchange(kS, 0, kData.data(), 48); }, selector_zero});
    // ---- backup and restore
    v.push_back({"Zym3BackupBegin", [] { return Zym3BackupBegin(kS, 0x101); },
                 [] { return Zym2BackupBegin(kS, 0, kPartition, 0, 0, 1); }, partition_in(24)});
    // Here the layer works out the partition from the session and hands the target 5. Several rows
    // below give their targets 0 instead and still expect 5 in the request, so there the 0 does
    // not reach the wire as it is.
    v.push_back({"Zym3BackupEnd", [] { return Zym3BackupEnd(kS); },
                 [] { return Zym2BackupEnd(kS, kPartition, 0); }, partition_in(20)});
    v.push_back({"Zym3BackupConfig", [] { return Zym3BackupConfig(kS, s.out, &s.len); },
                 [] { return Zym2BackupConfig(kS, 0, s.out, &s.len); }, partition_in(20)});
    v.push_back({"Zym3BackupUsersFromIndex",
                 [] {
                     return Zym3BackupUsersFromIndex(kS, &s.index, s.out, &s.len2, &s.count, 2);
                 },
                 [] {
                     return Zym2BackupUsersFromIndex(kS, 0, &s.index, s.out, &s.len2, &s.count,
                                                     2);
                 },
                 partition_in(24)});
    v.push_back({"Zym3BackupUsers",
                 [] { return Zym3BackupUsers(kS, s.out, &s.len2, &s.count, 5); },
                 [] { return Zym2BackupUsers(kS, 0, s.out, &s.len2, &s.count, 5); },
                 partition_in(24)});
    v.push_back({"Zym3BackupKey", [] { return Zym3BackupKey(kS, kKey, s.out, &s.len3); },
                 [] { return Zym2BackupKey(kS, 0, kKey, s.out, &s.len3); }, partition_in(16)});
    // Listed so that the table stays complete, though the call is refused: five arguments go in
    // and no request may come out.
    v.push_back({"Zym3RestoreBegin", [] { return Zym3RestoreBegin(kS, 1, 2, 3, 4, 5); },
                 [] { return Zym2RestoreBegin(kS, 1, 2, 3, 4, 5); }, {}, false});
    v.push_back({"Zym3RestoreEnd", [] { return Zym3RestoreEnd(kS); },
                 [] { return Zym2RestoreEnd(kS, kPartition, 0); }, partition_in(20)});
    v.push_back({"Zym3RestoreConfig", [] { return Zym3RestoreConfig(kS, kData.data(), 40); },
                 [] { return Zym2RestoreConfig(kS, 0, kData.data(), 40); }, partition_in(28)});
    v.push_back({"Zym3RestoreUsersFromIndex",
                 [] { return Zym3RestoreUsersFromIndex(kS, kData.data(), 16, &s.count, 3, 1); },
                 [] {
                     return Zym2RestoreUsersFromIndex(kS, 0, kData.data(), 16, &s.count, 3, 1);
                 },
                 partition_in(28)});
    v.push_back({"Zym3RestoreUsers",
                 [] { return Zym3RestoreUsers(kS, kData.data(), 16, 3, 1); },
                 [] { return Zym2RestoreUsers(kS, 0, kData.data(), 16, 3, 1); },
                 partition_in(28)});
    // 0x201 must arrive as 1, which shows that the upper bits are dropped. The new handle goes to
    // s.h1.
    v.push_back({"Zym3RestoreKey", [] { return Zym3RestoreKey(kS, 0x201, kData.data(), 8, &s.h1); },
                 [] { return Zym2RestoreKey(kS, 0, 1, kData.data(), 8, &s.h1); },
                 partition_in(20)});
    // The caller gives the share and its length; the layer adds 31, 32 and 3 in front and an empty
    // buffer behind.
    v.push_back({"Zym3StoreKBKShare", [] { return Zym3StoreKBKShare(kS, kData2.data(), 24); },
                 [] { return Zym2StoreKBKShare(kS, 31, 32, 3, kData2.data(), 24, nullptr, 0); },
                 [](const Captured &c) {
                     // The key length (32) is not sent.
                     EXPECT_EQ(be32_at(c, 0, 20), 31u);
                     ASSERT_GE(c.inputs[0].size(), 49u);
                     EXPECT_EQ(c.inputs[0][48], 3);
                 }});
    // ---- key objects
    v.push_back({"Zym3ShareKey", [] { return Zym3ShareKey(kS, kKey, 0x101, kUsers, 0x103, &s.rid); },
                 [] { return Zym2ShareKey(kS, kKey, 1, nullptr, 0, kUsers, 3, &s.rid); }});
    // The target has two more parameters than the layer's call, filled with a null pointer and the
    // address of a zero byte.
    v.push_back({"Zym3GetKeyInfo",
                 [] { return Zym3GetKeyInfo(kS, kKey, s.users_out, &s.b1, &s.b2, &s.rid); },
                 [] {
                     // A local, so whatever the target does with it stays out of the compared
                     // samples.
                     uint8_t zero = 0;
                     return Zym2GetKeyInfo(kS, kKey, nullptr, &zero, s.users_out, &s.b1, &s.b2,
                                           &s.rid);
                 }});
    v.push_back({"Zym3GetKeyInfo2",
                 [] {
                     return Zym3GetKeyInfo2(kS, kKey, s.users_out, &s.b1, &s.b2, &s.b3, &s.rid);
                 },
                 [] {
                     uint8_t zero = 0;
                     return Zym2GetKeyInfoWithMValue(kS, kKey, nullptr, &zero, s.users_out, &s.b1,
                                                     &s.b2, &s.b3, &s.rid);
                 }});
    v.push_back({"Zym3DeleteKey", [] { return Zym3DeleteKey(kS, kKey, &s.rid); },
                 [] { return Zym2DeleteKey2(kS, kKey, &s.rid); }});
    v.push_back({"Zym3ExtractMaskedObject",
                 [] { return Zym3ExtractMaskedObject(kS, kKey, s.out, &s.len3, &s.rid); },
                 [] {
                     return Zym2ExtractMaskedObjectWithUserInfo(kS, kKey, s.out, &s.len3, &s.rid);
                 }});
    // The layer inserts a 1 before the request id. The object is 40 bytes, 8 plus two blocks of
    // 16.
    v.push_back({"Zym3InsertMaskedObject",
                 [] { return Zym3InsertMaskedObject(kS, &s.h1, kMasked40.data(), 40, &s.rid); },
                 [] {
                     return Zym2InsertMaskedObjectWithUserInfo(kS, &s.h1, kMasked40.data(), 40, 1,
                                                               &s.rid);
                 }});
    // Both calls work on one argument structure. Each function fills it again, since run() clears
    // the samples and would otherwise leave an empty search.
    v.push_back({"Zym3FindKeyCli",
                 [] {
                     default_search_criteria(&s.find.attrs);
                     s.find.session = kS;
                     s.find.opcode = 22;
                     return Zym3FindKeyCli(&s.find);
                 },
                 [] {
                     default_search_criteria(&s.find.attrs);
                     s.find.session = kS;
                     s.find.opcode = 22;
                     return ZymFindKey(&s.find);
                 }});
    // The target also takes a start value, a null array and a continuation, which the layer fills
    // with zeros. The caller's 0x101 must arrive as 1.
    v.push_back({"Zym3FindKey",
                 [] {
                     return Zym3FindKey(kS, 6, 4, 31, 0x101, kUsers, 2, kId.data(), 2, kLabel, 7,
                                        nullptr, 0, nullptr, 0, s.handles, &s.count, &s.rid);
                 },
                 [] {
                     uint64_t continuation = 0;
                     return Zym2FindKeyFromIndexAsCount3(kS, 0, 6, 4, 31, 1, nullptr, 0, kUsers,
                                                         2, kId.data(), 2, kLabel, 7, nullptr, 0,
                                                         nullptr, 0, s.handles, &s.count,
                                                         &continuation, &s.rid);
                 },
                 partition_in(16)});
    // Finding one key is a search that starts at the handle itself, allows one result and filters
    // on nothing: -1, -1 and 255 stand for no filter, and each list is null with length 0.
    v.push_back({"Zym3FindSingleKey", [] { return Zym3FindSingleKey(kS, kKey, &s.rid); },
                 [] {
                     uint32_t one = 1;
                     return Zym2FindKeyFromIndex5(kS, 0, kKey, -1, -1, 255, nullptr, 0, nullptr,
                                                  0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                                  0, nullptr, nullptr, &one, &s.rid);
                 },
                 [](const Captured &c) {
                     partition_at(c, 16);
                     ASSERT_GE(c.inputs.size(), 3u);
                     // The first 8 bytes of the first input are the start of the search, so they
                     // must read 0x123 and not 0.
                     EXPECT_EQ(get_be64(c.inputs[0].data()), kKey) << "the handle is the start";
                     // An entry for class, key type or token would narrow the search, so none may
                     // appear in the template.
                     for (uint32_t id : entry_ids(c.inputs[2]))
                         EXPECT_TRUE(id != OBJ_ATTR_CLASS && id != OBJ_ATTR_KEY_TYPE &&
                                     id != OBJ_ATTR_TOKEN)
                             << "every filter empty: 0x" << std::hex << id;
                 }});
    v.push_back({"Zym3FindAllKeys",
                 [] { return Zym3FindAllKeys(kS, 0x10007, s.handles, s.flags, &s.count); },
                 [] { return Zym2FindAllKeysFromIndex(kS, 0, 7, s.handles, s.flags, &s.count); }});
    v.push_back({"Zym3GetAttribute",
                 [] {
                     return Zym3GetAttribute(kS, kKey, 0x100, s.out, &s.len, nullptr, nullptr,
                                             &s.rid);
                 },
                 [] {
                     return Zym2GetAttribute2(kS, kKey, 0x100, s.out, &s.len, nullptr, nullptr,
                                              &s.rid);
                 }});
    v.push_back({"Zym3GetAttributeWithFlags",
                 [] {
                     return Zym3GetAttributeWithFlags(kS, kKey, 0x100, 1, s.out, &s.len, nullptr,
                                                      nullptr, &s.rid, 1);
                 },
                 [] {
                     return Zym2GetAttributeWithFlags(kS, kKey, 0x100, 1, s.out, &s.len, nullptr,
                                                      nullptr, &s.rid, 1);
                 }});
    // The expectation here is another call of the layer, with flags 0. That call is compared with
    // its own target in the row above, so the two rows together reach the lower level.
    v.push_back({"Zym3GetAttribute3",
                 [] {
                     return Zym3GetAttribute3(kS, kKey, 0x100, s.out, &s.len, nullptr, nullptr,
                                              &s.rid, 1);
                 },
                 [] {
                     return Zym3GetAttributeWithFlags(kS, kKey, 0x100, 0, s.out, &s.len, nullptr,
                                                      nullptr, &s.rid, 1);
                 }});
    // Sets one attribute, the label. The call sends two requests, so the count at the end of the
    // row is 2 and the members before it are spelled out with their defaults.
    v.push_back({"Zym3SetAttribute",
                 [] {
                     return Zym3SetAttribute(kS, kKey, 1, kLabelTemplate.data(),
                                             size_of(kLabelTemplate), &s.rid);
                 },
                 [] {
                     return Zym2SetAttribute2(kS, kKey, 1, kLabelTemplate.data(),
                                              size_of(kLabelTemplate), nullptr, &s.rid);
                 },
                 {}, true, {}, 2});
    v.push_back({"Zym3ExportPublicKey",
                 [] { return Zym3ExportPublicKey(kS, kKey, s.out, &s.len3, &s.rid); },
                 [] { return Zym2ExportPublicKey2(kS, kKey, s.out, &s.len3, &s.rid); }});
    // ---- key generation
    v.push_back({"Zym3GenerateSymmetricKey",
                 [] {
                     // The target takes two M values where this call takes one; with 1 given, it
                     // receives 1 and 1.
                     return Zym3GenerateSymmetricKey(kS, 31, 32, kUsers, 2, 1, kId.data(), 2,
                                                     kLabel, 7, 1, 1, &s.h1, nullptr, &s.rid);
                 },
                 [] {
                     return Zym2GenerateSymmetricKey5(kS, 31, 32, nullptr, 0, kUsers, 2, 1, 1,
                                                      kId.data(), 2, kLabel, 7, 1, 1, nullptr,
                                                      &s.h1, nullptr, nullptr, nullptr, &s.rid);
                 }});
    v.push_back({"Zym3GenerateSymmetricKey2",
                 [] {
                     return Zym3GenerateSymmetricKey2(kS, 31, 32, kUsers, 2, 2, 1, kId.data(), 2,
                                                      kLabel, 7, 1, 0, &s.h1, nullptr, &s.rid);
                 },
                 [] {
                     return Zym2GenerateSymmetricKey5(kS, 31, 32, nullptr, 0, kUsers, 2, 2, 1,
                                                      kId.data(), 2, kLabel, 7, 1, 0, nullptr,
                                                      &s.h1, nullptr, nullptr, nullptr, &s.rid);
                 }});
    // Static, because the row functions capture nothing and run after rows() has finished; they
    // need an object that is still there.
    static TemplateExtras extras = [] {
        TemplateExtras e{};
        e.sign = 1;
        e.verify = 1;
        return e;
    }();
    // As the row above, plus the extras pointer, which the other two symmetric key rows leave null
    // for the target.
    v.push_back({"Zym3GenerateSymmetricKey3",
                 [] {
                     return Zym3GenerateSymmetricKey3(kS, 31, 16, kUsers, 2, 2, 1, kId.data(), 2,
                                                      kLabel, 7, 0, 1, &s.h1, nullptr, &s.rid,
                                                      &extras);
                 },
                 [] {
                     return Zym2GenerateSymmetricKey5(kS, 31, 16, nullptr, 0, kUsers, 2, 2, 1,
                                                      kId.data(), 2, kLabel, 7, 0, 1, &extras,
                                                      &s.h1, nullptr, nullptr, nullptr, &s.rid);
                 }});
    // The target has many more parameters than this call. What the layer adds is null pointers,
    // zeros and a second M value, while the labels, the id and the two handles keep their order.
    v.push_back({"Zym3GenerateKeyPair",
                 [] {
                     return Zym3GenerateKeyPair(kS, 0, 2048, 65537, 0, kUsers, 2, 1, "pub", 3,
                                                "priv", 4, 1, 1, kId.data(), 2, &s.h1, &s.h2,
                                                nullptr, &s.rid);
                 },
                 [] {
                     return Zym2GenerateKeyPair6(kS, 0, 2048, 65537, 0, 0, nullptr, 0, nullptr,
                                                 nullptr, 0, kUsers, 2, 1, 1, "pub", 3, "priv", 4,
                                                 1, 1, kId.data(), 2, nullptr, 0, &s.h1, &s.h2,
                                                 nullptr, nullptr, nullptr, &s.rid);
                 }});
    v.push_back({"Zym3GenerateKeyPair2",
                 [] {
                     return Zym3GenerateKeyPair2(kS, 3, 0, 0, 415, kUsers, 2, 2, 1, "pub", 3,
                                                 "priv", 4, 0, 1, kId.data(), 2, &s.h1, &s.h2,
                                                 nullptr, &s.rid);
                 },
                 [] {
                     return Zym2GenerateKeyPair6(kS, 3, 0, 0, 415, 0, nullptr, 0, nullptr,
                                                 nullptr, 0, kUsers, 2, 2, 1, "pub", 3, "priv", 4,
                                                 0, 1, kId.data(), 2, nullptr, 0, &s.h1, &s.h2,
                                                 nullptr, nullptr, nullptr, &s.rid);
                 }});
    v.push_back({"Zym3GeneratePBEKey2",
                 [] {
                     return Zym3GeneratePBEKey2(kS, kUsers, 2, 2, 1, kId.data(), 2, kLabel, 7,
                                                kSalt.data(), 16, kPassword.data(), 10, 1000, 0,
                                                1, 0, 1, &s.h1, nullptr, &s.rid);
                 },
                 [] {
                     return Zym2GeneratePBEKey3(kS, nullptr, 0, kUsers, 2, 2, 1, kId.data(), 2,
                                                kLabel, 7, kSalt.data(), 16, kPassword.data(), 10,
                                                1000, 0, 1, 0, 1, &s.h1, nullptr, &s.rid);
                 }});
    // One M value of 1 reaches the same target as 1 and 1. The refusal of values outside 1..8 has
    // its own test.
    v.push_back({"Zym3GeneratePBEKey",
                 [] {
                     return Zym3GeneratePBEKey(kS, kUsers, 2, 1, kId.data(), 2, kLabel, 7,
                                               kSalt.data(), 16, kPassword.data(), 10, 1000, 0, 1,
                                               0, 1, &s.h1, nullptr, &s.rid);
                 },
                 [] {
                     return Zym2GeneratePBEKey3(kS, nullptr, 0, kUsers, 2, 1, 1, kId.data(), 2,
                                                kLabel, 7, kSalt.data(), 16, kPassword.data(), 10,
                                                1000, 0, 1, 0, 1, &s.h1, nullptr, &s.rid);
                 }});
    // Sends the first 256 bytes of kPub. The caller's 0x101 must arrive as 1, and one of the added
    // arguments is a pointer to a zero.
    v.push_back({"Zym3CreatePublicKey",
                 [] {
                     return Zym3CreatePublicKey(kS, 0, 256, 65537, 0, kPub.data(), 256, kUsers, 2,
                                                1, kLabel, 7, 0x101, 1, &s.h1, &s.rid);
                 },
                 [] {
                     uint32_t zero = 0;
                     return Zym2CreatePublicKey4(kS, 0, 256, 65537, 0, 0, nullptr, 0, nullptr,
                                                 kPub.data(), 256, nullptr, 0, kUsers, 2, 1,
                                                 kLabel, 7, 1, 1, nullptr, 0, &s.h1, nullptr,
                                                 &zero, &s.rid);
                 }});
    v.push_back({"Zym3GenKeyEncKey",
                 [] { return Zym3GenKeyEncKey(kS, 1, kData.data(), &s.len3, s.out); },
                 [] { return Zym2GenKeyEncKeyNew(kS, 1, kData.data(), &s.len3, s.out); }});
    // ---- wrap and unwrap
    v.push_back({"Zym3UnWrapKey",
                 [] {
                     return Zym3UnWrapKey(kS, kData.data(), 48, kKey, kIv.data(), kTemplate.data(),
                                          size_of(kTemplate), count_of(kTemplate), &s.h1, nullptr,
                                          nullptr, &s.irid, 1);
                 },
                 [] {
                     // The layer's caller gives a null buffer and a null length; the target is
                     // still expected to get a length of 0 by pointer.
                     int32_t capacity = 0;
                     UnwrapTemplateArgs a{};
                     a.mechanism = 4241;
                     a.hash_type = 0xFF;
                     a.tmpl = kTemplate.data();
                     a.tmpl_len = size_of(kTemplate);
                     a.count = count_of(kTemplate);
                     a.new_handle = &s.h1;
                     a.attr_buf_len = &capacity;
                     a.token = 1;
                     a.request_id = &s.irid;
                     // The IV length of 8 is added by the layer; its caller passes the pointer
                     // alone.
                     return Zym2UnWrapWithTemplate4(kS, kData.data(), 48, kKey, kIv.data(), 8, &a);
                 },
                 unwrap_defaults});
    v.push_back({"Zym3UnWrapKeyWithCommonTemplate",
                 [] {
                     // Each function makes its own blob, so a change made by one call cannot reach
                     // the other.
                     Bytes blob = common_blob();
                     return Zym3UnWrapKeyWithCommonTemplate(kS, blob.data(), size_of(blob), kKey,
                                                            kIv.data(), &s.h1, nullptr, nullptr,
                                                            &s.irid, 1);
                 },
                 [] {
                     Bytes blob = common_blob();
                     uint8_t *tmpl = nullptr;
                     uint32_t tmpl_len = 0, count = 0;
                     // Splits the blob into template and key. The result is the offset of the
                     // wrapped key, which is 8 plus the template length, so the last 48 bytes go
                     // to the unwrap call.
                     uint32_t at = decodeTemplate(blob.data(), size_of(blob), 1, 4241, &tmpl,
                                                  &tmpl_len, &count);
                     UnwrapTemplateArgs a{};
                     a.mechanism = 4241;
                     a.hash_type = 0xFF;
                     a.tmpl = tmpl;
                     a.tmpl_len = tmpl_len;
                     a.count = count;
                     a.new_handle = &s.h1;
                     a.token = 1;
                     a.request_id = &s.irid;
                     return Zym2UnWrapWithTemplate4(kS, blob.data() + at, size_of(blob) - at, kKey,
                                                    kIv.data(), 8, &a);
                 },
                 [](const Captured &c) {
                     unwrap_defaults(c);
                     // One whole input must equal the 48 key bytes. If the offset were wrong, the
                     // input would begin too early or too late and not match.
                     EXPECT_NE(std::find(c.inputs.begin(), c.inputs.end(), kData), c.inputs.end())
                         << "the key part of the blob";
                 }});
    v.push_back({"Zym3ImportUnWrapKeySeperateMVal",
                 [] {
                     return Zym3ImportUnWrapKeySeperateMVal(
                         kS, kData.data(), 48, kKey, kIv.data(), kTemplate.data(),
                         size_of(kTemplate), count_of(kTemplate), &s.h1, nullptr, nullptr, &s.irid,
                         1);
                 },
                 [] {
                     return Zym2ImportUnWrapKeySeperateMVal(
                         kS, kData.data(), 48, kKey, kIv.data(), kTemplate.data(),
                         size_of(kTemplate), count_of(kTemplate), &s.h1, nullptr, nullptr, &s.irid,
                         1);
                 }});
    v.push_back({"Zym3ImportUnWrapKey",
                 [] {
                     return Zym3ImportUnWrapKey(kS, kData.data(), 48, kKey, kIv.data(),
                                                kTemplate.data(), size_of(kTemplate),
                                                count_of(kTemplate), &s.h1, nullptr, nullptr,
                                                &s.irid, 0);
                 },
                 [] {
                     return Zym2ImportUnWrapKey(kS, kData.data(), 48, kKey, kIv.data(),
                                                kTemplate.data(), size_of(kTemplate),
                                                count_of(kTemplate), &s.h1, nullptr, nullptr,
                                                &s.irid, 0);
                 }});
    v.push_back({"Zym3UnWrapKeyWithSize",
                 [] {
                     // A local copy gives a writable pointer, which kData, being const, does not.
                     // The call is told of 40 of its 48 bytes.
                     Bytes in = kData;
                     return Zym3UnWrapKeyWithSize(kS, in.data(), 40, kKey, kIv.data(), 31, 32, 0,
                                                  0, kLabel, 7, &s.h1, 1, 1, 4241, &s.irid);
                 },
                 [] {
                     Bytes in = kData;
                     return Zym2UnWrapKeyWithSize(kS, in.data(), 40, kKey, kIv.data(), 31, 32, 0,
                                                  0, kLabel, 7, &s.h1, 1, 1, 4241, &s.irid);
                 }});
    // With 0 as the last number, the target first reads the key's attribute list, in two requests,
    // and then wraps. So the row needs scripted answers and counts 3 requests, and the defaults
    // are checked in the third.
    v.push_back({"Zym3WrapKeyWithTemplate",
                 [] {
                     return Zym3WrapKeyWithTemplate(kS, kKey, kKey2, kIv.data(), s.out, &s.len3,
                                                    nullptr);
                 },
                 [] {
                     return Zym2WrapKey5(kS, kKey, kKey2, kIv.data(), 4241, -1, 0, s.out, &s.len3,
                                         0, nullptr);
                 },
                 wrap_defaults, true, key_list_answers(), 3});
    // The same target with 1 instead of 0: a single request and no script.
    v.push_back({"Zym3WrapKey",
                 [] { return Zym3WrapKey(kS, kKey, kKey2, kIv.data(), s.out, &s.len3, nullptr); },
                 [] {
                     return Zym2WrapKey5(kS, kKey, kKey2, kIv.data(), 4241, -1, 0, s.out, &s.len3,
                                         1, nullptr);
                 },
                 wrap_defaults});
    v.push_back({"Zym3ExportWrapKey",
                 [] { return Zym3ExportWrapKey(kS, kKey, kKey2, kIv.data(), s.out, &s.len3); },
                 [] {
                     return Zym2ExportWrapKey(kS, kKey, kKey2, kIv.data(), 4241, 0, s.out, &s.len3,
                                              1);
                 },
                 [](const Captured &c) { EXPECT_EQ(be32_at(c, 0, 20), 4241u); }});
    // The caller's mechanism, 4240, takes the place of the default 4241; comparing with the target
    // is enough to show it got through.
    v.push_back({"Zym3ExportWrapKeyWithMech",
                 [] {
                     return Zym3ExportWrapKeyWithMech(kS, kKey, kKey2, kIv.data(), 4240, s.out,
                                                      &s.len3);
                 },
                 [] {
                     return Zym2ExportWrapKey(kS, kKey, kKey2, kIv.data(), 4240, 0, s.out, &s.len3,
                                              1);
                 }});
    // The layer's argument order differs from the target's: key and IV come before the output
    // here, while the target takes the output first and has the mechanism between key and IV.
    v.push_back({"Zym3WrapHostKey",
                 [] {
                     return Zym3WrapHostKey(kS, kData2.data(), 24, kAesKey, kIv.data(), s.out,
                                            &s.len3, &s.rid);
                 },
                 [] {
                     return Zym2WrapHostKey2(kS, kData2.data(), 24, s.out, &s.len3, kAesKey, 4241,
                                             kIv.data(), &s.rid);
                 },
                 buffer_wrap_defaults});
    v.push_back({"Zym3ImportWrapKey",
                 [] {
                     return Zym3ImportWrapKey(kS, kData2.data(), 24, kAesKey, kIv.data(), s.out,
                                              &s.len3, &s.rid);
                 },
                 [] {
                     return Zym2ImportWrapKey(kS, kData2.data(), 24, s.out, &s.len3, kAesKey, 4241,
                                              kIv.data(), &s.rid);
                 },
                 buffer_wrap_defaults});
    v.push_back({"Zym3UnWrapHostKey",
                 [] {
                     return Zym3UnWrapHostKey(kS, kData.data(), 40, s.out, &s.len3, kAesKey,
                                              kIv.data(), &s.rid);
                 },
                 [] {
                     return Zym2UnWrapHostKey2(kS, kData.data(), 40, s.out, &s.len3, kAesKey, 4241,
                                               kIv.data(), &s.rid);
                 },
                 buffer_wrap_defaults});
    v.push_back({"Zym3ExportUnwrapKey",
                 [] {
                     return Zym3ExportUnwrapKey(kS, kData.data(), 40, s.out, &s.len3, kAesKey,
                                                kIv.data(), &s.rid);
                 },
                 [] {
                     return Zym2ExportUnwrapKey(kS, kData.data(), 40, s.out, &s.len3, kAesKey, 4241,
                                                kIv.data(), &s.rid);
                 },
                 buffer_wrap_defaults});
    // 0x1092 is 4242, one above the default 4241, so a layer that ignored the caller's mechanism
    // would send something else and fail.
    v.push_back({"Zym3ExportUnwrapKeyWithMech",
                 [] {
                     return Zym3ExportUnwrapKeyWithMech(kS, kData.data(), 40, s.out, &s.len3, kAesKey,
                                                        0x1092, kIv.data(), &s.rid);
                 },
                 [] {
                     return Zym2ExportUnwrapKey(kS, kData.data(), 40, s.out, &s.len3, kAesKey, 0x1092,
                                                kIv.data(), &s.rid);
                 }});
    // ---- signatures
    v.push_back({"Zym3Sign",
                 [] { return Zym3Sign(kS, kData.data(), 32, kKey, 1, 3, s.out, &s.len3); },
                 [] { return Zym2Sign2(kS, kData.data(), 32, s.out, &s.len3, kKey, 1, 3); }});
    // Verification keeps the argument order of its target, unlike signing, where the layer puts
    // the output last and the target puts it before the key.
    v.push_back({"Zym3Verify",
                 [] { return Zym3Verify(kS, kData.data(), 32, kSig.data(), 256, kKey, 1, 3); },
                 [] { return Zym2Verify2(kS, kData.data(), 32, kSig.data(), 256, kKey, 1, 3); }});
    return v;
}

// Gives each test the files its rows read and one helper, run(), that turns a call into a
// comparable record. env_ is built before SetUp and destroyed after TearDown, so its root
// directory can be used in both.
class Zym3Forwarding : public HookTest {
  protected:
    // The HSM initialisation sends the default group password of a file;
    // the key-encryption key exchange sends the partition's KEK public key
    // file (device 2, partition 5).
    void SetUp() override {
        // The base goes first here and last in TearDown, so its own setup is in place for as long
        // as this fixture's files and variable are.
        HookTest::SetUp();
        const std::string hsm = env_.root() + "/hsm", dir = hsm + "/vtqx2";
        ASSERT_EQ(mkdir(hsm.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // The stream is a temporary that closes at the end of the statement, so the 48 bytes are
        // written out before a test opens the file.
        std::ofstream(dir + "/kek_pub_key.pem_5", std::ios::binary)
            .write(reinterpret_cast<const char *>(kData.data()), 48);
        const std::string path = env_.root() + "/group-password";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "group-pw-1", 10), 10);
        close(fd);
        // Set once the file is complete, since the variable is what leads the code under test to
        // it.
        setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, path.c_str(), 1);
    }
    void TearDown() override {
        // Removes the variable so a later test in the same process does not look for this test's
        // file.
        unsetenv(ZYM2_GROUP_PASSWORD_FILE_ENV);
        HookTest::TearDown();
    }
    SdkTestEnv env_;
    struct Run {
        StatusCode rc;
        std::vector<Captured> sent;
        std::string printed;
        Bytes after;  // the sample arguments as the call left them
    };
    // Runs one call from a fixed starting state. Samples, captured requests, script and id counter
    // are all reset first, so with equal scripts two runs differ by the call made. The captured
    // requests and the samples keep their contents afterwards, and some tests look at them
    // directly.
    Run run(const std::function<StatusCode()> &call, const std::vector<Answer> &script = {},
            const Answer &usual = reply_word(0)) {
        s.fresh();
        sent().clear();
        log().script.assign(script.begin(), script.end());
        log().usual = usual;
        // The same first id for each run; without it the second of two equal calls would start
        // from other ids.
        log().next_id = 0x40000100;
        testing::internal::CaptureStdout();
        Run r;
        r.rc = call();
        r.printed = captured_stdout();
        r.sent = sent();
        const auto *at = reinterpret_cast<const uint8_t *>(&s);
        // Copies the raw bytes, so an output written to the wrong member shows even when no check
        // names it.
        r.after.assign(at, at + sizeof s);
        return r;
    }
};

TEST_F(Zym3Forwarding, EveryCallSendsWhatItsTargetSendsWithTheDefaults) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const Run mine = run(row.zym3, row.script);
        const Run theirs = run(row.target, row.script);
        EXPECT_EQ(mine.rc, theirs.rc);
        EXPECT_EQ(mine.printed, theirs.printed);
        EXPECT_EQ(mine.sent, theirs.sent);
        // Compared with == inside EXPECT_TRUE, so a failure prints the message and not the whole
        // sample block.
        EXPECT_TRUE(mine.after == theirs.after) << "the answer lands in other outputs";
        if (!row.sends) {
            EXPECT_TRUE(mine.sent.empty());
            continue;
        }
        // Two calls that refuse in the same way would match in everything above. A row that should
        // send and did not is therefore a failure of its own, reported with the status and the
        // printed text.
        if (mine.sent.empty()) {
            ADD_FAILURE() << "nothing was sent: 0x" << std::hex << mine.rc << " " << mine.printed;
            continue;
        }
        // Catches both sides sending one request too many or too few, which comparing them cannot.
        EXPECT_EQ(mine.sent.size(), row.requests);
        if (row.lands) row.lands(mine.sent.back());  // the request the defaults are in
    }
}

TEST_F(Zym3Forwarding, RestoreBeginIsNotSupported) {
    // The table row shows agreement with the target; this pins the status itself. run() clears the
    // capture before the call, so anything found afterwards was sent by it.
    EXPECT_EQ(run([] { return Zym3RestoreBegin(kS, 0, 0, 0, 0, 1); }).rc, 0x40000110u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Zym3Forwarding, RefusalsSendNothing) {
    // Each case has one argument that is out of order, so the refusal can be traced to it.
    struct Refused {
        const char *name;
        std::function<StatusCode()> call;
        std::string printed;
    } rows[] = {
        {"find without a count",
         [] {
             return Zym3FindKey(kS, 0, 4, 31, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, 0, s.handles, nullptr, nullptr);
         },
         ""},
        {"PBE key with use-key M value 9",
         [] {
             return Zym3GeneratePBEKey2(kS, kUsers, 2, 2, 9, kId.data(), 2, kLabel, 7,
                                        kSalt.data(), 16, kPassword.data(), 10, 1000, 0, 1, 0, 1,
                                        &s.h1, nullptr, nullptr);
         },
         "\n Error: Valid range for USE_KEY m_value is 1..8 \r\n"},
        {"PBE key with a manage-key M value but use-key 0",
         [] {
             return Zym3GeneratePBEKey2(kS, kUsers, 2, 2, 0, kId.data(), 2, kLabel, 7,
                                        kSalt.data(), 16, kPassword.data(), 10, 1000, 0, 1, 0, 1,
                                        &s.h1, nullptr, nullptr);
         },
         "\n Error: Valid range for USE_KEY m_value is 1..8 \r\n"},
        {"blob that does not decode",
         [] {
             Bytes blob = common_blob();
             // Flipping the lowest bit moves the count by one, for example 5 to 4, while the
             // template and its length stay right, so the count check is the one that fails.
             blob[0] ^= 1;  // the count
             return Zym3UnWrapKeyWithCommonTemplate(kS, blob.data(), size_of(blob), kKey,
                                                    kIv.data(), &s.h1, nullptr, nullptr, nullptr,
                                                    1);
         },
         "validateWrappedKeyTemplate:146 : Attribute count not matching\n"
         "[ decodeTemplate ] : [161] : validateWrappedKeyTemplate returned error\n"},
        {"no blob",
         [] {
             // A null blob with a length of 60 is turned away before decoding, so no decoder
             // message is printed.
             return Zym3UnWrapKeyWithCommonTemplate(kS, nullptr, 60, kKey, kIv.data(), &s.h1,
                                                    nullptr, nullptr, nullptr, 1);
         },
         ""},
    };
    for (const Refused &r : rows) {
        SCOPED_TRACE(r.name);
        const Run got = run(r.call);
        EXPECT_EQ(got.rc, kBadInput);
        EXPECT_EQ(got.printed, r.printed);
        EXPECT_TRUE(got.sent.empty());
    }
}

TEST_F(Zym3Forwarding, PartitionInfoWithoutARecordIsTheTargetsRefusal) {
    // The name is read from the record, so null has to be refused and not dereferenced.
    EXPECT_EQ(run([] { return Zym3GetPartitionInfo(kS, nullptr, nullptr); }).rc, kBadInput);
    EXPECT_TRUE(sent().empty());
}

// The answer lands in the record the name came in; the name sent is the
// one the caller wrote.
TEST_F(Zym3Forwarding, PartitionInfoAnswerOverwritesTheRecordTheNameCameIn) {
    // Room for the status word, the record and 64 bytes more, filled with 0x5A so that bytes taken
    // from the answer are easy to tell from the name.
    Bytes reply(4 + sizeof(PartitionInfo) + 64, 0x5A);
    // The first word is the status; 0 makes the call treat the rest as a valid answer.
    put_be32(reply.data(), 0);
    const Run got = run(
        [] {
            std::strcpy(reinterpret_cast<char *>(&s.part), "PARTITION_5");
            return Zym3GetPartitionInfo(kS, &s.part, nullptr);
        },
        {Answer{0, 0, reply}});
    ASSERT_EQ(got.sent.size(), 1u);
    EXPECT_EQ(std::string(got.sent[0].inputs[0].begin() + 20, got.sent[0].inputs[0].begin() + 31),
              "PARTITION_5");
    EXPECT_EQ(got.rc, 0u);
    // The first byte held 'P', 0x50, before the call. Reading 0x5A shows the answer was copied
    // over the name.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&s.part)[0], 0x5A);
}

TEST_F(Zym3Forwarding, TooManyKeysIsSuccessForTheFinds) {
    // The same answer, status 183 with a count of 9, is given to four calls. Two of them turn it
    // into 0 and two hand it on, which fixes where the conversion happens.
    struct Case {
        const char *name;
        std::function<StatusCode()> call;
        StatusCode expected;
    } cases[] = {
        {"Zym3FindKeyCli",
         [] {
             default_search_criteria(&s.find.attrs);
             s.find.session = kS;
             s.find.opcode = 22;
             s.find.handles = s.handles;
             s.find.count = 2;
             return Zym3FindKeyCli(&s.find);
         },
         0},
        {"ZymFindKey itself",
         [] {
             // The lower-level call with the same arguments keeps 183, so the conversion in the
             // case above belongs to the layer.
             default_search_criteria(&s.find.attrs);
             s.find.session = kS;
             s.find.opcode = 22;
             s.find.handles = s.handles;
             s.find.count = 2;
             return ZymFindKey(&s.find);
         },
         183},
        {"Zym3FindKey with handles",
         [] {
             return Zym3FindKey(kS, 0, 4, 31, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, 0, s.handles, &s.count, nullptr);
         },
         0},
        {"Zym3FindKey counting only",
         [] {
             // The handle array is null here, and then 183 is left as it is; the case above passes
             // an array and gets 0.
             return Zym3FindKey(kS, 0, 4, 31, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, 0, nullptr, &s.count, nullptr);
         },
         183},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Run got = run(c.call, {reply_word(183, Layout(16).be32(12, 9))});
        EXPECT_EQ(got.rc, c.expected);
        EXPECT_EQ(got.sent.size(), 1u);
    }
    // Another status passes through.
    EXPECT_EQ(run(
                  [] {
                      // 0xA0 comes back unchanged, so the conversion is for 183 and not for
                      // failures in general.
                      return Zym3FindKey(kS, 0, 4, 31, 1, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, s.handles, &s.count, nullptr);
                  },
                  {reply_word(0xA0)})
                  .rc,
              0xA0u);
}

// Attribute 512 reads every attribute: the all-attributes request, not a
// read of attribute 512.
TEST_F(Zym3Forwarding, Attribute512ReadsEveryAttribute) {
    struct Case {
        const char *name;
        // mine is the layer's call; all is the request it must equal; one is the plain read of
        // attribute 512, which it must not be.
        std::function<StatusCode()> mine, all, one;
    } cases[] = {
        {"Zym3GetAttribute",
         [] {
             return Zym3GetAttribute(kS, kKey, 512, s.out, &s.len, nullptr, nullptr, nullptr);
         },
         [] { return Zym2GetAllAttributes2(kS, kKey, s.out, &s.len, nullptr, nullptr, nullptr); },
         [] {
             return Zym2GetAttribute2(kS, kKey, 512, s.out, &s.len, nullptr, nullptr, nullptr);
         }},
        {"Zym3GetAttributeWithFlags",
         [] {
             return Zym3GetAttributeWithFlags(kS, kKey, 512, 1, s.out, &s.len, nullptr, nullptr,
                                              nullptr, 1);
         },
         [] {
             return Zym2GetAllAttributesWithFlags(kS, kKey, 1, s.out, &s.len, nullptr, nullptr,
                                                  nullptr, 1);
         },
         [] {
             return Zym2GetAttributeWithFlags(kS, kKey, 512, 1, s.out, &s.len, nullptr, nullptr,
                                              nullptr, 1);
         }},
        {"Zym3GetAttribute3",
         [] {
             return Zym3GetAttribute3(kS, kKey, 512, s.out, &s.len, nullptr, nullptr, nullptr, 1);
         },
         [] {
             return Zym2GetAllAttributesWithFlags(kS, kKey, 0, s.out, &s.len, nullptr, nullptr,
                                                  nullptr, 1);
         },
         [] {
             return Zym2GetAttributeWithFlags(kS, kKey, 512, 0, s.out, &s.len, nullptr, nullptr,
                                              nullptr, 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Run mine = run(c.mine), all = run(c.all), one = run(c.one);
        // The opcode check below reads the first request of both, so each needs one. all needs no
        // check of its own: it must equal mine.
        ASSERT_FALSE(mine.sent.empty());
        ASSERT_FALSE(one.sent.empty());
        EXPECT_EQ(mine.sent, all.sent);
        // Without this, the equality above would also hold if both kinds of read used the same
        // request.
        EXPECT_NE(mine.sent[0].opcode, one.sent[0].opcode);
    }
}

TEST_F(Zym3Forwarding, ZeroizeWithoutTheVendorFlagIsThePlainZeroisation) {
    const Run mine = run([] { return Zym3ZeroizeHSM(kS, 0); });
    const Run plain = run([] { return Zym2ZeroizeHSM(kS); });
    // Run as a counter-example: if both zeroisations looked the same on the wire, matching the
    // plain one would show nothing about the flag.
    const Run vendor = run([] { return Zym2VendorZeroizeHSM(kS, 1); });
    // Exactly one request, so two empty captures cannot pass as equal.
    ASSERT_EQ(mine.sent.size(), 1u);
    EXPECT_EQ(mine.sent, plain.sent);
    EXPECT_NE(mine.sent, vendor.sent);
}

// The unwrap-template forms send nothing: each builds what the common
// builder builds with the arguments the form fills in.
struct TemplateRow {
    std::string name;
    std::function<StatusCode(uint8_t *, uint32_t *, uint32_t *)> form, common;
};

// Two flags set in a record that is otherwise zero, so the extras carry something that can go
// missing.
TemplateExtras sample_extras() {
    TemplateExtras e{};
    e.derive = 1;
    e.sign = 1;
    return e;
}

std::vector<TemplateRow> template_rows() {
    // Static because the functions capture nothing and are called after this one has finished.
    static const TemplateExtras extras = sample_extras();
    return {
        {"Zym3CreateUnwrapTemplate4",
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             return Zym3CreateUnwrapTemplate4(3, 0, 1, kUsers, 2, 2, 1, kId.data(), 2, kLabel, 7,
                                              0, 2048, 65537, 0, 0, out, len, count, &extras);
         },
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             return Zym3CreateUnwrapTemplateCommon(3, 0, 1, kUsers, 2, 2, 1, kId.data(), 2,
                                                   kLabel, 7, 0, 2048, 65537, 0, 0, out, len,
                                                   count, &extras);
         }},
        {"Zym3CreateUnwrapTemplate3",
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             // Form 3 takes no extras, so the builder gets null. The two M values are 3 and 2.
             return Zym3CreateUnwrapTemplate3(4, 31, 0, kUsers, 3, 3, 2, kId.data(), 2, kLabel, 7,
                                              32, 0, 0, 0, 1, out, len, count);
         },
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             return Zym3CreateUnwrapTemplateCommon(4, 31, 0, kUsers, 3, 3, 2, kId.data(), 2,
                                                   kLabel, 7, 32, 0, 0, 0, 1, out, len, count,
                                                   nullptr);
         }},
        {"Zym3CreateUnwrapTemplate2",
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             // Form 2 has one M value, 2, and the builder gets it twice.
             return Zym3CreateUnwrapTemplate2(4, 31, 1, kUsers, 2, 2, kId.data(), 2, kLabel, 7,
                                              16, 0, 0, 0, 0, out, len, count);
         },
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             return Zym3CreateUnwrapTemplateCommon(4, 31, 1, kUsers, 2, 2, 2, kId.data(), 2,
                                                   kLabel, 7, 16, 0, 0, 0, 0, out, len, count,
                                                   nullptr);
         }},
        {"Zym3CreateUnwrapTemplate",
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             // The plain form also lacks the extractable flag; the builder gets 1 for it, placed
             // just before the output pointer. Its single M value 0 is used for both.
             return Zym3CreateUnwrapTemplate(3, 0, 1, nullptr, 0, 0, kId.data(), 2, kLabel, 7, 0,
                                             1025, 3, 0, out, len, count);
         },
         [](uint8_t *out, uint32_t *len, uint32_t *count) {
             return Zym3CreateUnwrapTemplateCommon(3, 0, 1, nullptr, 0, 0, 0, kId.data(), 2,
                                                   kLabel, 7, 0, 1025, 3, 0, 1, out, len, count,
                                                   nullptr);
         }},
    };
}

struct Built {
    StatusCode rc;
    Bytes tmpl;
    uint32_t count;
    std::string printed;
};

// Runs one builder on a buffer filled with a marker beforehand. If the builder refuses and leaves
// len alone, the copy is the whole buffer of 4096 marker bytes, which the refusal test relies on.
Built build_template(const std::function<StatusCode(uint8_t *, uint32_t *, uint32_t *)> &f) {
    uint8_t out[4096];
    std::memset(out, 0xEE, sizeof out);
    // len goes in as the capacity; the odd start value of count shows when count was not written.
    uint32_t len = sizeof out, count = 0xDEAD;
    testing::internal::CaptureStdout();
    Built b;
    b.rc = f(out, &len, &count);
    std::fflush(stdout);
    b.printed = testing::internal::GetCapturedStdout();
    // Caps the copy at the buffer in case the reported length is larger.
    b.tmpl.assign(out, out + std::min<uint32_t>(len, sizeof out));
    b.count = count;
    return b;
}

TEST_F(Zym3Forwarding, UnwrapTemplateFormsBuildWhatTheCommonBuilderBuilds) {
    for (const TemplateRow &row : template_rows()) {
        SCOPED_TRACE(row.name);
        // build_template() does not reset the capture as run() does, so it is done here for the
        // check at the end of the loop.
        sent().clear();
        const Built mine = build_template(row.form), theirs = build_template(row.common);
        // Checked against 0 first, as two refusals would agree with each other.
        EXPECT_EQ(mine.rc, 0u) << mine.printed;
        EXPECT_EQ(mine.rc, theirs.rc);
        EXPECT_FALSE(mine.tmpl.empty());
        EXPECT_EQ(mine.tmpl, theirs.tmpl);
        EXPECT_EQ(mine.count, theirs.count);
        EXPECT_TRUE(sent().empty());
    }
}

// The extractable flag of the plain form is 1 whatever the caller has.
TEST_F(Zym3Forwarding, ThePlainUnwrapTemplateIsExtractable) {
    // Index 3 is the plain form, so this test depends on the order in template_rows().
    const Built plain = build_template(template_rows()[3].form);
    // The same arguments with the extractable flag at 0. If the form did not insert 1, or the
    // builder ignored the flag, the two templates would be equal.
    const Built fixed0 = build_template([](uint8_t *out, uint32_t *len, uint32_t *count) {
        return Zym3CreateUnwrapTemplateCommon(3, 0, 1, nullptr, 0, 0, 0, kId.data(), 2, kLabel, 7,
                                              0, 1025, 3, 0, 0, out, len, count, nullptr);
    });
    EXPECT_NE(plain.tmpl, fixed0.tmpl);
}

TEST_F(Zym3Forwarding, UnwrapTemplateFormsWithMValuesRefusedGiveInvalidInput) {
    const std::string message = "\n Error: Valid range for USE_KEY m_value is 1..8 \r\n";
    // 9 is just past the range. 0x101 is 257, whose low byte is 1: if the value were cut to a byte
    // before the check, it would pass. Several rows above expect upper bits to be dropped; here
    // they must count.
    for (uint32_t use_key : {9u, 0x101u}) {
        SCOPED_TRACE(use_key);
        const Built four = build_template([use_key](uint8_t *out, uint32_t *len, uint32_t *count) {
            return Zym3CreateUnwrapTemplate4(4, 31, 1, kUsers, 2, 2, use_key, kId.data(), 2, kLabel,
                                             7, 32, 0, 0, 0, 1, out, len, count, nullptr);
        });
        const Built three = build_template([use_key](uint8_t *out, uint32_t *len, uint32_t *count) {
            return Zym3CreateUnwrapTemplate3(4, 31, 1, kUsers, 2, 2, use_key, kId.data(), 2, kLabel,
                                             7, 32, 0, 0, 0, 1, out, len, count);
        });
        for (const Built *b : {&four, &three}) {
            EXPECT_EQ(b->rc, kBadInput);
            EXPECT_EQ(b->printed, message);
            // All 4096 bytes still hold the marker, and the length was not lowered either, or the
            // copy would be shorter.
            EXPECT_EQ(b->tmpl, Bytes(4096, 0xEE)) << "nothing written";
        }
    }
}

// The answer reaches the caller's own outputs: with every output of the
// request filled, each call leaves its sample arguments as its target does
// (an output pointer handed to the wrong parameter writes elsewhere, or
// writes a buffer with another's size).
TEST_F(Zym3Forwarding, EveryCallHandsTheAnswerToTheCallersOutputs) {
    // After the zero status every byte of the answer is 2, so a 4-byte field reads 0x02020202.
    // With an answer that holds zeros, an output that was filled looks like one never written;
    // here it does not.
    const Answer filled = reply_word(0, Bytes(8192, 0x02));
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        // Lengths and counts in this answer may exceed what a call accepts; the test asks for no
        // particular status, just the same one on both sides.
        const Run mine = run(row.zym3, row.script, filled);
        const Run theirs = run(row.target, row.script, filled);
        EXPECT_EQ(mine.rc, theirs.rc);
        EXPECT_EQ(mine.printed, theirs.printed);
        EXPECT_EQ(mine.sent, theirs.sent);
        EXPECT_TRUE(mine.after == theirs.after) << "the answer lands in other outputs";
    }
}

// Reads a whole file. A file that cannot be opened is reported and yields an empty string, and the
// caller goes on with that.
std::string text_of(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every Zym3 call the public header declares has one row in the layer's
// table and one in this test's table.
TEST(Zym3Table, EveryDeclaredCallHasOneRowInEachTable) {
    const std::string h = text_of(ZYM3_PUBLIC_HEADER);
    ASSERT_FALSE(h.empty());
    std::set<std::string> declared;
    // Matches a declaration up to its opening parenthesis and captures the name: StatusCode
    // Zym3SetNodeId( gives Zym3SetNodeId. Declarations with another result type are not seen, and
    // the white space may include a line break.
    const std::regex decl(R"(StatusCode\s+(Zym3\w+)\s*\()");
    for (auto it = std::sregex_iterator(h.begin(), h.end(), decl); it != std::sregex_iterator();
         ++it)
        declared.insert((*it)[1]);
    // A pattern that stopped matching part of the header would let calls drop out of the
    // comparison; the lower bound catches a large loss.
    ASSERT_GT(declared.size(), 80u);

    // Counts and not sets, so a name listed twice is found as well as one left out.
    std::map<std::string, int> production, tested;
    size_t n = 0;
    const zym3::Row *table = zym3::rows(&n);
    for (size_t i = 0; i < n; ++i) ++production[table[i].name];
    for (const Row &r : rows()) ++tested[r.name];
    for (const TemplateRow &r : template_rows()) ++tested[r.name];
    // Registration needs a daemon: its two calls are the registration test's.
    const std::string registration = text_of(ZYM3_TEST_DIR "/test_zym3_registration.cpp");
    for (const char *extra : {"Zym3Initialize", "Zym3Shutdown"}) {
        // Looks for the name followed by a comma in the registration test's source, so renaming it
        // there fails here.
        EXPECT_NE(registration.find(std::string(extra) + ","), std::string::npos) << extra;
        ++tested[extra];
    }

    for (const std::string &name : declared) {
        // A missing name gives 0 here, because operator[] adds it. Such names are all in declared,
        // so the additions do not disturb the two loops that follow.
        EXPECT_EQ(production[name], 1) << name << " in the layer's table";
        EXPECT_EQ(tested[name], 1) << name << " in the test's table";
    }
    // The other direction: a table may not hold a name the header does not declare.
    for (const auto &[name, times] : production) EXPECT_TRUE(declared.count(name)) << name;
    for (const auto &[name, times] : tested) EXPECT_TRUE(declared.count(name)) << name;
}

// A row's name is the call its first function makes: a row copied from
// another and not renamed would leave a call untested under its name.
TEST(Zym3Table, EveryRowCallsTheCallItIsNamedAfter) {
    // The test reads its own source, since a function object cannot say which call it makes.
    const std::string me = text_of(ZYM3_TEST_DIR "/test_zym3_forwarding.cpp");
    // Captures the row name and the call made by the first return statement in the row's first
    // function. The search may not cross a closing brace, so in a new row no braced block or
    // initialiser may stand before that statement, or the row is missed.
    const std::regex row(R"re(\{\s*"(Zym3\w+)",\s*\[[^\]]*\][^{]*\{[^}]*?return\s+(\w+)\s*\()re");
    std::set<std::string> named;
    for (auto it = std::sregex_iterator(me.begin(), me.end(), row); it != std::sregex_iterator();
         ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]) << "the row named " << (*it)[1];
        named.insert((*it)[1]);
    }
    // A row written in a form the pattern cannot read is reported here instead of going unchecked.
    for (const Row &r : rows()) EXPECT_TRUE(named.count(r.name)) << r.name << " not found";
    for (const TemplateRow &r : template_rows())
        EXPECT_TRUE(named.count(r.name)) << r.name << " not found";
}

}  // namespace
