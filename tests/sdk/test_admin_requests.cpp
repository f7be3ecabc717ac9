// Administration requests of the direct build through the capturing hook:
// the bytes of every request, the argument checks that refuse before
// anything is sent, the key/value walk of the initialisation, the ranges
// and buffer rules that decide what is sent, and the default group
// password the deployment provides.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "admin_fixture.h"

namespace {

using namespace admin;

// The refusal code for most rows below. The certificate rotation, dump piece, core file and error
// log checks refuse with kBadParams instead, and a few rows carry a code of their own, so a new
// row needs the code of its own call.
constexpr StatusCode kBadInput = 0x4000021c;
constexpr StatusCode kBadParams = 129;

// Adds nothing to AdminTest, which supplies dir_. Captured requests pile up over the calls of one
// test, so each row below clears them before its own call; otherwise the counts of sent requests
// would include earlier rows.
class AdminRequests : public AdminTest {};

TEST_F(AdminRequests, EachRequestCarriesItsLayout) {
    for (const AdminCase &c : admin_cases()) {
        SCOPED_TRACE(c.name);
        // The reset comes before the answers are queued, so a case starts with no requests from
        // the previous one and meets only its own replies.
        log() = HookLog{};
        for (const Answer &a : c.answers) answer(a);
        EXPECT_EQ(quiet(c.call), 0u);
        // A wrong count has to stop here, because the loop below indexes c.expected by the number
        // of requests sent. The assertion leaves the whole test, so the cases after a failing one
        // do not run.
        ASSERT_EQ(sent().size(), c.expected.size());
        for (size_t i = 0; i < sent().size(); ++i) EXPECT_EQ(sent()[i], c.expected[i]) << i;
    }
}

TEST_F(AdminRequests, RefusedBeforeAnythingIsSent) {
    // Static storage lets the rows' lambdas use these without a capture. They are shared by the
    // rows, so a lambda that depends on a value, such as len, sets it just before its call.
    static uint8_t buf[8192];
    static uint32_t len, u32s[4];
    // Sized for the certificate rotation row: 8133 bytes here and two blocks of 10 make 8153, and
    // the refusal reports 8193, so 40 further bytes count towards the 8192 limit. Changing this
    // size changes the number in the expected text.
    static const Bytes big = pattern(8153 - 20, 1);
    // One character above the limit of 49; the longest accepted label is tested in
    // KeyValueStringsFillTheRecord.
    static const std::string label50(50, 'L');
    // One refused call. A row without text checks only the code and the absence of requests, so
    // give a text wherever several checks share the same code.
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        StatusCode expected;
        const char *text = nullptr;  // part of what is printed
    };
    // Passes the length of the list as the count and does not pair or check anything, so three
    // strings arrive as an odd count and a nullptr arrives as a missing value. Only pointers are
    // kept; the strings themselves must outlive the call.
    auto kv = [](std::vector<const char *> list) {
        static std::vector<const char *> keep;
        keep = std::move(list);
        return Zym2InitHSMNew(cases::kSession, keep.data(), static_cast<uint32_t>(keep.size()));
    };
    const Row rows[] = {
        // initialisation
        {"key/value list missing", [] { return Zym2InitHSMNew(kSession, nullptr, 0); }, kBadInput},
        {"odd count",
         [&] {
             return kv({"label", "x", "cloning"});
         },
         kBadInput},
        {"unknown key",
         [&] {
             return kv({"labels", "x"});
         },
         kBadInput},
        {"FIPS state 1",
         [&] {
             // States 0 and 3 are accepted in KeyValueStringsFillTheRecord, so this value lies
             // between accepted ones and a plain upper limit would not catch it.
             return kv({"fips_state", "1"});
         },
         kBadInput},
        {"FIPS state 02",
         [&] {
             return kv({"fips_state", "02"});
         },
         kBadInput},
        {"label of 50 characters",
         [&] {
             return kv({"label", label50.c_str()});
         },
         kBadInput, "User passed label length (50) more than max supported label length (49)"},
        {"label without value",
         [&] {
             return kv({"label", nullptr});
         },
         kBadInput},
        {"number without value",
         [&] {
             return kv({"cloning", nullptr});
         },
         kBadInput},
        {"3x support 2",
         [&] {
             return kv({"enable_3x_support", "2"});
         },
         kBadInput, "Invalid 2 passed for enable_3x_support param"},
        {"3x support not a number",
         [&] {
             // This key refuses trailing characters, unlike login_fail_count, where "12abc" is
             // stored as 12. The two ways of reading numbers must not be merged.
             return kv({"enable_3x_support", "1a"});
         },
         kBadInput},
        {"eIDAS above 32 bits",
         [&] {
             // This is 2^32, the first value that does not fit in 32 bits. The value one lower,
             // 4294967295, is accepted in KeyValueStringsFillTheRecord.
             return kv({"eidas_policy", "4294967296"});
         },
         kBadInput},
        {"no record", [] { return Zym2InitHSMCommon(kSession, nullptr); }, kBadInput},
        {"board file missing", [] { return Zym2InitHSM(kSession, "/nonexistent/board.cfg"); },
         0x40000229},
        // configuration
        {"configuration without record", [] { return Zym2SetHSMConfig(nullptr); }, kBadInput,
         "Zym2SetHSMConfig"},
        {"unknown configuration type",
         [] {
             // Type 2 lies between the accepted types 1 and 3, so the types cannot be checked as
             // one continuous range.
             HsmConfigArgs a{kSession, 2, 1};
             return Zym2SetHSMConfig(&a);
         },
         kBadInput, "ERROR: Invalid config type 2 recieved"},
        {"pre-generation template missing",
         [] {
             PreGenCacheSetArgs a{kSession, 12, nullptr};
             return Zym2SetConfigPreGenCacheSize(&a);
         },
         kBadInput, "Args or contents of args are NULL"},
        {"pre-generation template empty",
         [] {
             PreGenCacheSetArgs a{kSession, 0, buf};
             return Zym2SetConfigPreGenCacheSize(&a);
         },
         kBadInput},
        {"pre-generation template of an unknown curve",
         [] {
             // The length of 12 matches the template, so the refusal comes from its content and
             // not from a missing or empty buffer as in the two rows above.
             static const Bytes t = Layout(12).be32(0, 1).be32(4, 4).be32(8, 100);
             PreGenCacheSetArgs a{kSession, 12, t.data()};
             return Zym2SetConfigPreGenCacheSize(&a);
         },
         kBadInput, "Invalid pregen config input template file"},
        {"pre-generation read without record", [] { return Zym2GetConfigPreGenCacheSize(nullptr); },
         kBadInput},
        {"policy without data",
         [] {
             PolicyUpdate u{kSession, nullptr};
             return Zym2SetPolicy(&u);
         },
         kBadInput},
        {"policy set without record", [] { return Zym2GetPolicySet(nullptr); }, kBadInput},
        // information
        {"HSM information without record",
         [] { return Zym2GetHSMInfoWithoutTempRead(kSession, nullptr); }, kBadInput},
        {"diagnostics without buffer", [] { return Zym2GetHSMDiagInfo(kSession, nullptr); },
         kBadInput, "Error: stats pointer is NULL"},
        {"firmware version without length", [] { return Zym2FWVersion(kSession, buf, nullptr); },
         kBadInput},
        {"label without buffer", [] { return Zym2GetHSMLabel(kSession, nullptr); }, kBadInput},
        {"raw label of length 0", [] { return Zym2GetHSMLabel1(kSession, buf, 0); }, kBadInput},
        {"RSA figures without buffer", [] { return Zym2RSAPregenCacheSize(kSession, nullptr); },
         kBadInput},
        {"statistics without record", [] { return Zym2GetHSMStats(nullptr); }, kBadInput,
         "Zym2GetHSMStats API called with Null request buffer"},
        {"statistics of 6 groups",
         [] {
             len = 8192;
             // The count of 6 is refused although only five ids are listed, so the limit of 5 has
             // to be checked before the ids are walked.
             StatsArgs a{buf, &len, kSession, 0x0602, 6, {0, 1, 2, 3, 5}};
             return Zym2GetHSMStats(&a);
         },
         kBadInput, "Cannot support 6 groups in single request. Max supported upto:5"},
        {"statistics group 6",
         [] {
             len = 8192;
             // The first id is valid and the second is not, which shows that the check goes past
             // the first entry of the list.
             StatsArgs a{buf, &len, kSession, 0x0602, 2, {1, 6}};
             return Zym2GetHSMStats(&a);
         },
         kBadInput, "Unsupported group id passed:6"},
        {"statistics of groups 0 and 4 in 7703 bytes",
         [] {
             // One byte short. Group 0 needs 280 bytes, group 4 needs 7416, and each adds 4, which
             // gives 7704. The length that just fits is tested in
             // StatisticsBufferHoldsEachGroupAndFourBytes.
             len = 7703;
             StatsArgs a{buf, &len, kSession, 0x0602, 2, {0, 4}};
             return Zym2GetHSMStats(&a);
         },
         kBadInput, "Invalid buffer length passed. Min buffer length required:7704"},
        {"partition statistics without record", [] { return Zym2GetPartitionStats(nullptr); },
         kBadInput, "Zym2GetPartitionStats called without arguments"},
        {"partition statistics group 4",
         [] {
             len = 8192;
             // Group 4 is valid for the HSM statistics but not for the partition statistics, so
             // the two calls need separate lists of permitted groups.
             StatsArgs a{buf, &len, kSession, 0x010602, 1, {4}};
             return Zym2GetPartitionStats(&a);
         },
         kBadInput, "Unsupported group id passed:4"},
        {"partition statistics of groups 0 and 3 in 291 bytes",
         [] {
             len = 291;
             StatsArgs a{buf, &len, kSession, 0x010602, 2, {0, 3}};
             return Zym2GetPartitionStats(&a);
         },
         kBadInput, "Min buffer length required:292"},
        {"partition statistics are never sent",
         [] {
             // One byte more than in the row above gets past the length check, so this call ends
             // at a later step, with a different code and text.
             len = 292;
             StatsArgs a{buf, &len, kSession, 0x010602, 2, {0, 3}};
             return Zym2GetPartitionStats(&a);
         },
         0x44400084, "Failed to copy partition name."},
        {"multi-device information without record", [] { return Zym2GetMultiDevInfo(nullptr); },
         kBadInput, "Input Argument in NULL"},
        {"multi-device information of device 4",
         [] {
             static MultiDevInfoArgs a;
             a.dev = 4;
             return Zym2GetMultiDevInfo(&a);
         },
         kBadInput, "Invalid dev id 4 passed"},
        {"multi-device information: the hook refuses its call type",
         [] {
             static MultiDevInfoArgs a;
             // Device 1 passes the range check that stops device 4, so the 7 is the hook's own
             // answer. The call still leaves nothing in sent(), which is why it can stand in this
             // table.
             a.dev = 1;
             return Zym2GetMultiDevInfo(&a);
         },
         7},
        {"partition information of 0 characters",
         [] {
             static PartitionInfo p;
             return Zym2GetPartitionInfo2(kSession, "", 0, &p, nullptr);
         },
         kBadInput, "Invalid partition name len [0] and Max len [15]"},
        {"partition information of class 0xFEFF without buffer",
         [] { return Zym2PartitionInfo(0, nullptr, &len, kSession); }, kBadInput,
         "Error: Input Pointer is NULL"},
        // partitions
        {"create: name length not the name's",
         [] { return Zym2CreatePartition(kSession, "PART_2", 5, 1, 1, 1, 0); }, kBadInput,
         "Invalid partition len [5] and Max len [15]"},
        {"create: name of 16 characters",
         [] { return Zym2CreatePartition(kSession, "PARTITION_123456", 16, 1, 1, 1, 0); },
         kBadInput},
        {"create: FIPS mode 4",
         [] {
             CreatePartitionArgs a{};
             a.name = "P";
             a.name_len = 1;
             a.fips_mode = 4;
             // Without this flag the mode would count as not given. Mode 4 is refused before any
             // request, whereas the checks in CreateChecksInOrder come after the HSM information
             // has been read.
             a.fips_mode_given = 1;
             return ZymCreatePartition(&a);
         },
         kBadInput, "Invalid partFipsMode [4]"},
        {"create record missing", [] { return ZymCreatePartition(nullptr); }, 0x40000206,
         "Invalid arguments"},
        {"delete: no name", [] { return Zym2DeletePartition(kSession, nullptr, 0); }, kBadInput},
        {"delete: name length not the name's",
         [] { return Zym2DeletePartition(kSession, "PART_2", 7); }, kBadInput},
        {"resize: nothing to change",
         [] { return Zym2ResizePartition(kSession, "PART_2", 6, 0, 9, 0, 9, 0, 9, 0); }, kBadInput,
         "Invalid key/ctx size/acclr dev"},
        {"all partitions without array",
         [] {
             return Zym2GetAllPartitionInfo(kSession, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
         },
         kBadInput, "Error: Info pointer is NULL"},
        {"partition count without an array",
         [] {
             uint8_t n, bytes[33];
             uint32_t a[33];
             // Just one output is missing here, so testing only the first pointers would let this
             // call through.
             return Zym2GetPartitionCount(kSession, &n, bytes, a, nullptr, a);
         },
         kBadInput},
        // private data, digests, unlinked objects
        {"private data of 0 bytes",
         [] { return Zym2UpdatePartnPriveData(kSession, "P", 1, buf, 0, 0); }, kBadInput},
        {"private data without data",
         [] { return Zym2UpdatePartnPriveData(kSession, "P", 1, nullptr, 5, 0); }, kBadInput},
        {"private data name length not the name's",
         [] { return Zym2UpdatePartnPriveData(kSession, "P", 2, buf, 5, 0); }, kBadInput},
        {"private data read without length",
         [] { return Zym2GetPartnPriveDatachunk(kSession, "P", 1, buf, nullptr, 0); }, kBadInput},
        {"private data delete without name",
         [] { return Zym2DeletePartnPriveData(kSession, nullptr, 0); }, kBadInput},
        {"digest without version",
         [] { return Zym2GetPartnHandlesHashNew(kSession, 3, buf, nullptr, 0); }, kBadInput},
        {"single digest without buffer",
         [] { return Zym2GetPartnSingleKeyHandleHash(kSession, 5, 3, nullptr); }, kBadInput},
        {"unlinked objects without record", [] { return Zym2GetUnlinkedObjects(nullptr); },
         0x40000206},
        {"unlinked objects with a 31-byte buffer",
         [] {
             // The buffer is one byte below the minimum and everything else is valid. The two rows
             // after this use 32 bytes, so that their refusals come from the missing result and
             // from the name.
             UnlinkedObjectsArgs a{kSession, "P", 1,        buf,      31,
                                   &u32s[0], 0,   &u32s[1], &u32s[2], &u32s[3]};
             return Zym2GetUnlinkedObjects(&a);
         },
         kBadInput},
        {"unlinked objects without the fourth result",
         [] {
             UnlinkedObjectsArgs a{kSession, "P", 1,        buf,      32,
                                   &u32s[0], 0,   &u32s[1], &u32s[2], nullptr};
             return Zym2GetUnlinkedObjects(&a);
         },
         kBadInput},
        {"unlinked objects of a bad name",
         [] {
             // The name "P" has one character but its length is given as 3. The length is within
             // the maximum of 15, so the refusal comes from comparing it with the name itself.
             UnlinkedObjectsArgs a{kSession, "P", 3,        buf,      32,
                                   &u32s[0], 0,   &u32s[1], &u32s[2], &u32s[3]};
             return Zym2GetUnlinkedObjects(&a);
         },
         kBadInput, "Invalid partition len [3] and Max len [15]"},
        // audit log
        {"audit information without record", [] { return Zym2GetAuditLogInfo(nullptr); },
         kBadInput},
        {"69 audit logs",
         [] {
             AuditLogArgs a{};
             // One above the largest page; AuditLogPagesUpTo68 shows that 68 is accepted. The
             // buffer is set so that the count is the only reason to refuse.
             a.num_logs = 69;
             a.logs = buf;
             return Zym2GetAuditLogs(&a);
         },
         kBadInput, "Zym2GetAuditLogs:Numlogs value is not in range 69"},
        {"audit logs without buffer",
         [] {
             AuditLogArgs a{};
             // A count of 1 is in range, so the missing buffer is what causes the refusal. Both
             // conditions print the same message, which is why the expected text names the count.
             a.num_logs = 1;
             return Zym2GetAuditLogs(&a);
         },
         kBadInput, "Numlogs value is not in range 1"},
        {"audit logs starting below the sequence",
         [] {
             AuditLogArgs a{};
             a.num_logs = 1;
             a.logs = buf;
             // With the flag set, start_seq is held against seq, and 9 lies below 10. The count
             // and buffer are valid, so the call gets as far as this comparison.
             a.seq_flag = 1;
             a.seq = 10;
             a.start_seq = 9;
             return Zym2GetAuditLogs(&a);
         },
         kBadInput, "startSeqNum should be more than sequence number 9 10 1 1"},
        {"non-blocking audit logs without reply area",
         [] {
             AuditLogArgs a{};
             a.req_type = 1;
             a.header.reply_ptr = nullptr;
             return Zym2GetAuditLogs(&a);
         },
         kBadInput},
        {"audit checkpoint without outputs",
         [] { return Zym2GetAuditSign(kSession, 0, 0, nullptr, nullptr, nullptr); }, kBadInput},
        {"audit acknowledgement without inputs",
         [] { return Zym2AckAuditSign(kSession, nullptr, nullptr); }, kBadInput},
        {"finalise logs of 0 characters", [] { return Zym2FinalizeLogs(kSession, "P", 0); },
         kBadInput, "Invalid partition len [0] and Max len [15]"},
        // maintenance, dumps and logs
        {"FIPS self test without record", [] { return Zym2InvokeFips2(nullptr); }, kBadInput},
        {"certificate rotation of type 16",
         [] { return Zym2RotateCert(kSession, 16, buf, 1, buf, 1, buf, 1, 0); }, kBadParams},
        {"certificate rotation without its third block",
         [] { return Zym2RotateCert(kSession, 4, buf, 1, buf, 1, nullptr, 1, 0); }, kBadParams},
        {"certificate rotation with an empty block",
         [] { return Zym2RotateCert(kSession, 4, buf, 1, buf, 0, buf, 1, 0); }, kBadParams},
        {"certificate rotation of 8193 bytes",
         [] {
             // The first block is 8133 bytes and the other two are declared as 10 each. All three
             // are present and not empty, so the call passes the kBadParams checks and reaches the
             // limit on the total, which has its own code.
             return Zym2RotateCert(kSession, 32, big.data(), static_cast<uint32_t>(big.size()), buf,
                                   10, buf, 10, 0);
         },
         0x40000232, "Input length 8193 is greater than maximum data length 8192"},
        {"debug dump piece without length", [] { return Zym2DumpItFetch(kSession, buf, nullptr); },
         kBadParams},
        {"debug dump into a folder that does not exist",
         [] { return Zym2DumpIt(kSession, "/nonexistent/dump"); }, 0x40000229},
        {"core file: flags 0, index 0",
         [] { return Zym2GetCoreDump(kSession, "/tmp/never", 1, 0, 0); }, kBadParams},
        {"core file without path", [] { return Zym2GetCoreDump(kSession, nullptr, 1, 0, 1); },
         kBadParams},
        {"core file removal with flags 0", [] { return Zym2DeleteCoreDump(kSession, 1, 0); },
         kBadParams},
        {"error logs of 4096 bytes",
         [] {
             // The buffer is present, so the size alone is refused; the next row gives the proper
             // size and leaves out the buffer.
             ErrorLogArgs a{kSession, 4096, buf};
             return Zym2GetHSMErrorLogs(&a);
         },
         kBadParams, "\nInvalid Input Data"},
        {"error logs without buffer",
         [] {
             ErrorLogArgs a{kSession, ZYM2_ERROR_LOG_SIZE, nullptr};
             return Zym2GetHSMErrorLogs(&a);
         },
         kBadParams},
        {"health record without buffer", [] { return Zym2HealthDump(0, nullptr); }, kBadInput},
        {"health record: the hook refuses its call type", [] { return Zym2HealthDump(0, buf); }, 7},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        std::string out;
        // The second argument of quiet collects what the call prints, so that the text can be
        // searched below and shown when the check fails.
        EXPECT_EQ(quiet(r.call, &out), r.expected);
        if (r.text) EXPECT_NE(out.find(r.text), std::string::npos) << out;
        // The point of the table: a refusal that came only after a request had gone out would
        // still return the right code, and this line is what would catch it.
        EXPECT_TRUE(sent().empty());
    }
}

// Each row: key/value strings, and where the record (at body offset 20)
// must differ from the defaults.
TEST_F(AdminRequests, KeyValueStringsFillTheRecord) {
    // Named here because the rows store only the pointers from c_str(); a temporary string would
    // be gone before the loop makes the calls.
    const std::string label49(49, 'L'), group40(40, 'g');
    struct Row {
        const char *name;
        std::vector<const char *> kv;
        std::function<void(Layout &)> edit;
    };
    // Turns an offset in the record into one in the request body. The label at record offset 96,
    // for example, starts at byte 116 of the body.
    auto at = [](size_t record_offset) { return 20 + record_offset; };
    // An edit that does nothing expects the plain defaults, which is how the repeated keys show
    // that the last value wins. Stored values can be narrower than the text: 1048577 is 0x100001,
    // whose low 20 bits are 1, and 257 is 0x101, whose low byte is 1. Settings also share bytes:
    // PFS 13 sits two bits up in record byte 31, so setting one key must leave its neighbours
    // alone.
    const Row rows[] = {
        {"FIPS state 3", {"fips_state", "3"}, [&](Layout &l) { l.be32(at(0), 3); }},
        {"FIPS state 0", {"fips_state", "0"}, [&](Layout &l) { l.be32(at(0), 0); }},
        {"label of 49 characters",
         {"label", label49.c_str()},
         [&](Layout &l) { l.put(at(96), Bytes(50, 0)).text(at(96), label49); }},
        {"group id cut to 31 characters",
         {"group_id", group40.c_str()},
         [&](Layout &l) { l.put(at(64), Bytes(32, 0)).text(at(64), group40.substr(0, 31)); }},
        {"PFS 13, then \"x\" stores 0",
         {"pfs_with_strong_crypto", "13", "label", "a", "pfs_with_strong_crypto", "x"},
         [&](Layout &l) { l.put(at(96), Bytes(50, 0)).text(at(96), "a"); }},
        {"PFS 13 and 3x support",
         {"pfs_with_strong_crypto", "13", "enable_3x_support", "1", "ecc_caching_mode", "3"},
         [&](Layout &l) { l.u8(at(31), 13 << 2).u8(at(30), 0xE0); }},
        {"ECC caching mode \"-1\" stores 0",
         {"ecc_caching_mode", "2", "ecc_caching_mode", "-1"},
         [](Layout &) {}},
        {"backup, block delete and eIDAS bits",
         {"backup_by_mco", "1", "block_delete_user", "3", "eidas_policy", "4294967295"},
         [&](Layout &l) { l.u8(at(31), 0x43); }},
        {"block delete cleared again",
         {"block_delete_user", "1", "block_delete_user", "2"},
         [](Layout &) {}},
        {"node id keeps 20 bits", {"node_id", "1048577"}, [&](Layout &l) { l.be32(at(156), 1); }},
        {"certificate authentication keeps its low byte",
         {"cert_auth", "257"},
         [&](Layout &l) { l.u8(at(152), 1); }},
        {"numbers stop at the first non-digit",
         {"login_fail_count", "12abc", "min_password_length", "x"},
         [&](Layout &l) { l.be32(at(32), 12).be32(at(56), 0); }},
        {"numbers without range check",
         {"max_password_length", "4000000000", "kek_method", "7", "awpay", "1", "cloning", "0",
          "secret_key_wrap", "0", "secret_key_unwrap", "5"},
         [&](Layout &l) {
             // 4000000000 exceeds a signed 32-bit number but fits an unsigned one, so reading
             // these values through a signed int would spoil this field.
             l.be32(at(52), 4000000000u).be32(at(148), 7).be32(at(160), 1).be32(at(60), 0);
             l.be32(at(36), 0).be32(at(40), 5);
         }},
        {"M value is accepted and ignored", {"m_value", "3"}, [](Layout &) {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        EXPECT_EQ(Zym2InitHSMNew(kSession, r.kv.data(), static_cast<uint32_t>(r.kv.size())), 0u);
        ASSERT_EQ(sent().size(), 1u);
        // Built again for every row, because the edit changes the expected body and must not carry
        // over into the next row.
        Bytes body = default_init_body();
        Layout expected(body.size());
        expected.put(0, body);
        r.edit(expected);
        // The whole body is compared, so a key that also disturbed a field it does not name would
        // fail here too.
        EXPECT_EQ(sent()[0].inputs.at(0), Bytes(expected));
    }
}

// Unlike the key/value call, this path does not begin with default_init_body(). The expected body
// is written out in full: node_id 5 lands at 20 + 156 = 176, and the group password appears at 188
// although the file does not name one.
TEST_F(AdminRequests, ABoardFileInitialisesWithItsRecord) {
    std::string path = dir_.file("board.cfg");
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("# board\nfips_state=3\nlabel=board-7\nnode_id=5\n", f);
    // Closing flushes the text to disk; without it the reader could find an empty file.
    std::fclose(f);
    EXPECT_EQ(Zym2InitHSM(kSession, path.c_str()), 0u);
    ASSERT_EQ(sent().size(), 1u);
    // Only what the file names: the reader starts from a zeroed record.
    EXPECT_EQ(sent()[0].inputs.at(0), Bytes(Layout(220)
                                                .be32(12, kMasked)
                                                .be32(20, 3)
                                                .text(20 + 96, "board-7")
                                                .be32(20 + 156, 5)
                                                .text(188, kGroupPassword)));
}

TEST_F(AdminRequests, ConfigurationValuesAtTheirBoundaries) {
    struct Row {
        uint32_t type, value;
        bool sent;
        const char *text;
    };
    // Both sides of each limit are tested, which fixes the accepted ranges: 1 to 20 for type 3, 8
    // to 32 for type 6, 100 to 260 for type 7, up to 2 for type 8 and 94 to 240 for type 9. A
    // changed limit needs both of its rows changed.
    const Row rows[] = {
        {1, 1, true, nullptr},
        {1, 0, false, "ERROR: Only enabling the block delete user is supported"},
        {3, 1, true, nullptr},
        {3, 20, true, nullptr},
        {3, 0, false, "ERROR: Invalid value to set maximum login failure count."},
        {3, 21, false, "maximum login failure count"},
        {6, 7, false, "ERROR: Invalid value to set minimum password length."},
        {6, 8, true, nullptr},
        {6, 32, true, nullptr},
        {6, 33, false, "minimum password length"},
        {7, 99, false, "ERROR: Invalid value for ECC pregen cache size."},
        {7, 100, true, nullptr},
        {7, 260, true, nullptr},
        {7, 261, false, "ECC pregen cache size"},
        {8, 0, true, nullptr},
        {8, 2, true, nullptr},
        {8, 3, false, "ERROR: Invalid value to set cache replenish mode."},
        {9, 93, false, "ERROR: Invalid value passed for SE completion wait timeout"},
        {9, 94, true, nullptr},
        {9, 240, true, nullptr},
        {9, 241, false, "SE completion wait timeout"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " value " << r.value);
        sent().clear();
        // Built anew for each row because a successful call overwrites the handle in this record.
        // A second call with the same record would start from the masked value.
        HsmConfigArgs a{cases::kSession, r.type, r.value};
        std::string out;
        EXPECT_EQ(quiet([&] { return Zym2SetHSMConfig(&a); }, &out), r.sent ? 0u : kBadInput);
        EXPECT_EQ(sent().size(), r.sent ? 1u : 0u);
        if (r.text) EXPECT_NE(out.find(r.text), std::string::npos) << out;
        if (r.sent) EXPECT_EQ(a.handle, kMasked) << "masked in place";
    }
}

TEST_F(AdminRequests, StatisticsBufferHoldsEachGroupAndFourBytes) {
    static uint8_t buf[12000];
    struct Row {
        const char *name;
        uint32_t version;
        std::vector<uint8_t> groups;
        uint32_t need;
    };
    // The needed size is the sum of the group sizes plus 4 per group. The second row gives 280 +
    // 104 + 24 + 152 + 2972 = 3532, and 5 × 4 = 20 more makes 3552. Its five ids are the most that
    // one request takes. In the last two rows the groups add nothing, which leaves 2 × 4 = 8 and 1
    // × 4 = 4.
    const Row rows[] = {
        {"groups 0 and 4", 0x0602, {0, 4}, 280 + 4 + 7416 + 4},
        {"every group", 0x0602, {0, 1, 2, 3, 5}, 280 + 104 + 24 + 152 + 2972 + 20},
        {"no group", 0x0602, {}, 0},
        {"an old version counts 0 per group", 0x0502, {0, 4}, 8},
        {"major version 1", 0x0701, {1}, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Tries the exact size, which must be sent, and then one byte less, which must be refused.
        // The conditional keeps a need of 0 from wrapping round to the largest 32-bit number.
        for (uint32_t size : {r.need, r.need ? r.need - 1 : 0}) {
            sent().clear();
            uint32_t len = size;
            StatsArgs a{buf, &len, kSession, r.version, static_cast<uint8_t>(r.groups.size()), {}};
            // An empty vector may hand out a null pointer, which memcpy must not receive even for
            // 0 bytes. Nothing here limits the copy, so a new row must not list more ids than
            // a.groups can hold.
            if (!r.groups.empty()) std::memcpy(a.groups, r.groups.data(), r.groups.size());
            bool enough = size >= r.need;
            EXPECT_EQ(quiet([&] { return Zym2GetHSMStats(&a); }), enough ? 0u : kBadInput);
            EXPECT_EQ(sent().size(), enough ? 1u : 0u);
            // A need of 0 has no smaller size to refuse, so the second pass is skipped.
            if (!r.need) break;
        }
    }
}

TEST_F(AdminRequests, DigestLengthFollowsTheHashType) {
    static uint8_t digest[64];
    // Indexed by hash type, with one entry for each of the 15 types in the loop. Types 0 and 12 to
    // 14 have no digest, and the longest length, 64, is also the size of the digest buffer.
    const uint32_t lengths[] = {0, 16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28, 0, 0, 0};
    for (uint8_t type = 0; type < 15; ++type) {
        SCOPED_TRACE(testing::Message() << "hash type " << int(type));
        sent().clear();
        uint64_t version = 0;
        EXPECT_EQ(Zym2GetPartnHandlesHashNew(kSession, type, digest, &version, 0), 0u);
        // The request for a single handle must reserve the same reply as the one for all handles,
        // so one set of expectations serves both.
        EXPECT_EQ(Zym2GetPartnSingleHandleHashNew(kSession, 7, type, digest, &version, 2), 0u);
        ASSERT_EQ(sent().size(), 2u);
        for (const Captured &c : sent()) {
            std::vector<uint32_t> outs{16};
            // A type without a digest must leave the second output out altogether and not add one
            // of length 0. Type 3 gives outputs of 16 and 32 with rlen 48; type 0 gives a single
            // 16 with rlen 16.
            if (lengths[type]) outs.push_back(lengths[type]);
            EXPECT_EQ(c.outputs, outs);
            EXPECT_EQ(c.rlen, 16 + lengths[type]);
            EXPECT_EQ(c.param2, 16 + lengths[type]);
        }
    }
}

// A full chunk of 8140 bytes and the 52 bytes before it make 8192. Enlarging either part would
// take the request past that size.
TEST_F(AdminRequests, PrivateDataTravelsInChunksOf8140) {
    static const Bytes data = pattern(20000, 3);
    struct Piece {
        // The position is 1 for the first chunk, 2 for the last, 0 for one in between, and 3 when
        // a single chunk is both first and last.
        uint32_t len, offset, position;
    };
    struct Row {
        uint32_t total;
        std::vector<Piece> pieces;
    };
    // The offsets count on from the caller's 10. For 20000 bytes the chunks start at 10, 8150 and
    // 16290, and the last carries 20000 - 2 × 8140 = 3720 bytes. The totals 8140 and 8141 sit on
    // either side of the split.
    const Row rows[] = {
        {1, {{1, 10, 3}}},
        {8140, {{8140, 10, 3}}},
        {8141, {{8140, 10, 1}, {1, 8150, 2}}},
        {20000, {{8140, 10, 1}, {8140, 8150, 0}, {3720, 16290, 2}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.total);
        sent().clear();
        EXPECT_EQ(Zym2UpdatePartnPriveData(kSession, "P1", 2, data.data(), r.total, 10), 0u);
        ASSERT_EQ(sent().size(), r.pieces.size());
        // Position in the source data, kept apart from the offset in the request: the caller's
        // starting offset of 10 moves the destination only, and the first chunk still begins at
        // data[0].
        uint32_t from = 0;
        for (size_t i = 0; i < r.pieces.size(); ++i) {
            const Piece &p = r.pieces[i];
            EXPECT_EQ(sent()[i].inputs.at(0), Bytes(Layout(52)
                                                        .be32(20, p.len)
                                                        .be32(24, r.total)
                                                        .be32(28, p.offset)
                                                        .be32(32, p.position)
                                                        .text(36, "P1")));
            EXPECT_EQ(sent()[i].inputs.at(1),
                      Bytes(data.begin() + from, data.begin() + from + p.len));
            EXPECT_EQ(sent()[i].dlen, 52 + p.len);
            from += p.len;
        }
    }

    // The first refused chunk ends the write with its code.
    sent().clear();
    // The first chunk is accepted and the second refused. 20000 bytes need three chunks, so
    // exactly two requests prove that the write stopped at the refusal.
    answer(reply_word(0));
    answer(reply_word(0x99));
    EXPECT_EQ(Zym2UpdatePartnPriveData(kSession, "P1", 2, data.data(), 20000, 0), 0x99u);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(AdminRequests, AuditLogPagesUpTo68) {
    // Room for the largest page: 68 logs of 128 bytes, 8704 in all. The second output length must
    // follow the number of logs asked for, so a page of one reserves only 128.
    static uint8_t logs[68 * 128];
    for (uint32_t n : {1u, 68u}) {
        sent().clear();
        AuditLogArgs a{};
        a.handle = kSession;
        a.num_logs = n;
        a.start_seq = 40;
        a.logs = logs;
        // The reply carries the number of logs at offset 12 of this layout, and the last check of
        // the loop expects it in a.count.
        answer(reply_word(0, Layout(20).be32(12, n)));
        EXPECT_EQ(Zym2GetAuditLogs(&a), 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].outputs, (std::vector<uint32_t>{24, n * 128}));
        EXPECT_EQ(sent()[0].inputs.at(0),
                  Bytes(Layout(48).be32(12, kMasked).be64(32, 40).be32(40, n)));
        EXPECT_EQ(a.count, n);
    }
}

// These checks depend on the state of the HSM, so its information is read first with opcode 148,
// and the create request, 158, follows only when every check has passed. A refused row therefore
// expects 148 alone, which shows that nothing was created.
TEST_F(AdminRequests, CreateChecksInOrder) {
    struct Row {
        const char *name;
        int8_t fips;  // -1: not given
        uint8_t pmcc, cap;
        bool approved;
        uint32_t second_len;
        StatusCode expected;
        std::vector<uint16_t> opcodes;
        const char *text;
    };
    const Row rows[] = {
        {"FIPS mode on an HSM not approved",
         2,
         0,
         0,
         false,
         0,
         kBadInput,
         {148},
         "Partition Fips mode is allowed to set only if HSM is in Approved mode."},
        {"pmcc 2", 0, 2, 0, true, 0, kBadInput, {148}, "pmcc value is invalid"},
        {"pmcc without FIPS mode",
         -1,
         1,
         0,
         true,
         0,
         kBadInput,
         {148},
         "pmcc flag is not allowed to set if partition FIPS Mode is not set"},
        {"pmcc with FIPS mode 2",
         2,
         1,
         0,
         true,
         0,
         kBadInput,
         {148},
         "Pmcc flag is allowed only if HSM is in Approved mode and partition is in Non-Approved "
         "mode."},
        {"capability 2", -1, 0, 2, true, 0, kBadInput, {148}, "Invalid smAppCap [2]"},
        {"second text of 16 characters", -1, 0, 0, false, 16, 0x44400084, {148}, nullptr},
        {"FIPS mode 3 on an approved HSM", 3, 0, 1, true, 15, 0, {148, 158}, nullptr},
        {"no FIPS mode", -1, 0, 0, false, 0, 0, {148, 158}, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log() = HookLog{};
        // Only the information read gets a prepared reply. In the rows that succeed, the create
        // request that follows is answered by the hook's default.
        answer(r.approved ? approved_hsm() : reply_word(0));
        CreatePartitionArgs a{};
        a.handle = kSession;
        a.name = "P9";
        a.name_len = 2;
        a.fips_mode = r.fips;
        // The mode -1 exists only in this table. It is turned into a cleared flag here, so the
        // call must go by the flag and not by the mode's value.
        a.fips_mode_given = r.fips != -1;
        a.pmcc = r.pmcc;
        a.sm_app_cap = r.cap;
        // The text has 16 characters in every row and only second_len varies. A length of 15 is
        // accepted, 16 is refused, and 0 passes as no second text.
        a.second = "0123456789ABCDEF";
        a.second_len = r.second_len;
        std::string out;
        EXPECT_EQ(quiet([&] { return ZymCreatePartition(&a); }, &out), r.expected);
        std::vector<uint16_t> opcodes;
        for (const Captured &c : sent()) opcodes.push_back(c.opcode);
        EXPECT_EQ(opcodes, r.opcodes);
        if (r.text) EXPECT_NE(out.find(r.text), std::string::npos) << out;
    }
    // The FIPS mode travels in bits 7-5 with 4 added.
    answer(approved_hsm());
    CreatePartitionArgs a{};
    a.handle = kSession;
    a.name = "P9";
    a.name_len = 2;
    a.fips_mode = 3;
    a.fips_mode_given = 1;
    // Empties the captured requests only; the answer queued above is kept for the information read
    // of the next call.
    sent().clear();
    EXPECT_EQ(ZymCreatePartition(&a), 0u);
    // back() is the create request, since the information read came before it. Mode 3 plus 4 is 7,
    // and 7 shifted left by 5 bits is 0xE0.
    EXPECT_EQ(sent().back().inputs.at(0).at(69), 0xE0);

    // The information read's failure is the result.
    sent().clear();
    answer(reply_word(0x85));
    std::string out;
    // Zym2CreatePartition makes the same information read as ZymCreatePartition. Its code 0x85
    // must come back unchanged, with no create request after it.
    EXPECT_EQ(quiet([] { return Zym2CreatePartition(kSession, "P9", 2, 1, 0, 0, 0); }, &out),
              0x85u);
    EXPECT_NE(out.find("Failed to get HSMInfo"), std::string::npos);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(AdminRequests, DefaultGroupPasswordComesFromTheDeploymentsFile) {
    // The zeroed record names no password, so the one in an accepted request can only have come
    // from the file.
    HsmInitConfig cfg{};
    struct Row {
        const char *name;
        std::string content;
        mode_t mode;
        bool accepted;
    };
    // The content must be exactly 10 characters, and a single newline at the end is tolerated; a
    // newline elsewhere or a carriage return is refused. The last two rows hold a valid password
    // and are refused for their mode alone.
    const Row rows[] = {
        {"10 characters", "Q1w2E3r4T5", 0600, true},
        {"10 characters and a newline", "Q1w2E3r4T5\n", 0400, true},
        {"9 characters", "Q1w2E3r4T", 0600, false},
        {"11 characters", "Q1w2E3r4T5y", 0600, false},
        {"a newline inside", "Q1w2\nE3r4T", 0600, false},
        {"10 characters and a carriage return", "Q1w2E3r4T5\r\n", 0600, false},
        {"readable by the group", "Q1w2E3r4T5", 0640, false},
        {"writable by others", "Q1w2E3r4T5", 0602, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        password_file(r.content, r.mode);
        std::string out;
        EXPECT_EQ(quiet([&] { return Zym2InitHSMCommon(kSession, &cfg); }, &out),
                  r.accepted ? 0u : kBadInput);
        // Searches for the first nine characters because the shortest content has only nine, so
        // the same search fits every row, including a refused password printed in part.
        EXPECT_EQ(out.find(r.content.substr(0, 9)), std::string::npos) << "never printed";
        ASSERT_EQ(sent().size(), r.accepted ? 1u : 0u);
        // The password begins at body offset 188 and takes 10 bytes. Comparing with the first 10
        // characters of the content also shows that the trailing newline is not sent.
        if (r.accepted)
            EXPECT_EQ(Bytes(sent()[0].inputs[0].begin() + 188, sent()[0].inputs[0].begin() + 198),
                      Bytes(r.content.begin(), r.content.begin() + 10));
    }

    struct Place {
        const char *name;
        std::function<void()> set;
    };
    const Place places[] = {
        {"setting not given", [] { unsetenv(ZYM2_GROUP_PASSWORD_FILE_ENV); }},
        {"setting empty", [] { setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, "", 1); }},
        {"no such file",
         [this] { setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, dir_.file("none").c_str(), 1); }},
        {"a folder", [this] { setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, dir_.path().c_str(), 1); }},
    };
    // A valid list in itself, so that in the loop below only the password can be the reason for
    // the refusal.
    const char *kv[] = {"label", "x"};
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        sent().clear();
        p.set();
        // Both ways of initialising are tried, with a record and with key/value strings, because
        // each needs the default password and neither may send a request without it.
        EXPECT_EQ(quiet([&] { return Zym2InitHSMCommon(kSession, &cfg); }), kBadInput);
        EXPECT_EQ(quiet([&] { return Zym2InitHSMNew(kSession, kv, 2); }), kBadInput);
        EXPECT_TRUE(sent().empty());
    }
}

// A pipe in the password file's place is refused at once: opening it must
// not wait for a writer that never comes.
TEST_F(AdminRequests, APipeNamedAsThePasswordFileIsRefusedWithoutWaiting) {
    std::string fifo = dir_.file("password-pipe");
    // Mode 0600 is one that an ordinary password file may have, so the permissions give no reason
    // to refuse the pipe and its type has to.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, fifo.c_str(), 1);
    // The child inherits a copy of whatever is still buffered for stdout; emptying the buffer
    // first keeps that text from being printed twice.
    fflush(stdout);
    // The call runs in a child process because an open that blocks would otherwise hang the whole
    // test run. The parent can give up on the child and end it.
    pid_t child = fork();
    // Must stop the test when fork fails: with a child of -1, the kill further down would signal
    // every process this user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
        HsmInitConfig cfg{};
        StatusCode rc = Zym2InitHSMCommon(kSession, &cfg);
        // The parent cannot see the requests captured in the child, so both conditions are packed
        // into the exit code. _exit skips the clean-up of the test program, which belongs to the
        // parent.
        _exit(rc == kBadInput && sent().empty() ? 0 : 1);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        // With WNOHANG, waitpid returns 0 while the child is still running and its process id once
        // it has ended. 300 rounds of 10 ms give the limit of about 3 seconds.
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        // Waits without a time limit, which is fine after SIGKILL, and collects the child so that
        // it does not remain as a zombie.
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "still waiting on the pipe after 3 s";
    // ended is tested first because a child that had to be killed also fills in status; only one
    // that ended by itself can report a result.
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
