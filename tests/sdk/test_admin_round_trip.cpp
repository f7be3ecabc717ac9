// The administration calls of the direct build against a simulated node:
// each SDK call goes through the request hook as a plain request to the
// node and back into the call's outputs. Digests and signatures are checked
// on the host with OpenSSL.
#include <openssl/x509.h>

#include "admin_round_trip.h"

namespace admintrip {

namespace {

// These are status codes, not limits: kMaxPartitions is the answer to a create call once 33
// partitions exist, and kPartitionExists the answer to a name already taken.
constexpr uint32_t kHsmBadState = 0x82, kPartitionExists = 0xC4, kMaxPartitions = 0xC3;
constexpr uint32_t kAlreadyInitialised = 0x89, kBufferTooSmall = 0x4000020E;

class AdminTrip : public AdminRoundTrip {};

// Walks one node from normal use into the zeroised state and checks what the zeroisation took
// along: the FIPS state, the login, the users and the stored objects. The second zeroisation at
// the end shows that the call needs neither a login nor an initialised node.
TEST_F(AdminTrip, ZeroiseLeavesTheNodeZeroisedUntilInitialised) {
    // The field arrives big-endian. It is converted first and then read as signed, because the
    // zeroised state checked below is -1.
    EXPECT_EQ(static_cast<int32_t>(be(hsm_info().fips_state)), 2);
    ASSERT_EQ(login(session_, ZYM2_USER_CU, "cu1", "cu1-password"), 0u);

    ASSERT_EQ(Zym2ZeroizeHSM(session_), 0u);
    EXPECT_EQ(static_cast<int32_t>(be(hsm_info().fips_state)), -1);
    // The partition's state is a single byte, so it needs no byte swap, and the node's -1 shows up
    // here as 255.
    EXPECT_EQ(partition_info(kPartition).fips_state, 255);
    uint32_t state = 0;
    ASSERT_EQ(Zym2GetLoginStatus(session_, &state), 0u);
    EXPECT_EQ(state, 2u) << "the login went with the zeroisation";
    EXPECT_EQ(login(session_, ZYM2_USER_CU, "cu1", "cu1-password"), hsmsim::kHsmLoginFailure)
        << "the users went with it";
    EXPECT_TRUE(sim_.node(0).objects().size() <= 1) << "only the user KEK is left";
    EXPECT_EQ(Zym2VendorZeroizeHSM(session_, 1), 0u) << "a zeroised node may be zeroised again";
}

// Follows one key/value list into the node's information, its label and the partition's
// information, then logs in under the FIPS state the list asked for. The node must be zeroised
// first, since the same list is refused before that.
TEST_F(AdminTrip, InitialiseFromAKeyValueListThenTheDefaultOfficerLogsIn) {
    // The count passed with this list is the number of strings, not of pairs: six names with six
    // values make 12. Numbers travel as decimal text, so "77" must come back as the integer 77.
    const char *kv[] = {"label", "lab-7", "node_id", "77", "fips_state", "3", "group_id", "grp9",
                        "login_fail_count", "5", "min_password_length", "9"};
    EXPECT_EQ(Zym2InitHSMNew(session_, kv, 12), kAlreadyInitialised) << "only when zeroised";

    ASSERT_EQ(Zym2ZeroizeHSM(session_), 0u);
    ASSERT_EQ(Zym2InitHSMNew(session_, kv, 12), 0u);
    HsmInfo info = hsm_info();
    EXPECT_STREQ(info.label, "lab-7");
    EXPECT_EQ(be32(&info.fips_state), 3u);
    char label[50] = {};
    ASSERT_EQ(Zym2GetHSMLabel(session_, label), 0u);
    EXPECT_STREQ(label, "lab-7");
    // Most keys of the list show up in the partition's information rather than the node's. The
    // one-byte fields are compared directly, the 32-bit ones through be32 because they stay
    // big-endian in the structure.
    PartitionInfo p = partition_info(kPartition);
    EXPECT_EQ(be32(&p.node_id), 77u);
    EXPECT_STREQ(p.group_id, "grp9");
    EXPECT_EQ(p.max_login_failures, 5);
    EXPECT_EQ(be32(&p.min_password_length), 9u);
    EXPECT_EQ(p.fips_state, 3);

    // FIPS state 3 asks every login for its second factor.
    EXPECT_EQ(login(session_, ZYM2_USER_CO, hsmsim::kDefaultCryptoOfficer, kGroupPassword),
              hsmsim::kHsmLoginFailure);
    uint8_t factor[256];
    std::memset(factor, 0x5A, sizeof factor);
    // A second factor does not make up for a wrong password. Together with the refusal above,
    // where the password was right and the factor absent, this shows that both are needed.
    EXPECT_EQ(login(session_, ZYM2_USER_CO, hsmsim::kDefaultCryptoOfficer, "wrong-pw-1", factor),
              hsmsim::kHsmLoginFailure);
    ASSERT_EQ(login(session_, ZYM2_USER_CO, hsmsim::kDefaultCryptoOfficer, kGroupPassword, factor),
              0u);
    // The first call ends the initialisation, so the second finds none open and gets the bad-state
    // answer.
    ASSERT_EQ(Zym2InitHSMDone2(session_, 0), 0u);
    EXPECT_EQ(Zym2InitHSMDone2(session_, 0), kHsmBadState) << "once per initialisation";
}

// Tries the end of initialisation in three states of the node: in normal use it gives 0x82,
// zeroised but not initialised 0x87, and after an initialisation it succeeds.
TEST_F(AdminTrip, InitialisationAndItsEndNeedTheirOrder) {
    EXPECT_EQ(Zym2InitHSMDone2(session_, 0), kHsmBadState) << "nothing to end";
    ASSERT_EQ(Zym2ZeroizeHSM2(session_, 0x100), 0u);
    EXPECT_EQ(Zym2InitHSMDone2(session_, 0), 0x87u) << "zeroised, not initialised";
    EXPECT_EQ(Zym2InitHSMNew(session_, nullptr, 0), 0x4000021Cu) << "NULL list";
    // A count of 0 is accepted as long as the list pointer is not null. The array has one element
    // because C++ has no arrays of length zero; with count 0 the node takes its default label and
    // FIPS state 2.
    const char *none[] = {""};
    ASSERT_EQ(Zym2InitHSMNew(session_, none, 0), 0u) << "the defaults";
    EXPECT_STREQ(hsm_info().label, "kestrix");
    EXPECT_EQ(be(hsm_info().fips_state), 2u);
    // The end with the clean-up flag makes the application register again.
    EXPECT_EQ(Zym2InitHSMDone(session_), 0u);
    // process_id is the id of the process that started the SDK, and -1 means stopped.
    // Zym2InitHSMDone2 with 0 leaves out this clean-up, which is why the test above could call it
    // twice in a row.
    EXPECT_EQ(process_id, -1);
}

TEST_F(AdminTrip, ConfigurationValuesAreKeptAndReadBack) {
    // The second field selects the setting and the third is its value: selector 3 changes
    // max_login_failures to 4, and selector 6 below changes min_password_length to 12.
    HsmConfigArgs cfg{session_, 3, 4};
    ASSERT_EQ(Zym2SetHSMConfig(&cfg), 0u);
    EXPECT_EQ(partition_info(kPartition).max_login_failures, 4);
    cfg = {session_, 6, 12};
    ASSERT_EQ(Zym2SetHSMConfig(&cfg), 0u);
    EXPECT_EQ(be(partition_info(kPartition).min_password_length), 12u);

    ASSERT_EQ(Zym2SetNodeId(session_, 0x123456), 0u);
    // 0x123456 & 0xFFFFF is 0x23456, so the leading 1 is dropped without an error.
    EXPECT_EQ(be(partition_info(kPartition).node_id), 0x23456u) << "the low 20 bits";
    EXPECT_EQ(Zym2SetSlaveConfig(session_, 7), 0u);

    // The pre-generation cache template: its length, then the template.
    const uint8_t tmpl[] = {0, 0, 1, 0x9F, 0, 0, 0, 4, 0, 0, 0, 200};  // prime256v1: 200
    PreGenCacheSetArgs set{session_, sizeof tmpl, tmpl};
    // The status is kept instead of asserted, so that a refusal is reported in hex below and the
    // policy checks after it still run.
    uint32_t set_rc = Zym2SetConfigPreGenCacheSize(&set);
    if (set_rc == 0) {
        // A null buffer with length 0 asks for the size alone; the call succeeds and puts 12 into
        // len.
        PreGenCacheGetArgs get{session_, 0, nullptr, 0};
        ASSERT_EQ(Zym2GetConfigPreGenCacheSize(&get), 0u);
        EXPECT_EQ(get.len, sizeof tmpl);
        uint8_t small[4] = {};
        // Four bytes cannot hold the 12-byte template, so unlike the null buffer this one is
        // refused.
        get = {session_, sizeof small, small, 0};
        EXPECT_EQ(Zym2GetConfigPreGenCacheSize(&get), kBufferTooSmall);
        uint8_t buf[64] = {};
        get = {session_, sizeof buf, buf, 1};
        ASSERT_EQ(Zym2GetConfigPreGenCacheSize(&get), 0u);
        // The buffer has 64 bytes but the template fills 12, so the comparison stops there.
        EXPECT_EQ(Bytes(buf, buf + sizeof tmpl), Bytes(tmpl, tmpl + sizeof tmpl));
    } else {
        ADD_FAILURE() << "template refused: 0x" << std::hex << set_rc;
    }

    // Policies by type, and the set read back in entries.
    alignas(PolicyData) uint8_t raw[sizeof(PolicyData) + 1] = {};
    auto *pd = reinterpret_cast<PolicyData *>(raw);
    pd->first = 0x201;
    pd->len = 1;
    pd->data[0] = 1;
    PolicyUpdate up{session_, pd};
    ASSERT_EQ(Zym2SetPolicy(&up), 0u);
    uint8_t set_buf[64] = {};
    // The third field is the buffer's capacity on the way in and the used length on the way out.
    // One policy takes 9 bytes: a 4-byte type, a 4-byte length and the single value byte.
    PolicySetQuery q{session_, 0, sizeof set_buf, set_buf};
    ASSERT_EQ(Zym2GetPolicySet(&q), 0u);
    EXPECT_EQ(q.count, 1);
    EXPECT_EQ(q.len, 9);
    EXPECT_EQ(be32(set_buf), 0x201u);
    EXPECT_EQ(be32(set_buf + 4), 1u);
    EXPECT_EQ(set_buf[8], 1);
    // With room for 4 bytes the call fails, yet len is still updated to 9, so a caller can size
    // its buffer from the failed answer.
    PolicySetQuery tiny{session_, 0, 4, set_buf};
    EXPECT_EQ(Zym2GetPolicySet(&tiny), 183u);
    EXPECT_EQ(tiny.len, 9) << "the length needed comes with 183";
}

// The policy set's length travels in 16 bits: an update that would make the
// set longer is refused, and the set read back says what it holds.
TEST_F(AdminTrip, PolicySetNeverOutgrowsItsSixteenBitLength) {
    // An entry takes 8 + 17000 = 17008 bytes. Three make 51024, which fits in 16 bits; a fourth
    // would make 68032, above 65535.
    constexpr uint32_t kValue = 17000;
    std::vector<uint8_t> raw(sizeof(PolicyData) + kValue, 0x5C);
    auto *pd = reinterpret_cast<PolicyData *>(raw.data());
    pd->len = kValue;
    PolicyUpdate up{session_, pd};
    for (uint32_t type = 0x201; type < 0x204; ++type) {
        pd->first = type;
        ASSERT_EQ(Zym2SetPolicy(&up), 0u) << type;
    }
    pd->first = 0x204;
    EXPECT_NE(Zym2SetPolicy(&up), 0u);
    // The node has to count the set as it would be after the update. Adding the new entry without
    // taking off the old one would give 68032 again and refuse a replacement that leaves the set
    // at 51024.
    pd->first = 0x202;  // a replacement of the same size still fits
    EXPECT_EQ(Zym2SetPolicy(&up), 0u);

    // 60000 itself fits the 16-bit capacity field and is larger than the 51024 bytes expected
    // back.
    std::vector<uint8_t> buf(60000);
    PolicySetQuery q{session_, 0, 60000, buf.data()};
    ASSERT_EQ(Zym2GetPolicySet(&q), 0u);
    EXPECT_EQ(q.count, 3);
    EXPECT_EQ(q.len, 3 * (8 + kValue));
}

// Separates a refusal made in the SDK from one made by the node. Selector 6 is the minimum
// password length: 7 is stopped locally with 0x4000021C, while 8 goes through.
TEST_F(AdminTrip, ConfigurationNeedsARangeAndTheCallersSession) {
    HsmConfigArgs cfg{session_, 6, 7};
    EXPECT_EQ(Zym2SetHSMConfig(&cfg), 0x4000021Cu) << "the SDK refuses first";
    cfg = {session_, 6, 8};
    EXPECT_EQ(Zym2SetHSMConfig(&cfg), 0u);
    // The value is valid here, so the call passes the SDK's own check. The changed handle is what
    // the node then refuses.
    cfg = {session_ ^ 0x5, 6, 8};
    EXPECT_EQ(Zym2SetHSMConfig(&cfg), hsmsim::kHsmInvalidSession) << "another session";
}

TEST_F(AdminTrip, InformationAnswersComeFromTheNode) {
    HsmInfo info = hsm_info();
    EXPECT_STREQ(info.model, "hsmsim");
    // The hardware numbers are characters, as the quotes show, whereas the firmware numbers below
    // are plain integers: "2.09" gives 2 and 9.
    EXPECT_EQ(info.hardware_major, '2') << "from the serial number text";
    EXPECT_EQ(info.hardware_minor, '1');
    EXPECT_EQ(info.firmware_major, 2);
    EXPECT_EQ(info.firmware_minor, 9);
    EXPECT_STREQ(info.build_number, "2.09.07.02-sim");
    EXPECT_STREQ(info.bootloader_version, "1.4.2");
    EXPECT_STREQ(info.sm_version, "1.0.0");
    EXPECT_GT(be32(&info.total_public_memory), 0u);

    uint8_t fw[64] = {};
    // fw_len carries the buffer's size into the call.
    uint32_t fw_len = sizeof fw;
    ASSERT_EQ(Zym2FWVersion(session_, fw, &fw_len), 0u);
    EXPECT_STREQ(reinterpret_cast<char *>(fw), "2.09.07.02-sim");

    uint8_t pregen[16] = {};
    EXPECT_EQ(Zym2RSAPregenCacheSize(session_, pregen), 0u);

    std::vector<uint8_t> diag(ZYM2_DIAG_INFO_SIZE);
    ASSERT_EQ(Zym2GetHSMDiagInfo(session_, diag.data()), 0u);
    EXPECT_EQ(be32(diag.data()), 0u) << "node id 0";
    EXPECT_EQ(be32(diag.data() + 4), 41u) << "temperature";
    // The same buffer is used again, so the 0 read below must have been written over the 41 left
    // by the first call.
    ASSERT_EQ(Zym2GetHSMDiagInfoWithoutTempRead(session_, diag.data()), 0u);
    EXPECT_EQ(be32(diag.data() + 4), 0u);

    uint8_t list[1024] = {};
    uint32_t count = 0;
    ASSERT_EQ(Zym2PartitionInfo(0, list, &count, session_), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(reinterpret_cast<char *>(list), kPartition);

    EXPECT_EQ(Zym2InvokeFips(session_), 0u);
    EXPECT_EQ(Zym2RotateMaskingKey(session_), 0u);
    const uint8_t blk[3] = {1, 2, 3};
    // The three blocks are the same bytes with lengths 3, 2 and 1; the check is on the status
    // alone.
    EXPECT_EQ(Zym2RotateCert(session_, 32, blk, 3, blk, 2, blk, 1, 9), 0u);
}

// When the node answers 183 to the full-size information request, the SDK asks once more for a
// shorter reply. The recorded requests show both sizes: rlen 732 first, then 420, with param2
// still at 732.
TEST_F(AdminTrip, AnInformationAnswerOf183GetsExactlyOneShortResend) {
    // Makes the node answer command 148 with status 183 in place of its normal reply. Left at its
    // default count the fault hits a single request, so the resend succeeds.
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 148};
    f.hsm_status = 183;
    sim_.node(0).faults().add(f);
    record_requests();
    HsmInfo info{};
    ASSERT_EQ(Zym2GetHSMInfo2(session_, &info), 0u);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].rlen, 732);
    EXPECT_EQ(seen()[1].opcode, 148);
    EXPECT_EQ(seen()[1].rlen, 420);
    EXPECT_EQ(seen()[1].param2, 732);
    EXPECT_STREQ(info.label, "kestrix");

    // The record is emptied so that the count below covers the second call alone. With the fault
    // set for two answers, the request and its resend both get 183, and that status reaches the
    // caller.
    seen().clear();
    f.times = 2;
    sim_.node(0).faults().add(f);
    EXPECT_EQ(Zym2GetHSMInfo2(session_, &info), 183u) << "the resend's answer is the result";
    EXPECT_EQ(seen().size(), 2u) << "never a third";
}

// Takes partitions through creation, resizing, listing, the limit of 33 and deletion. The steps
// build on each other: the counts further down assume that P2 and the node's own partition are the
// two already there.
TEST_F(AdminTrip, PartitionsRoundTripWithTheirLimits) {
    ASSERT_EQ(Zym2CreatePartition(session_, "P2", 2, 500, 64, 2, 0x11), 0u);
    EXPECT_EQ(Zym2CreatePartition(session_, "P2", 2, 500, 64, 2, 0), kPartitionExists);
    PartitionInfo p = partition_info("P2");
    EXPECT_STREQ(p.name, "P2");
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(be32(&p.max_keys), 500u);
    EXPECT_EQ(be32(&p.total_ssl_contexts), 64u);
    EXPECT_EQ(p.max_accelerators, 2);
    EXPECT_EQ(be32(&p.policy), 0x11u);
    // Combining the three bytes with OR asks that at least one be non-zero, so a check value that
    // happens to contain a zero byte still passes.
    EXPECT_NE(p.masking_key_kcv[0] | p.masking_key_kcv[1] | p.masking_key_kcv[2], 0);

    ASSERT_EQ(Zym2ResizePartition(session_, "P2", 2, 900, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be(partition_info("P2").max_keys), 900u);
    EXPECT_EQ(be(partition_info("P2").total_ssl_contexts), 64u) << "0 keeps the size";

    std::vector<PartitionInfo> all(ZYM2_MAX_PARTITIONS);
    uint32_t in_use = 0, most = 0;
    // Null is passed for the outputs the test does not look at. all has room for the largest
    // answer, since the call is not told its size.
    ASSERT_EQ(Zym2GetAllPartitionInfo(session_, all.data(), nullptr, nullptr, &in_use, &most,
                                      nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(in_use, 2u);
    EXPECT_EQ(most, 33u);
    // P2 was created later than the node's own partition and still comes first, so the position in
    // the list is not the order of creation.
    EXPECT_STREQ(all[0].name, "P2");
    EXPECT_STREQ(all[1].name, kPartition);
    EXPECT_EQ(all[2].status, 0) << "free";

    uint8_t count = 0, bytes[33] = {};
    uint32_t a1[33] = {}, a2[33] = {}, a3[33] = {};
    ASSERT_EQ(Zym2GetPartitionCount(session_, &count, bytes, a1, a2, a3), 0u);
    EXPECT_EQ(count, 2);
    // Index 0 is P2 again: 900 is its resized key limit, and the byte array holds its 2
    // accelerators.
    EXPECT_EQ(a1[0], 900u);
    EXPECT_EQ(bytes[0], 2);

    // Up to 33 partitions in all; the 34th is refused.
    for (int i = 3; i <= 33; ++i) {
        // P3 to P33 are 31 names; with P2 and the node's own partition that makes 33.
        std::string name = "P" + std::to_string(i);
        ASSERT_EQ(Zym2CreatePartition(session_, name.c_str(), static_cast<uint8_t>(name.size()),
                                      10, 10, 1, 0),
                  0u)
            << name;
    }
    EXPECT_EQ(Zym2CreatePartition(session_, "P34", 3, 10, 10, 1, 0), kMaxPartitions);
    ASSERT_EQ(Zym2DeletePartition(session_, "P33", 3), 0u);
    EXPECT_EQ(Zym2GetPartitionInfo(session_, "P33", 3, &p), hsmsim::kHsmInvalidPartition);
    EXPECT_EQ(Zym2CreatePartition(session_, "P34", 3, 10, 10, 1, 0), 0u) << "room again";
    // A partition a registration named into being makes 34: the answers
    // still hold 33.
    sim_.node(0).edit_state([](hsmsim::HsmState &st) { st.partition("NAMED_BY_REG"); });
    // P34 took the place freed by P33, and the partition added straight into the node's state
    // makes 34. The state edit gets past the limit of the create call, so the answers must cap
    // their count to stay inside the 33-element arrays.
    ASSERT_EQ(Zym2GetAllPartitionInfo(session_, all.data(), nullptr, nullptr, &in_use, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(in_use, 33u);
    ASSERT_EQ(Zym2GetPartitionCount(session_, &count, bytes, a1, a2, a3), 0u);
    EXPECT_EQ(count, 33);
    EXPECT_EQ(Zym2DeletePartition(session_, kPartition, 11), 0xCAu) << "the node's own stays";
    EXPECT_EQ(Zym2DeletePartition(session_, "", 0), hsmsim::kHsmInvalidPartition);
}

// The same request is made twice, with the node's own FIPS state changed in between. It succeeds
// at first, and is refused in the SDK once the node's state is 0.
TEST_F(AdminTrip, PartitionFipsModesNeedAnApprovedNode) {
    CreatePartitionArgs a{};
    a.handle = session_;
    a.name = "FP";
    a.name_len = 2;
    a.key_store_size = 10;
    a.fips_mode = 0;
    // The cleared structure already holds fips_mode 0, so this flag is what marks the 0 as a
    // chosen mode.
    a.fips_mode_given = 1;
    a.pmcc = 1;
    ASSERT_EQ(ZymCreatePartition(&a), 0u);
    PartitionInfo p = partition_info("FP");
    EXPECT_EQ(p.fips_state, 0);
    EXPECT_EQ(p.approval_mode, 4);

    sim_.node(0).update([](hsmsim::NodeConfig &c) { c.fips_state = 0; });
    a.name = "FQ";
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZymCreatePartition(&a), 0x4000021Cu) << "the SDK reads the node's mode first";
    testing::internal::GetCapturedStdout();
}

// Writes and reads back four sizes from one byte to 50000, then makes the node claim a chunk
// longer than the caller's buffer.
TEST_F(AdminTrip, PrivateDataRoundTripsInChunks) {
    for (uint32_t size : {1u, 8140u, 8141u, 50000u}) {
        SCOPED_TRACE(size);
        Bytes data(size);
        // The size is added so that each round has its own pattern: the first byte is 0x01 for
        // size 1, 0xCC for 8140, 0xCD for 8141 and 0x50 for 50000. Data left from an earlier round
        // would not match.
        for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + size);
        ASSERT_EQ(Zym2DeletePartnPriveData(session_, kPartition, 11), 0u);
        ASSERT_EQ(Zym2UpdatePartnPriveData(session_, kPartition, 11, data.data(), size, 0), 0u);
        // The buffer is 100 bytes too large on purpose, so len has to be set by the call to equal
        // size.
        Bytes back(size + 100);
        uint32_t len = static_cast<uint32_t>(back.size());
        ASSERT_EQ(Zym2GetPartnPriveData(session_, kPartition, 11, back.data(), &len, 0), 0u);
        ASSERT_EQ(len, size);
        EXPECT_EQ(sha256(back.data(), len), sha256(data.data(), size));
    }
    // A chunk that reports more than was asked for.
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 193};
    // Puts the big-endian word 0x2000, which is 8192, at offset 12 of the answer, far above the 16
    // bytes the buffer below can take.
    f.patches = {{12, {0, 0, 0x20, 0}}};
    sim_.node(0).faults().add(f);
    uint8_t buf[16] = {};
    uint32_t len = sizeof buf;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2GetPartnPriveDatachunk(session_, kPartition, 11, buf, &len, 0), kBufferTooSmall);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(len, 0x2000u) << "the reported length comes back";
}

// A chunk call gives the chunk's length, the total length and the offset. After 4 of 8 bytes the
// next offset must be 4; 6 would leave bytes 4 and 5 unwritten.
TEST_F(AdminTrip, PrivateDataChunksMustComeInOrder) {
    const uint8_t chunk[4] = {1, 2, 3, 4};
    EXPECT_EQ(Zym2UpdatePartnPriveDataChunk(session_, kPartition, 11, chunk, 4, 8, 0,
                                            PRIV_DATA_LAST),
              kHsmBadState)
        << "no write started";
    ASSERT_EQ(Zym2UpdatePartnPriveDataChunk(session_, kPartition, 11, chunk, 4, 8, 0,
                                            PRIV_DATA_FIRST),
              0u);
    EXPECT_EQ(Zym2UpdatePartnPriveDataChunk(session_, kPartition, 11, chunk, 4, 8, 6,
                                            PRIV_DATA_LAST),
              kHsmBadState)
        << "a gap";
    EXPECT_EQ(Zym2UpdatePartnPriveDataChunk(session_, "NOPE", 4, chunk, 4, 4, 0, PRIV_DATA_ONLY),
              hsmsim::kHsmInvalidPartition);
}

TEST_F(AdminTrip, ConfigurationAndAuditFullRefusals) {
    sim_.node(0).edit_state([](hsmsim::HsmState &s) {
        s.admin.audit.refuse_when_full = true;
        // Leaves room for two more records. The two label reads below use it up, so the third
        // command is the first to be refused.
        s.admin.audit.capacity = s.admin.audit.unacknowledged() + 2;
    });
    char label[50];
    EXPECT_EQ(Zym2GetHSMLabel(session_, label), 0u);
    EXPECT_EQ(Zym2GetHSMLabel(session_, label), 0u);
    EXPECT_EQ(Zym2SetNodeId(session_, 3), hsmsim::kHsmAuditLogFull) << "the log is full";

    // A checkpoint acknowledged makes room.
    uint8_t value[32], sig[256];
    uint64_t last = 0;
    // Fetching and acknowledging a checkpoint must work while the log is full, otherwise there
    // would be no way out of that state. The acknowledgement needs both the digest and the
    // signature obtained here.
    ASSERT_EQ(Zym2GetAuditSign(session_, 0, 0, value, sig, &last), 0u);
    ASSERT_EQ(Zym2AckAuditSign(session_, value, sig), 0u);
    EXPECT_EQ(Zym2SetNodeId(session_, 3), 0u);
}

// Reads the log page by page, recomputes the checkpoint's digest and signature from the raw
// records, acknowledges it, and checks that the next checkpoint begins right after.
TEST_F(AdminTrip, AuditLogsArePagedSignedAndAcknowledged) {
    char label[50];
    // Seventy records are more than the 68 of one page, so the loop below has to fetch at least
    // twice.
    for (int i = 0; i < 70; ++i) ASSERT_EQ(Zym2GetHSMLabel(session_, label), 0u);
    AuditLogArgs info{};
    info.handle = session_;
    testing::internal::CaptureStdout();
    ASSERT_EQ(Zym2GetAuditLogInfo(&info), 0u);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(info.last_seq - info.first_seq + 1, 70u);

    // Every record from the first, 68 a page.
    Bytes all;
    uint64_t next = info.first_seq;
    while (next <= info.last_seq) {
        std::vector<uint8_t> page(ZYM2_AUDIT_MAX_LOGS * ZYM2_AUDIT_LOG_SIZE);
        AuditLogArgs a{};
        a.handle = session_;
        a.start_seq = next;
        a.num_logs = ZYM2_AUDIT_MAX_LOGS;
        a.logs = page.data();
        ASSERT_EQ(Zym2GetAuditLogs(&a), 0u);
        // An empty page would leave next unchanged and the loop would not end, so a count of 0
        // stops the test.
        ASSERT_GT(a.count, 0u);
        ASSERT_LE(a.count, ZYM2_AUDIT_MAX_LOGS);
        for (uint32_t i = 0; i < a.count; ++i) {
            const uint8_t *r = page.data() + i * ZYM2_AUDIT_LOG_SIZE;
            // The sequence number is 64 bits, stored as two big-endian words with the high one
            // first.
            EXPECT_EQ((uint64_t{be32(r)} << 32) | be32(r + 4), next + i) << "numbered in order";
        }
        // The page may be partly filled, so the first a.count records are kept and the unused rest
        // stays out of the digest.
        all.insert(all.end(), page.begin(), page.begin() + a.count * ZYM2_AUDIT_LOG_SIZE);
        next += a.count;
    }
    const uint8_t *last_rec = all.data() + all.size() - ZYM2_AUDIT_LOG_SIZE;
    // The command code is the word at offset 8. Finding a label read last also shows that the log
    // queries made since then added no record, which the digest comparison below depends on.
    EXPECT_EQ(be32(last_rec + 8), 189u) << "the last command was a label read";

    // The checkpoint: SHA-256 over the records, signed by the node's key.
    uint8_t value[32], sig[256];
    uint64_t covered = 0;
    ASSERT_EQ(Zym2GetAuditSign(session_, 0, 0, value, sig, &covered), 0u);
    EXPECT_EQ(Bytes(value, value + 32), sha256(all.data(), all.size()));
    std::vector<uint8_t> der = sim_.node(0).attestation_public_key();
    // d2i_PUBKEY moves the pointer it is given past the key, so a separate one is used and der
    // stays intact.
    const uint8_t *p = der.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    // EVP_DigestVerify hashes the records itself, so the signature is checked against the raw log
    // and not against the digest the node reported.
    EXPECT_EQ(EVP_DigestVerify(md, sig, sizeof sig, all.data(), all.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);

    uint8_t wrong[32];
    std::memcpy(wrong, value, 32);
    // One flipped bit is enough for a refusal, and the refused attempt leaves the checkpoint open:
    // the correct digest is accepted next.
    wrong[0] ^= 1;
    EXPECT_EQ(Zym2AckAuditSign(session_, wrong, sig), hsmsim::kHsmInvalidInput);
    ASSERT_EQ(Zym2AckAuditSign(session_, value, sig), 0u);
    EXPECT_EQ(Zym2AckAuditSign(session_, value, sig), hsmsim::kHsmInvalidInput) << "once";

    // The next checkpoint starts after the acknowledged records.
    ASSERT_EQ(Zym2GetHSMLabel(session_, label), 0u);
    // The signature is not wanted here, so its pointer is null. One label read followed the
    // acknowledgement, hence the digest must equal that of the single record at last_seq + 1.
    ASSERT_EQ(Zym2GetAuditSign(session_, 0, 0, value, nullptr, &covered), 0u);
    std::vector<uint8_t> one(ZYM2_AUDIT_LOG_SIZE);
    AuditLogArgs a{};
    a.handle = session_;
    a.start_seq = info.last_seq + 1;
    a.num_logs = 1;
    a.logs = one.data();
    ASSERT_EQ(Zym2GetAuditLogs(&a), 0u);
    ASSERT_GE(a.count, 1u);
    EXPECT_EQ(Bytes(value, value + 32), sha256(one.data(), one.size()));
}

TEST_F(AdminTrip, DebugDumpIsWrittenPieceByPiece) {
    Bytes dump;
    sim_.node(0).edit_state([&](hsmsim::HsmState &s) { dump = s.admin.debug_dump; });
    // The second half of the test cuts the dump down to two pieces, so it must start out longer
    // than that.
    ASSERT_GT(dump.size(), 2u * ZYM2_DUMP_PIECE);
    std::string path = dir_.file("dump.bin");
    // The SDK keeps fetching until the node refuses, and that refusal is returned even though the
    // file is complete. The file's content is therefore what shows success.
    EXPECT_EQ(Zym2DumpIt(session_, path.c_str()), kHsmBadState) << "ends with the refusal";
    EXPECT_EQ(file_bytes(path), dump);

    // Two pieces, then the third fetch refused: exactly 8192 bytes.
    sim_.node(0).edit_state([](hsmsim::HsmState &s) {
        s.admin.debug_dump.resize(2 * ZYM2_DUMP_PIECE);
        // The first run moved the read position to the end, so it is set back to the start for the
        // shortened dump.
        s.admin.dump_at = 0;
    });
    EXPECT_EQ(Zym2DumpIt(session_, path.c_str()), kHsmBadState);
    Bytes two = file_bytes(path);
    EXPECT_EQ(two.size(), 8192u);
    EXPECT_EQ(two, Bytes(dump.begin(), dump.begin() + 8192));
}

TEST_F(AdminTrip, StatisticsAndDumpFetchAreToldApartByLength) {
    // Group 0 takes a 4-byte header and 280 bytes, group 4 another header and 7416 bytes: 284 +
    // 7420 = 7704. That puts the second header at offset 284.
    std::vector<uint8_t> buf(280 + 4 + 7416 + 4);
    uint32_t len = static_cast<uint32_t>(buf.size());
    // The length goes in as the buffer's capacity and comes back as the bytes used. The 2 before
    // the braces is the number of groups listed in them.
    StatsArgs s{buf.data(), &len, session_, 2 | (6 << 8), 2, {0, 4}};
    ASSERT_EQ(Zym2GetHSMStats(&s), 0u);
    EXPECT_EQ(len, 7704u);
    EXPECT_EQ(be32(buf.data()), 0u) << "group 0's header";
    EXPECT_EQ(be32(buf.data() + 284), 4u) << "group 4's header";

    // A buffer that holds exactly what the groups need.
    sim_.node(0).edit_state([](hsmsim::HsmState &st) { st.admin.dump_at = 0; });
    // Group 0 needs 284 bytes and group 1 needs 108, so 392 bytes leave nothing over.
    std::vector<uint8_t> small(284 + 108);
    len = static_cast<uint32_t>(small.size());
    StatsArgs one{small.data(), &len, session_, 2 | (6 << 8), 2, {0, 1}};
    ASSERT_EQ(Zym2GetHSMStats(&one), 0u);
    EXPECT_EQ(len, 392u);

    uint8_t piece[ZYM2_DUMP_PIECE];
    uint32_t got = sizeof piece;
    ASSERT_EQ(Zym2DumpItFetch(session_, piece, &got), 0u);
    EXPECT_EQ(got, uint32_t{ZYM2_DUMP_PIECE}) << "a dump piece, not statistics";
}

TEST_F(AdminTrip, CoreFilesAndErrorLogs) {
    std::string path = dir_.file("core.bin");
    testing::internal::CaptureStdout();
    ASSERT_EQ(Zym2GetCoreDump(session_, path.c_str(), ZYM2_CORE_PASSTHROUGH, 0, 1), 0u);
    EXPECT_EQ(file_bytes(path).size(), 3000u);
    // This goes to the same path as the file of 3000 bytes; a size of 100 shows that the old
    // content was replaced and not appended to.
    ASSERT_EQ(Zym2GetCoreDump(session_, path.c_str(), ZYM2_CORE_PASSTHROUGH, 1, 1), 0u);
    EXPECT_EQ(file_bytes(path).size(), 100u);
    // A core file that does not exist is no error: the call returns 0 and tells the user on
    // standard output, which is why one capture spans these calls.
    EXPECT_EQ(Zym2GetCoreDump(session_, dir_.file("none").c_str(), ZYM2_CORE_MGMT_DAEMON, 0, 1),
              0u);
    ASSERT_EQ(Zym2DeleteCoreDump(session_, ZYM2_CORE_PASSTHROUGH, 1), 0u);
    EXPECT_EQ(Zym2GetCoreDump(session_, dir_.file("gone").c_str(), ZYM2_CORE_PASSTHROUGH, 0, 1),
              0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/opt/logs/core_mgmt_daemon is not present"), std::string::npos) << out;
    EXPECT_NE(out.find("/opt/logs/core_passthrough is not present"), std::string::npos) << out;

    std::vector<uint8_t> log(ZYM2_ERROR_LOG_SIZE);
    // e.len is the capacity going in and the length of the text coming out.
    ErrorLogArgs e{session_, ZYM2_ERROR_LOG_SIZE, log.data()};
    ASSERT_EQ(Zym2GetHSMErrorLogs(&e), 0u);
    std::string text(reinterpret_cast<char *>(log.data()), e.len);
    // rfind with start position 0 can match at the beginning alone, so this tests for a prefix.
    EXPECT_EQ(text.rfind("hsmsim error log\n", 0), 0u) << text;
}

TEST_F(AdminTrip, ShutdownClosesTheConnectionAndTheNodeStaysDown) {
    ASSERT_EQ(Zym2ShutdownHSM(session_), 0u) << "answered before going down";
    char label[50];
    EXPECT_NE(Zym2GetHSMLabel(session_, label), 0u) << "the connection is closed";
    // A separate link is used because the fixture's own connection was closed by the shutdown.
    aw::directhsm::PlainHsmLink again;
    std::string err;
    EXPECT_FALSE(again.connect(sim_.node(0).port(), client_tls(), &err)) << "still down";
    sim_.node(0).set_down(false);
    EXPECT_TRUE(again.connect(sim_.node(0).port(), client_tls(), &err)) << err;
    again.close();
}

// Two nodes of one cluster.
class AdminTwoNodes : public AdminRoundTrip {
  protected:
    std::vector<hsmsim::NodeConfig> nodes() override {
        return {family_node(0, 3), family_node(1, 3)};
    }
    // The user-handle digest and its version on node `n` through `l`.
    void user_digest(aw::directhsm::PlainHsmLink &l, uint32_t session, Bytes *digest,
                     uint64_t *version) {
        // SDK calls travel over whichever link the hook is set to, so it is pointed at the wanted
        // node for this one call and then put back for the rest of the test.
        aw::directhsm::install_hook(&l);
        digest->assign(32, 0);
        *version = 0;
        ASSERT_EQ(Zym2GetPartnHandlesHashNew(session, 3, digest->data(), version, 2), 0u);
        aw::directhsm::install_hook(&link_);
    }
};

// Equal user lists on two nodes must give the same digest and version. After one node gains a
// user, its digest differs and its version goes up by one, while the other node keeps its own.
TEST_F(AdminTwoNodes, EqualUsersGiveEqualDigestsAndAChangeBumpsTheVersion) {
    aw::directhsm::PlainHsmLink other;
    link(other, 1);
    uint32_t other_session = open(other);
    ASSERT_NE(other_session, 0u);

    Bytes d0, d1;
    uint64_t v0 = 0, v1 = 0;
    user_digest(link_, session_, &d0, &v0);
    user_digest(other, other_session, &d1, &v1);
    EXPECT_EQ(d0, d1);
    EXPECT_EQ(v0, v1);
    // Sorted user ids 1..4 as big-endian words, digested on the host.
    Bytes ids;
    // Each id becomes four bytes, so the four users give 16 bytes of input, beginning 0, 0, 0, 1.
    for (uint8_t id = 1; id <= 4; ++id) ids.insert(ids.end(), {0, 0, 0, id});
    EXPECT_EQ(d0, sha256(ids.data(), ids.size()));

    // The user is added straight to node 1's state, without an SDK call and without touching a
    // version here.
    sim_.node(1).edit_state([](hsmsim::HsmState &s) {
        hsmsim::User u;
        u.spec = {"cu9", hsmsim::kUserCU, "cu9-password", false, 9};
        s.partition("PARTITION_1").users.push_back(u);
    });
    Bytes d1b;
    uint64_t v1b = 0;
    user_digest(other, other_session, &d1b, &v1b);
    EXPECT_NE(d1b, d0);
    EXPECT_EQ(v1b, v1 + 1);
    user_digest(other, other_session, &d1b, &v1b);
    EXPECT_EQ(v1b, v1 + 1) << "no change, no new version";

    // One user's digest, and a key's: MD5 gives 16 bytes.
    uint8_t md5[16] = {};
    uint64_t version = 0;
    ASSERT_EQ(Zym2GetPartnSingleHandleHashNew(session_, 3, 1, md5, &version, 2), 0u);
    // The change was made on node 1, so node 0 still reports its first version.
    EXPECT_EQ(version, v0);
    EXPECT_EQ(Zym2GetPartnSingleHandleHashNew(session_, 99, 1, md5, &version, 2),
              hsmsim::kHsmInvalidHandle);
    other.close();
}

}  // namespace

}  // namespace admintrip
