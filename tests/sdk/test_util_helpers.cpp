// Shared helpers: numbers and hex, curve tables (checked against OpenSSL),
// argument checks, padding, crypto opcode classes, audit data insertion,
// socket reads, legacy device nodes and the Secure Machine printouts.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym2_api.h"
#include "zym2_helpers.h"

namespace {

// Checks small helpers one at a time, mostly with tables of inputs and expected results: number
// and hex conversion, curve lookups, argument ranges, padding, opcode classes, audit data, socket
// reads, device nodes and printed texts. Console output is part of what is checked, down to
// missing newlines, so a reworded message fails a test. The tests stand alone except for the audit
// ones, which share a record kept behind Zym2SetAuditUDD and clear it after each test.
TEST(Numbers, StrToUint32) {
    struct Case {
        const char *text;
        StatusCode rc;
        uint32_t value;
    } cases[] = {{"0", 0, 0},
                 {"4294967295", 0, 4294967295u},
                 {"007", 0, 7},
                 {"4294967296", ZYM2_ERR_INVALID_STRING, 99},
                 {"", ZYM2_ERR_INVALID_STRING, 99},
                 {"+1", ZYM2_ERR_INVALID_STRING, 99},
                 {"-1", ZYM2_ERR_INVALID_STRING, 99},
                 {" 1", ZYM2_ERR_INVALID_STRING, 99},
                 {"1 ", ZYM2_ERR_INVALID_STRING, 99},
                 {"0x10", ZYM2_ERR_INVALID_STRING, 99},
                 {"99999999999999999999", ZYM2_ERR_INVALID_STRING, 99}};
    for (const Case &c : cases) {
        // 99 marks an untouched output. Refused rows expect it back, so a failed conversion must
        // not store a partial value; 4294967296, one above the 32-bit maximum, must not come back
        // as 0.
        uint32_t v = 99;
        EXPECT_EQ(zt4k_str_to_uint32(&v, c.text), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(Numbers, Byte2Hex) {
    const uint8_t in[4] = {0x00, 0xAB, 0x7F, 0xFF};
    char out[9];
    EXPECT_EQ(byte2hex(in, out, 4, 9), 0u);
    EXPECT_STREQ(out, "00AB7FFF");
    testing::internal::CaptureStdout();
    // Four bytes need two digits each plus the terminator, 4 * 2 + 1 = 9. A buffer of 8 is
    // refused, not filled without its terminator.
    EXPECT_EQ(byte2hex(in, out, 4, 8), 129u);
    EXPECT_EQ(byte2hex(nullptr, out, 4, 9), 129u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "byte2hex failed: insufficient buffer length.byte2hex failed: Invalid inputs.");
}

TEST(Numbers, HexDump) {
    // 17 bytes are one more than a row holds, so the dump needs a second row, whose offset 16
    // prints as 00000010. The title is expected both before and after the data.
    std::vector<uint8_t> b(17);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    testing::internal::CaptureStdout();
    hex_dump("T", b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "T\n00000000:00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n00000010:10 \nT\n");
}

TEST(Numbers, MValuesFromString) {
    struct Case {
        const char *text;
        int rc;
        uint8_t a, b;
    } cases[] = {{"2,3", 0, 2, 3}, {"4,5,6", -1, 4, 5}, {"7", 0, 7, 0}};
    for (const Case &c : cases) {
        char text[16];
        std::strcpy(text, c.text);
        // There is room for two values only, so "4,5,6" must be refused without storing the 6. The
        // first two stay stored despite the -1, and "7" leaves the second at 0.
        uint8_t out[2] = {0, 0};
        EXPECT_EQ(read_mvalues_from_string(text, out), c.rc) << c.text;
        EXPECT_EQ(out[0], c.a) << c.text;
        EXPECT_EQ(out[1], c.b) << c.text;
    }
}

// Builds the name and the OpenSSL constant from one symbol, so the two cannot drift apart:
// CURVE(16, secp256k1) becomes { 16, "NID_secp256k1", NID_secp256k1 }.
#define CURVE(type, sym) \
    { type, "NID_" #sym, NID_##sym }

TEST(Curves, TableMatchesOpenSsl) {
    // Row 25 is written out because its name lacks the NID_ prefix and it has no OpenSSL constant;
    // 0xFFFF is the number that both lookups must agree on.
    struct Row {
        uint32_t type;
        const char *name;
        int nid;
    } rows[] = {
        CURVE(1, X9_62_prime192v1),
        CURVE(2, X9_62_prime256v1),
        CURVE(3, sect163k1),
        CURVE(4, sect163r2),
        CURVE(5, sect233k1),
        CURVE(6, sect233r1),
        CURVE(7, sect283k1),
        CURVE(8, sect283r1),
        CURVE(9, sect409k1),
        CURVE(10, sect409r1),
        CURVE(11, sect571k1),
        CURVE(12, sect571r1),
        CURVE(13, secp224r1),
        CURVE(14, secp384r1),
        CURVE(15, secp521r1),
        CURVE(16, secp256k1),
        CURVE(17, secp192k1),
        CURVE(18, brainpoolP160r1),
        CURVE(19, brainpoolP192r1),
        CURVE(20, brainpoolP224r1),
        CURVE(21, brainpoolP256r1),
        CURVE(22, brainpoolP320r1),
        CURVE(23, brainpoolP384r1),
        CURVE(24, brainpoolP512r1),
        {25, "CUSTOMIZED_NID_FRP256V1", 0xFFFF},
        CURVE(26, X25519),
        CURVE(27, X448),
        {28, "NID_ED25519", NID_ED25519},
        CURVE(29, secp224k1),
    };
    // Each row is followed through three separate lookups, name to NID, type to name and NID to
    // type, so an entry changed in just one of them is caught.
    for (const Row &r : rows) {
        EXPECT_EQ(curve_name_to_type(r.name), static_cast<uint32_t>(r.nid)) << r.name;
        EXPECT_STREQ(get_curve_name_from_type(r.type), r.name);
        EXPECT_EQ(get_curveid_from_nid(static_cast<uint32_t>(r.nid)), r.type) << r.name;
    }
    // Names match with exact case, and 0 means not found. For types, 0 and 30 lie just outside the
    // table's 1 to 29.
    EXPECT_EQ(curve_name_to_type("nid_secp384r1"), 0u);
    EXPECT_EQ(get_curve_name_from_type(0), nullptr);
    EXPECT_EQ(get_curve_name_from_type(30), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_curveid_from_nid(1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid EC Curve ID 1\n");
}

TEST(Curves, PrimeLengthsMatchOpenSslDegrees) {
    for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1}) {
        EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
        ASSERT_NE(g, nullptr);
        // The expected length is the field size in bits rounded up to whole bytes. For secp521r1
        // that is (521 + 7) / 8 = 66, where plain division would give 65.
        EXPECT_EQ(get_prime_length_from_NID(static_cast<uint32_t>(nid)),
                  (EC_GROUP_get_degree(g) + 7) / 8);
        EC_GROUP_free(g);
    }
    EXPECT_EQ(get_prime_length_from_NID(NID_X25519), 32u);
    // A curve can be in the table above and still have no length here. The failure value is all
    // ones, not 0, so a caller must test for it before using the result as a size.
    EXPECT_EQ(get_prime_length_from_NID(NID_secp224r1), 0xFFFFFFFFu);
}

TEST(ArgumentChecks, Tables) {
    // 0xFFFFFFFF passes as a key class and, below, as a key type, so neither check is a plain
    // upper bound.
    for (uint32_t c : {2u, 3u, 4u, 0xFFFFFFFFu}) EXPECT_TRUE(validate_key_class_arg(c)) << c;
    for (uint32_t c : {0u, 1u, 5u}) EXPECT_FALSE(validate_key_class_arg(c)) << c;
    for (uint32_t t : {0u, 1u, 3u, 16u, 18u, 19u, 21u, 31u, 0xFFFFFFFFu})
        EXPECT_TRUE(validate_key_type_arg(t)) << t;
    for (uint32_t t : {2u, 17u, 32u}) EXPECT_FALSE(validate_key_type_arg(t)) << t;
    // 0x10020 passes although it is far above 64: its low 16 bits are 0x20, or 32, with bit 16 set
    // on top.
    for (uint32_t h : {0u, 16u, 20u, 28u, 32u, 48u, 64u, 0x10020u})
        EXPECT_TRUE(is_valid_hashlen(h)) << h;
    for (uint32_t h : {1u, 24u, 65u}) EXPECT_FALSE(is_valid_hashlen(h)) << h;
    for (uint32_t w : {8u, 16u, 24u, 32u}) EXPECT_TRUE(is_valid_counter_width(w));
    EXPECT_FALSE(is_valid_counter_width(12));
    // Indexed by the KDF number: 7 to 11 give 20, 28, 32, 48 and 64 bytes, and every other index
    // up to 12 gives 0.
    const uint32_t sizes[] = {0, 0, 0, 0, 0, 0, 0, 20, 28, 32, 48, 64, 0};
    for (uint32_t k = 0; k <= 12; ++k) {
        EXPECT_EQ(is_HKDF_kdf(k), k >= 7 && k <= 11) << k;
        // Only 1 to 6 do without a salt. Numbers outside the HKDF range, such as 0 and 12, still
        // report that one is needed.
        EXPECT_EQ(is_wrap_kdf_require_salt(k), k < 1 || k > 6) << k;
        EXPECT_EQ(get_hash_size_from_kdf_type(k), sizes[k]) << k;
    }
}

TEST(ArgumentChecks, UseKeyMValue) {
    // A use value of 0 passes with a manage value of 0 or 0x100, whose low byte is 0, but not with
    // 2. A use value of 9 is over the limit whatever the other value is.
    struct Case {
        uint8_t use;
        uint32_t manage;
        uint32_t rc;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {8, 3, 0}, {0, 2, 128}, {9, 0, 128}, {0, 0x100, 0}};
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(validate_usekey_mvalue(c.use, c.manage), c.rc) << int(c.use) << " " << c.manage;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.rc ? "\n Error: Valid range for USE_KEY m_value is 1..8 \r\n" : "");
    }
}

TEST(Padding, AddAndRemove) {
    uint8_t buf[24] = {};
    // 0x108 has the low byte 8, so eight bytes of value 8 are written and 8 is returned. The
    // buffer then holds 16 zero bytes and the pad, which the first row below strips again.
    EXPECT_EQ(add_padding(buf + 16, 0x108), 8u);  // the low byte is the count
    for (int i = 16; i < 24; ++i) EXPECT_EQ(buf[i], 8);
    // The last byte gives the pad count, and that many trailing bytes must all carry it. In {1, 3,
    // 2, 3} the count is 3, but the 2 breaks the run. Nine nines are consistent and still refused,
    // because a count of 9 is too high.
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        StatusCode rc;
        uint32_t len_after;
        std::string out;
    } cases[] = {
        {"eight eights", std::vector<uint8_t>(buf, buf + 24), 0, 16, ""},
        {"one", {0x41, 0x01}, 0, 1, ""},
        {"nine", {9, 9, 9, 9, 9, 9, 9, 9, 9}, 129, 9, "invalid aes pad data len 9\n"},
        {"zero", {1, 0}, 129, 2, "invalid aes pad data len 0\n"},
        {"mismatched run",
         {1, 3, 2, 3},
         129,
         4,
         "invalid pad data verify_and_remove_aes_padding\n"},
        // The pad may not be longer than the data that carries it.
        {"pad longer than data", {5, 5, 5}, 129, 3, "invalid aes pad data len 5\n"},
        {"empty", {}, 129, 0, "invalid aes pad data len 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t len = static_cast<uint32_t>(c.data.size());
        std::vector<uint8_t> d = c.data;
        // Gives the empty row a real data pointer, so that it tests a length of 0 and not a null
        // argument.
        d.reserve(1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(verify_and_remove_aes_padding(d.data(), &len), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        // The length shrinks only on success; after a refusal it is still the full input length.
        EXPECT_EQ(len, c.len_after);
    }
    uint32_t handles[3] = {0xFFFFFFFFu, 0x80000001u, 0x12u};
    remove_dev_id_from_session_handle_list(handles, 3);
    // The top two bits of each handle are cleared: 0xFFFFFFFF becomes 0x3FFFFFFF and 0x80000001
    // becomes 1, while 0x12 has neither bit and stays.
    EXPECT_EQ(handles[0], 0x3FFFFFFFu);
    EXPECT_EQ(handles[1], 1u);
    EXPECT_EQ(handles[2], 0x12u);
    // A null list must simply be ignored, even with a count of 3.
    remove_dev_id_from_session_handle_list(nullptr, 3);
}

TEST(Opcodes, SignOrDecrypt) {
    // The opcode alone does not settle the answer. 0x0002 is true with p2 of 0 or 0x8000 and false
    // with 0x8001; 0x0102 is true with p2 of 1 and false with 0; 0x0007 turns false once p1 is 1.
    struct Case {
        uint32_t opcode;
        uint16_t p1, p2;
        bool expected;
    } cases[] = {
        {0x0002, 0, 0, true},  {0x0102, 0, 1, true},       {0x0102, 0, 0, false},
        {0x0304, 0, 0, true},  {0x0002, 0, 0x8001, false}, {0x0002, 0, 0x8000, true},
        {0x0802, 0, 2, true},  {0x0802, 0, 0x8002, false}, {0x0502, 0, 1, false},
        {0x0007, 0, 7, true},  {0x0007, 1, 0, false},      {0x0007, 0, 0, true},
        {0x070E, 0, 0, true},  {0x170E, 0, 0, true},       {0x090E, 0, 0, true},
        {0x080E, 0, 0, false}, {0x0118, 0, 0, true},       {0x0018, 0, 0, false},
        {0x601E, 0, 0, true},  {0x501E, 0, 0, false},      {0x0005, 0, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_sign_decrypt_opcode(c.opcode, c.p1, c.p2), c.expected)
            << std::hex << c.opcode << " " << c.p1 << " " << c.p2;
}

class AuditInsertion : public ::testing::Test {
  protected:
    // The audit record outlives a test body, so a zeroed one replaces it here even after a failed
    // assertion. Otherwise the next test would start with leftover data.
    void TearDown() override {
        AuditUddRecord none{};
        Zym2SetAuditUDD(&none);
    }
    // The length leaves out the terminator, and the text must fit in rec.data, which is not
    // checked. A failed ASSERT returns from this helper only, not from the calling test.
    static void set_audit(const char *text, uint8_t clear_on_use) {
        AuditUddRecord rec{};
        rec.length = static_cast<uint32_t>(std::strlen(text));
        std::memcpy(rec.data, text, rec.length);
        rec.clear_on_use = clear_on_use;
        ASSERT_EQ(Zym2SetAuditUDD(&rec), 0u);
    }
};

TEST_F(AuditInsertion, BlockGoesFirstAndInputsShift) {
    set_audit("audit-data", 0);
    ApiRequest req{};
    uint8_t inputs[31][4];
    // 31 inputs leave exactly one slot free, so the shift has to move every entry and fill the
    // last slot.
    req.n_in = 31;
    for (int i = 0; i < 31; ++i) {
        req.in_ptr[i] = inputs[i];
        req.in_size[i] = 4;
        // Each slot gets a different used count, so an entry that moves without its count is
        // noticed: slot 31 must end up with the 30 from slot 30.
        req.in_used[i] = static_cast<uint32_t>(i);
    }
    req.dlen = 124;
    uint8_t *block = nullptr;
    ASSERT_EQ(insert_extra_info_in_request_buffer(&req, &block), 0u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(req.n_in, 32);
    EXPECT_EQ(req.in_ptr[0], block);
    EXPECT_EQ(req.in_size[0], 30u);
    EXPECT_EQ(req.in_used[0], 30u);
    EXPECT_EQ(req.in_ptr[31], inputs[30]);
    EXPECT_EQ(req.in_used[31], 30u);
    // The data length grows by the whole block: 31 inputs of 4 bytes are 124, and 30 more make
    // 154.
    EXPECT_EQ(req.dlen, 154);
    EXPECT_EQ(req.extra_info, 1);
    std::string b(reinterpret_cast<char *>(block), 30);
    // The block starts with three big-endian words. The first counts what follows it, 30 - 4 = 26,
    // and the third is the text length, 10. Header and text take 22 bytes; the last 8 are not
    // compared.
    EXPECT_EQ(b.substr(0, 12), testutil::be32(26) + testutil::be32(0) + testutil::be32(10));
    EXPECT_EQ(b.substr(12, 10), "audit-data");
    // The caller owns the block. The request's first slot still points at it, so it must outlive
    // any use of the request.
    std::free(block);
    AuditUddRecord still{};
    EXPECT_EQ(Zym2GetAuditUDD(&still), 0u);  // kept: not clear-on-use
}

TEST_F(AuditInsertion, ClearOnUseAndRefusals) {
    set_audit("once", 1);
    ApiRequest req{};
    uint8_t *block = nullptr;
    ASSERT_EQ(insert_extra_info_in_request_buffer(&req, &block), 0u);
    std::free(block);
    AuditUddRecord after{};
    // One insertion used up the record, because clear_on_use was set.
    EXPECT_EQ(Zym2GetAuditUDD(&after), ZYM2_ERR_EMPTY_UDD);
    // Without audit data the status of reading it comes back.
    ApiRequest plain{};
    block = nullptr;
    EXPECT_EQ(insert_extra_info_in_request_buffer(&plain, &block), ZYM2_ERR_EMPTY_UDD);
    EXPECT_EQ(plain.n_in, 0);
    set_audit("x", 0);
    ApiRequest sm{};
    sm.req_class = REQ_CLASS_CLUSTER_SM;
    // This request class reports success but gets no block, although audit data is set, so a
    // status of 0 alone does not mean that one was inserted.
    EXPECT_EQ(insert_extra_info_in_request_buffer(&sm, &block), 0u);
    EXPECT_EQ(sm.n_in, 0);
    ApiRequest e2e{};
    e2e.req_class = REQ_CLASS_E2E_RECORD;
    // For this class the insertion is an error, in contrast to the silent skip above.
    EXPECT_EQ(insert_extra_info_in_request_buffer(&e2e, &block), 128u);
    ApiRequest full{};
    // All 32 slots are taken, so there is nowhere to shift to, and the request must come back
    // unchanged.
    full.n_in = 32;
    testing::internal::CaptureStdout();
    EXPECT_EQ(insert_extra_info_in_request_buffer(&full, &block), 128u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No place for extra info in the buffer.");
    EXPECT_EQ(full.n_in, 32);
}

TEST(ReadConnData, ExactCountOrPeerClose) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    char buf[32] = {};
    EXPECT_EQ(read_conn_data(sv[0], buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // A request for zero bytes returns at once and takes nothing from the stream; the six
    // remaining bytes are still there for the next read.
    EXPECT_EQ(read_conn_data(sv[0], buf, 0), 0);
    // The peer has to close before the read of 20 bytes, which would otherwise go on waiting for
    // the missing 14.
    close(sv[1]);
    EXPECT_EQ(read_conn_data(sv[0], buf, 20), 6);  // the peer closed after 6 more
    EXPECT_EQ(std::string(buf, 6), "456789");
    close(sv[0]);
    testing::internal::CaptureStdout();
    // The descriptor is closed by now, so recv fails and gives -1, distinct from the short count
    // after a peer's close.
    EXPECT_EQ(read_conn_data(sv[0], buf, 4), -1);
    EXPECT_EQ(read_conn_data(3, nullptr, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "recv function failedNull parameters are passed");
}

TEST(DeviceNodes, FailWithoutTheDriver) {
    // With a driver present the calls below would reach a real device and the expected failures
    // would not occur.
    if (access("/dev/zt4k", F_OK) == 0) GTEST_SKIP() << "a driver node exists on this host";
    char block[16] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(CspInitialize(4), -1);
    // Device 0 fails with 1, not with the -1 of device 4, so callers should test for nonzero
    // rather than for a negative result.
    EXPECT_EQ(CspInitialize(0), 1);
    EXPECT_EQ(CspDebug(block, 0), -1);
    EXPECT_EQ(CspDebug(nullptr, 0), static_cast<int>(ZYM2_ERR_INVALID_INPUT));
    EXPECT_EQ(CspDebug(block, 7), -1);
    // Shutting down a device that was never opened counts as success.
    EXPECT_EQ(CspShutdown(0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("ZT4K device 4 does not exist\nCouldn't open file\n", 0), 0u) << out;
    // Only the start of the output and this later stretch are compared; whatever is printed
    // between them is left open.
    EXPECT_NE(out.find("Device file is not openNull parameters are passed"
                       "ZT4K device 7 does not exist\n"),
              std::string::npos)
        << out;
}

TEST(Texts, BootStates) {
    EXPECT_STREQ(get_boot_id_as_string(0), "INIT_SUCCESS");
    EXPECT_STREQ(get_boot_id_as_string(10), "DEAMON_INIT");
    EXPECT_STREQ(get_boot_id_as_string(64), "AWPAY_MFK_INIT");
    EXPECT_STREQ(get_boot_id_as_string(101), "MAILBOX_INIT");
    EXPECT_STREQ(get_boot_id_as_string(122), "WDT_INIT");
    // The numbering has gaps, so an ID between two known ones, such as 9 or 65, must still give
    // the fallback text and not a neighbour's name.
    for (uint32_t id : {6u, 7u, 9u, 65u, 100u, 123u, 0xFFFFFFFFu})
        EXPECT_STREQ(get_boot_id_as_string(id), "UNKNOWN_ID") << id;
}

TEST(Texts, SecureMachineStatus) {
    // Bytes 5 and 6 hold the state, 7 to 70 the 64-byte digest and 71 the update disable flag. The
    // digest bytes count up from 0, so a wrong offset would show in the printout.
    uint8_t ctrl[72] = {};
    ctrl[5] = 2;
    ctrl[6] = 2;
    ctrl[71] = 1;
    for (int i = 0; i < 64; ++i) ctrl[7 + i] = static_cast<uint8_t>(i);
    testing::internal::CaptureStdout();
    // Three calls follow on the same block with changed state bytes, yet the expected text has
    // just two status blocks, so one state prints nothing.
    print_smAppStatus(ctrl);
    ctrl[6] = 0;
    print_smAppStatus(ctrl);
    ctrl[5] = 1;
    print_smAppStatus(ctrl);
    std::string digest;
    for (int i = 0; i < 64; ++i) {
        char b[8];
        // A new indented line starts every 16 bytes, the first included, which gives four lines
        // for the digest.
        std::snprintf(b, sizeof b, "%s%02x", i % 16 == 0 ? "\n\t" : "", i);
        digest += b;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nStatus: Running \n\nUpdate Disable flag : (True)\nDigest (SHA512) :" + digest +
                  "\n\n" + "\nStatus: Not Loaded/Updated \n\n");
}

TEST(Texts, SecureMachineDiagnostics) {
    testutil::TempDir dir;
    // The log has content beforehand, to show that the new data is appended and the old line
    // survives.
    std::string log = dir.write("sm.log", "old\n");
    uint8_t data[] = "new log data\n";
    SmAppDiagInfo info{};
    // Sizes go in as bytes and are printed in KiB, 4096 as 4. The CPU load is in hundredths of a
    // percent, so 1234 prints as 12.34.
    info.mem_max = 4096;
    info.mem_current = 2048;
    info.mem_available = 1024;
    info.storage_current = 10240;
    info.storage_available = 20480;
    info.cpu = 1234;
    // One less than the array size, so the string's terminator does not end up in the log file.
    info.log_len = sizeof data - 1;
    info.log_data = data;
    // The four counters print in index order: slots 0 and 3 give "1, 0, 0, 4", and slot 1 of the
    // errors gives "0, 2, 0, 0".
    info.success[0] = 1;
    info.success[3] = 4;
    info.errors[1] = 2;
    info.health_state = 2;
    info.coredump = 1;
    testing::internal::CaptureStdout();
    dump_smAppDiagInfo(&info, log.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\t\nSM App Diagnostic information"
              "\n\tMemory     :  max 4 KiB, current 2 KiB, available 1 KiB\n"
              "\tCPU          :  current 12.34 %\n"
              "\tStorage      :  current 10 KiB, available 20 KiB\n"
              "\tHealth       :  status [Running], coredump available [1] \n"
              "\tStatistics   : \t\t\t From host, To host, From FW, To FW "
              "\t\t Success   : 1, 0, 0, 4\n"
              "\t\t Errors    : 0, 2, 0, 0\n");
    EXPECT_EQ(testutil::read_all(log), "old\nnew log data\n");
}

}  // namespace
