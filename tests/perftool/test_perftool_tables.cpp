// Pure tables of the performance tool: the command line, the status
// classes, the sizes each test type's init sets, the curve table against
// OpenSSL's groups, and the output dump.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "curve_tables.h"
#include "output_capture.h"
#include "perf_settings.h"
#include "perf_util.h"
#include "test_common.h"
#include "worker_loops.h"

using namespace perftool;
using perftest::OutputCapture;

namespace {

// Written out here and not taken from the tool, so a change to its usage text shows up as a
// failure.
const std::string kUsageText =
    "./pacerate [-d <device id>] [--enable_rejection_stats] [-pname <partition_name>] [-udd] "
    "[-mofn] -s <username> -p <password> [--verifyOutput]";
const std::string kLogin = "\nlogin as USER\n";
const std::string kWrong = "\nWrong arguments: The format is " + kUsageText + "\n\n";
// One character over the longest name or password accepted: 31 passes, 32 is refused.
const std::string kName32(32, 'n');

// One command line and what the parser makes of it. The user, password and flags are compared only
// when status is 0, so refused rows leave them at their defaults.
struct CommandRow {
    std::vector<std::string> args;  // after the program name
    int status;
    std::string output;  // after "\nlogin as USER\n"
    std::string user, password;
    uint8_t audit, verify, rejections;

    // Lets a row stop after the fields it needs. The trailing numbers are audit, verify and
    // rejections in that order: 0, 1, 0 expects --verifyOutput alone.
    static CommandRow make(std::vector<std::string> args, int status, std::string output,
                           std::string user = "", std::string password = "", uint8_t audit = 0,
                           uint8_t verify = 0, uint8_t rejections = 0) {
        return CommandRow{
            std::move(args), status, std::move(output), std::move(user), std::move(password),
            audit,           verify, rejections};
    }
};

class CommandLine : public ::testing::TestWithParam<CommandRow> {};

TEST_P(CommandLine, StatusAndMessages) {
    const CommandRow &row = GetParam();
    // Writable copies, since the parser overwrites the password argument. The program name is
    // inserted before pointers are taken, because growing the vector afterwards could move the
    // strings argv points to.
    std::vector<std::string> storage = row.args;
    storage.insert(storage.begin(), "./pacerate");
    std::vector<char *> argv;
    for (std::string &a : storage) argv.push_back(a.data());
    Settings s;
    OutputCapture capture;
    int rc = parse_command_line(static_cast<int>(argv.size()), argv.data(), &s);
    EXPECT_EQ(rc, row.status);
    // The login line is printed before the arguments are judged, so refused command lines begin
    // with it too.
    EXPECT_EQ(capture.text(), kLogin + row.output);
    if (rc == 0) {
        EXPECT_EQ(std::string(s.pUserName), row.user);
        EXPECT_EQ(std::string(s.pUserPswd), row.password);
        EXPECT_EQ(s.audit_data, row.audit);
        EXPECT_EQ(s.testVerify, row.verify);
        EXPECT_EQ(s.print_rejections, row.rejections);
    }
}

// Too few or too many arguments have messages of their own; other mistakes get the general one. A
// refused value does not count as given: a 32-character -s followed by "-s u" succeeds, with the
// length message still printed, while two accepted -s are an error. --verifyOutput may be
// repeated, -udd may not.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLine,
    ::testing::Values(
        CommandRow::make({"-s", "u"}, 1,
                         "\nMissing arguments: The format is " + kUsageText + "\n\n"),
        CommandRow::make({"-s", "u", "-p", "p", "-udd", "-mofn", "-d", "1", "--verifyOutput", "x"},
                         1, "\nToo many arguments: The format is " + kUsageText + "\n\n"),
        CommandRow::make({"-udd", "-s", "name", "-p", "pass"}, 0, "", "name", "pass", 1, 0, 0),
        CommandRow::make({"-d", "1", "-d", "2", "-s", "u", "-p", "p"}, 1, kWrong),
        CommandRow::make({"-udd", "-udd", "-s", "u", "-p", "p"}, 1, kWrong),
        CommandRow::make({"-pname", "a", "-pname", "b", "-s", "u", "-p", "p"}, 1, kWrong),
        CommandRow::make({"--verifyOutput", "--verifyOutput", "-s", "u", "-p", "p"}, 0, "", "u",
                         "p", 0, 1, 0),
        CommandRow::make({"--enable_rejection_stats", "-s", "u", "-p", "p"}, 0, "", "u", "p", 0, 0,
                         1),
        CommandRow::make({"-s", kName32, "-p", "p"}, 1, "invalid user name length\n" + kWrong),
        CommandRow::make({"-s", kName32, "-s", "u", "-p", "p"}, 0, "invalid user name length\n",
                         "u", "p", 0, 0, 0),
        CommandRow::make({"-s", std::string(31, 'n'), "-p", "p"}, 0, "", std::string(31, 'n'), "p",
                         0, 0, 0),
        CommandRow::make({"-p", kName32, "-s", "u"}, 1, "invalid password length\n" + kWrong),
        CommandRow::make({"-s", "u", "-s", "v", "-p", "p"}, 1, kWrong),
        CommandRow::make({"-s", "u", "-p"}, 1, kWrong),
        CommandRow::make({"-S", "u", "-p", "p"}, 1, kWrong),
        CommandRow::make({"-s", "u", "-p", "p", "-x"}, 1, kWrong),
        CommandRow::make({"-d", "abc", "-s", "u", "-p", "p"}, 1, kWrong),
        CommandRow::make({"-udd", "-mofn", "-pname"}, 1, kWrong)));

// The password does not stay readable in the process's arguments.
TEST(CommandLinePassword, ArgumentIsOverwrittenOnceCopied) {
    // Separate writable strings, as a real argv has; a literal could not be overwritten.
    std::string prog = "./pacerate", s = "-s", user = "u", p = "-p", pass = "secret-pw";
    char *argv[] = {prog.data(), s.data(), user.data(), p.data(), pass.data()};
    Settings settings;
    OutputCapture capture;
    ASSERT_EQ(parse_command_line(5, argv, &settings), 0);
    EXPECT_STREQ(settings.pUserPswd, "secret-pw");
    // The string object still has its 9 characters, the length of "secret-pw", but each is now
    // zero; a parser clearing only the first byte would fail here.
    EXPECT_EQ(pass, std::string(9, '\0'));
}

// Some statuses are fatal unless the flag's lowest bit is set. 0x40000059 shows that the bit
// counts and not the whole value: flag 0x100 is fatal, 0x101 is not. Statuses such as 187 pass
// without the bit, and others, such as 11, stay fatal with it.
TEST(CheckReturnValue, FatalOrNot) {
    struct Row {
        StatusCode status;
        uint32_t flag;
        int fatal;
    } rows[] = {
        {0, 0, 0},
        {187, 0, 0},
        {187, 1, 0},
        {261, 0, 0},
        {321, 0, 0},
        {0x40000080, 0, 0},
        {0x30000082, 0, 1},
        {0x30000082, 1, 0},
        {0x30000088, 0, 1},
        {0x30000088, 1, 0},
        {0x3000008b, 1, 0},
        {0x40000045, 1, 0},
        {0x4000004e, 1, 0},
        {0x40000059, 0x100, 1},
        {0x40000059, 0x101, 0},
        {11, 1, 1},
        {0x4000021c, 1, 1},
        {0xFFFFFFFF, 1, 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(check_return_value(r.status, r.flag), r.fatal)
            << std::hex << r.status << " flag " << r.flag;
}

// Indexes 0 to 2 are valid. The text is compared once at the end, so it also proves that the valid
// indexes print nothing.
TEST(KeyTypeMenu, MapsIndexes) {
    OutputCapture capture;
    EXPECT_EQ(getKeyType(0), 0);
    EXPECT_EQ(getKeyType(1), 31);
    EXPECT_EQ(getKeyType(2), 21);
    EXPECT_EQ(getKeyType(3), -1);
    EXPECT_EQ(capture.text(), "ERROR: Invalid key type is passed \n");
}

// ---- init sizing: what each type's init sets, blocking and non-blocking

struct SizingRow {
    // The inputs an init may read, then the output lengths it must set in each mode. A type uses
    // only some of the inputs; the rest are 0 in its row.
    uint32_t type;
    uint32_t packet, modulus, curve, hash_type, hash_length, aad;
    std::vector<uint32_t> blocking, non_blocking;  // output lengths
};

class InitSizing : public ::testing::TestWithParam<SizingRow> {};

// Calls init and finalize but not run, so no device is needed. The context is filled by hand here,
// and the output arrays and slots it points to must outlive finalize.
TEST_P(InitSizing, OutputsPerMode) {
    const SizingRow &row = GetParam();
    for (uint32_t nb : {0u, 1u}) {
        TestThreadCtx t;
        RequestSlot slots[kSlotsPerWorker];
        // Starts as null pointers, so a non-null entry after init shows that init put a buffer
        // there.
        uint8_t *own[kMaxOutputs] = {};
        t.type = row.type;
        t.non_blocking = nb;
        t.packet_size = row.packet;
        t.modulus_size = row.modulus;
        t.curve = row.curve;
        t.hash_type = row.hash_type;
        t.hash_length = row.hash_length;
        t.aad_length = row.aad;
        // Fixed for all rows: the rows do not vary the nonce and tag lengths.
        t.nonce_length = 7;
        t.tag_length = 16;
        t.outputs = own;
        t.request_slots = slots;
        TestOps ops;
        get_test_func(row.type, &ops);
        ASSERT_TRUE(ops.init && ops.run && ops.finalize) << row.type;
        OutputCapture capture;
        ASSERT_EQ(ops.init(&t), 0) << row.type;
        const std::vector<uint32_t> &want = nb ? row.non_blocking : row.blocking;
        // Fatal on a mismatch, since the loop below would otherwise index past the outputs that
        // were set.
        ASSERT_EQ(t.output_count, want.size()) << row.type << " nb " << nb;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(t.output_lengths[i], want[i]) << row.type << " output " << i;
            // A non-blocking worker has several requests under way at once, so each slot needs
            // buffers of its own; a blocking worker has one set, in the outputs array.
            if (nb)
                for (const RequestSlot &s : slots) EXPECT_NE(s.outputs[i], nullptr);
            else
                EXPECT_NE(own[i], nullptr);
        }
        ops.finalize(&t);
        // finalize has to clear the pointer as well as release the state, so that no stale one is
        // left in the context.
        EXPECT_EQ(t.state, nullptr);
    }
}

// AES packets are rounded up to 16 and get 30 more bytes: 100 gives 112 + 30 = 142, and CCM's 20
// gives 32 + 30 = 62. A digest's output follows hash_length exactly (500), while HMAC's stays 512
// with a hash_length of 64. ECDSA verification, type 25 on curve 2, has no output at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitSizing,
    ::testing::Values(
        // AES: packet 1 encrypts 16 bytes, output 16 + 30; GCM likewise.
        SizingRow{0, 1, 0, 0, 5, 0, 0, {46}, {46}}, SizingRow{1, 100, 0, 0, 5, 0, 0, {142}, {142}},
        // CCM: the additional data is a second output only when blocking.
        SizingRow{2, 20, 0, 0, 5, 0, 10, {62, 10}, {62}},
        // 3DES: packet 9 encrypts 16 bytes.
        SizingRow{3, 9, 0, 0, 5, 0, 0, {16}, {16}}, SizingRow{5, 0, 0, 0, 5, 0, 0, {1024}, {1024}},
        // v1.5: buffers as long as the modulus has bits.
        SizingRow{6, 0, 2048, 0, 5, 0, 0, {2048}, {2048}},
        SizingRow{12, 0, 1024, 0, 5, 0, 0, {1024}, {1024}},
        SizingRow{17, 0, 2048, 0, 5, 0, 0, {512}, {512}},
        SizingRow{27, 0, 2048, 0, 5, 0, 0, {512}, {512}},
        SizingRow{24, 0, 0, 4, 5, 0, 0, {80, 80}, {80, 80}},
        SizingRow{24, 0, 0, 258, 5, 0, 0, {64}, {64}}, SizingRow{25, 0, 0, 2, 5, 0, 0, {}, {}},
        SizingRow{28, 0, 0, 0, 5, 0, 0, {512}, {512}},
        SizingRow{29, 0, 0, 0, 12, 500, 0, {500}, {500}},
        SizingRow{30, 16, 0, 0, 5, 64, 0, {512}, {512}},
        // EC points: the coordinate length rounded up to 8 (P-521: 72).
        SizingRow{38, 0, 0, 4, 5, 0, 0, {72, 72}, {72, 72}},
        SizingRow{38, 0, 0, 130, 5, 0, 0, {32, 32}, {32, 32}},
        SizingRow{39, 0, 0, 1, 5, 0, 0, {32, 32}, {32, 32}},
        SizingRow{40, 0, 0, 4, 5, 0, 0, {72, 72}, {72, 72}}));

TEST(TestDispatch, TypesWithoutFunctions) {
    OutputCapture capture;
    for (uint32_t type : {22u, 23u, 42u}) {
        // New for each type, so a pointer left by the previous type cannot hide or fake a result.
        TestOps ops;
        get_test_func(type, &ops);
        EXPECT_EQ(ops.run, nullptr) << type;
    }
    // Three types but two lines: one of them is left without functions silently. A caller
    // therefore has to test run for null and not count on a message.
    EXPECT_EQ(capture.text(), "currently not supported\ncurrently not supported\n");
}

// The TLS-offload and management types: which of the four functions each
// has.
TEST(TestDispatch, TlsAndManagementTypes) {
    // Types 32 to 36 have a run function and nothing else, so whoever uses the table must check
    // init, finalize and verify for null before calling them.
    struct Row {
        uint32_t type;
        bool init, finalize, verify;
    } rows[] = {
        {14, true, true, true},    {15, true, true, true},    {16, true, true, true},
        {32, false, false, false}, {33, false, false, false}, {34, false, false, false},
        {35, false, false, false}, {36, false, false, false}, {37, true, true, false},
    };
    for (const Row &r : rows) {
        TestOps ops;
        get_test_func(r.type, &ops);
        EXPECT_NE(ops.run, nullptr) << r.type;
        EXPECT_EQ(ops.init != nullptr, r.init) << r.type;
        EXPECT_EQ(ops.finalize != nullptr, r.finalize) << r.type;
        EXPECT_EQ(ops.verify != nullptr, r.verify) << r.type;
    }
}

// ---- curves

TEST(CurveTable, IndexOfEngineIds) {
    // The engine's id is not always the table index: 34 is found at 20, while 1, 2 and 4 map to
    // themselves.
    EXPECT_EQ(curve_index(1), 1);
    EXPECT_EQ(curve_index(2), 2);
    EXPECT_EQ(curve_index(34), 20);
    EXPECT_EQ(curve_index(4), 4);
    EXPECT_EQ(coordinate_length(4), 66u);
    // 521 bits need 66 bytes, and the next multiple of 8 is 72. On curve 1, 224 bits need 28
    // bytes, which round to 32.
    EXPECT_EQ(rounded_length(4), 72u);
    EXPECT_EQ(rounded_length(1), 32u);
}

// Any engine id, the ones no test names too, gives an entry or none: the
// index the id folds to may lie past the table.
TEST(CurveTable, EveryIdGivesAnEntryOrNone) {
    for (uint32_t id : {0u, 15u, 47u, 63u, 127u, 130u, 258u, 0xFFFFFFFFu}) {
        const CurveParams *c = curve_params(id);
        // The table has gaps, entries whose p is null. A caller must get a null pointer for those
        // and not the empty entry, since it would go on to read the strings.
        if (c) EXPECT_NE(c->p, nullptr) << id;
    }
    EXPECT_EQ(curve_params(47), nullptr);
    EXPECT_NE(curve_params(34), nullptr);
}

// BN_bn2hex returns a string allocated by OpenSSL, so it is copied and then released with
// OPENSSL_free. It writes upper-case digits, two for each byte, and the table's strings are
// compared in that very form.
std::string hex_of(const BIGNUM *b) {
    char *h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    return s;
}

TEST(CurveTable, EveryEntryIsOpenSslsGroup) {
    struct Row {
        int index, nid;
    } rows[] = {{0, NID_X9_62_prime192v1}, {1, NID_secp224r1},        {2, NID_X9_62_prime256v1},
                {3, NID_secp384r1},        {4, NID_secp521r1},        {9, NID_brainpoolP192r1},
                {10, NID_brainpoolP224r1}, {11, NID_brainpoolP256r1}, {12, NID_brainpoolP384r1},
                {15, NID_brainpoolP160r1}, {16, NID_brainpoolP320r1}, {17, NID_brainpoolP512r1},
                {18, NID_secp192k1},       {19, NID_secp224k1},       {20, NID_secp256k1}};
    // With the row count equal to the filled entries, and each row's entry shown to be filled, no
    // curve can be added to the table without a row here to check it.
    int filled = 0;
    for (const CurveParams &c : kCurveTable) filled += c.p != nullptr;
    EXPECT_EQ(filled, static_cast<int>(sizeof rows / sizeof rows[0]));
    for (const Row &r : rows) {
        // Rows use the table index directly, not the engine's id, so id mapping plays no part in
        // this test.
        const CurveParams &c = kCurveTable[r.index];
        ASSERT_NE(c.p, nullptr) << r.index;
        EC_GROUP *g = EC_GROUP_new_by_curve_name(r.nid);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        ASSERT_TRUE(EC_GROUP_get_curve(g, p, a, b, nullptr));
        ASSERT_TRUE(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr));
        EXPECT_EQ(c.p, hex_of(p)) << r.index;
        EXPECT_EQ(c.a, hex_of(a)) << r.index;
        EXPECT_EQ(c.b, hex_of(b)) << r.index;
        EXPECT_EQ(c.gx, hex_of(x)) << r.index;
        EXPECT_EQ(c.gy, hex_of(y)) << r.index;
        EXPECT_EQ(c.order, hex_of(EC_GROUP_get0_order(g))) << r.index;
        // Rebuilt in the table's form, two upper-case digits for each byte. For a group without a
        // seed the loop does not run, and the table must hold an empty string.
        std::string seed;
        for (size_t i = 0; i < EC_GROUP_get_seed_len(g); ++i) {
            // Two digits and the terminating zero.
            char two[3];
            std::snprintf(two, sizeof two, "%02X", EC_GROUP_get0_seed(g)[i]);
            seed += two;
        }
        EXPECT_EQ(c.seed, seed) << r.index;
        for (BIGNUM *n : {p, a, b, x, y}) BN_free(n);
        EC_GROUP_free(g);
    }
}

// Values are written big-endian at the end of the buffer with zeros before them: the odd-length
// "1FF" becomes 01 FF in bytes 64 and 65. "0102" needs two bytes, so a length of 1 is refused
// instead of cutting the value short.
TEST(CurveTable, ValuesFillTheirLength) {
    uint8_t v[66];
    ASSERT_TRUE(curve_value("1FF", 66, v));
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[64], 0x01);
    EXPECT_EQ(v[65], 0xFF);
    EXPECT_FALSE(curve_value("0102", 1, v));
}

// ---- the output dump

TEST(OutputVerify, DumpsEveryByteEightALine) {
    // Lengths 10 and 8 cover a partly filled last line and an exactly filled one: 10 bytes give
    // lines at offsets 0x0000 and 0x0008, 8 bytes give one line and no empty second. The heading
    // is printed before and after each output.
    TestThreadCtx t;
    t.verify = 1;
    t.output_count = 2;
    uint8_t a[10], b[8];
    for (int i = 0; i < 10; ++i) a[i] = static_cast<uint8_t>(i);
    std::memset(b, 0xAB, sizeof b);
    uint8_t *outputs[2] = {a, b};
    const uint32_t lengths[2] = {10, 8};
    OutputCapture capture;
    test_output_verify(&t, outputs, lengths);
    EXPECT_EQ(capture.text(),
              "\nOUTPUT DATA:\n0x0000 : 00 01 02 03 04 05 06 07 \n0x0008 : 08 09 \n\nOUTPUT DATA:\n"
              "\nOUTPUT DATA:\n0x0000 : ab ab ab ab ab ab ab ab \n\nOUTPUT DATA:\n");
}

// One capture spans the three calls, so the single line expected at the end also shows that the
// first two print nothing. Only a null array with a non-zero count is reported as invalid.
TEST(OutputVerify, NothingWithoutTheFlagOrOutputs) {
    TestThreadCtx t;
    uint8_t a[4] = {};
    uint8_t *outputs[1] = {a};
    const uint32_t lengths[1] = {4};
    OutputCapture capture;
    t.output_count = 1;
    test_output_verify(&t, outputs, lengths);  // verify flag clear
    t.verify = 1;
    t.output_count = 0;
    test_output_verify(&t, outputs, lengths);  // no outputs (HMAC verify)
    t.output_count = 1;
    test_output_verify(&t, nullptr, lengths);
    EXPECT_EQ(capture.text(), "Invalid output response\n");
}

}  // namespace
