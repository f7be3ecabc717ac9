// Client helpers: result texts, the two prompts, the unlockCO template, the
// cache print-out and password blocks opened again with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_helpers.h"
#include "temp_dir.h"
#include "zym2_helpers.h"
#include "zym2_status.h"

namespace {

using namespace amberw;

TEST(ResultTexts, OwnCodesAndTheRest) {
    const std::pair<int, const char *> rows[] = {
        {0, "success"},
        {-1, "invalid data or context or response"},
        {-2, "connection lost with peer"},
        {-3, "memory allocation failure"},
        {-4, "request or response timed out"},
        {-5, "unknown"},
        {-7, "ssl write failed"},
        {-9, "ssl write failed"},
        {-10, "ssl write failed"},
        {-8, "ssl read failed"},
        {-11, "E2E decrypt failed."},
    };
    for (const auto &[code, text] : rows) EXPECT_STREQ(result_to_string(code), text) << code;
    // The code -6 has no text of its own among the client's results. It is looked up as a status
    // by its 32-bit pattern, 0xFFFFFFFA, and must give the same text as the library.
    EXPECT_STREQ(result_to_string(-6), Zym2ResultAsString(static_cast<uint32_t>(-6)));
    EXPECT_STREQ(result_to_string(0x40000101), "Failed to allocate the memory");
}

// Answers typed on the prompt's input, one line after another.
struct Typed {
    // The stream covers text.size() bytes and leaves out the added zero, so the prompt meets end
    // of input right after the last typed character. An empty text uses /dev/null because fmemopen
    // may refuse a size of zero.
    explicit Typed(const std::string &text) : buf(text + '\0') {
        f = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(buf.data(), text.size(), "r");
        set_prompt_input(f);
    }
    // The prompt is taken off the stream before the stream is closed, so it never holds a closed
    // FILE. The buffer outlives both, as members are destroyed after this body has run.
    ~Typed() {
        set_prompt_input(nullptr);
        if (f) std::fclose(f);
    }
    std::string buf;
    FILE *f = nullptr;
};

// Asks the question with the given typed lines and returns 0 for yes and 1 for no. The input stays
// installed until the function returns, so one call can cover several rounds of the question.
int confirm(const std::string &typed, std::string *printed) {
    Typed in(typed);
    testing::internal::CaptureStdout();
    int rc = print_message_and_read_confirmation("CAUTION\n", nullptr, true);
    *printed = testing::internal::GetCapturedStdout();
    return rc;
}

TEST(Prompts, YesNoTakesExactAnswersOnly) {
    std::string out;
    EXPECT_EQ(confirm("Y\n", &out), 0);
    EXPECT_EQ(out, "CAUTION\n\nDo you want to continue(y/n)?");
    EXPECT_EQ(confirm("n\n", &out), 1);
    // Each wrong answer uses up its whole line and the question is asked again. "yes" is not taken
    // for y, and the space after Y spoils that answer, so three questions and two complaints are
    // printed before N ends it.
    EXPECT_EQ(confirm("yes\nY \nN\n", &out), 1);
    EXPECT_EQ(out,
              "CAUTION\n\nDo you want to continue(y/n)?Invalid option, please type 'y' or "
              "'n'\n\nDo you want to continue(y/n)?Invalid option, please type 'y' or "
              "'n'\n\nDo you want to continue(y/n)?");
    // Without this rule a closed input would make the prompt repeat its question without end.
    EXPECT_EQ(confirm("", &out), 1) << "end of input answers n";
    testing::internal::CaptureStdout();
    // With false as the last argument the text is printed and 0 returned at once: no question
    // appears and no input is set up for it.
    EXPECT_EQ(print_message_and_read_confirmation("text", nullptr, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "text");
}

// The full words are matched with their exact capitals: "Retry" gives R, but "retry" gives 0. A
// single character comes back as typed, even x, so the caller has to decide what it accepts. The
// question is printed once and not repeated after an unknown answer.
TEST(Prompts, RetryIgnoreAbort) {
    const std::pair<const char *, int> rows[] = {
        {"r\n", 'r'},     {"retry\n", 0},      {"Retry\n", 'R'}, {"Ignore\n", 'I'},
        {"Abort\n", 'A'}, {"rollBack\n", 'B'}, {"\n", 0},        {"x\n", 'x'},
    };
    for (const auto &[typed, want] : rows) {
        Typed in(typed);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_confirmation_option(nullptr), want) << typed;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nRetry/Ignore/Abort?(R/I/A):");
    }
}

// A file that cannot be opened gives an empty string, which the comparisons then report as a
// difference.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(UnlockCoTemplate, CreatedOnceAndReadPerNode) {
    aw::TempDir dir("aw-mgmt-unlockco");
    std::string path = dir.file("unlock.json");
    ASSERT_EQ(create_unlockCO_template_file(path.c_str()), 0);
    std::string text = slurp(path);
    EXPECT_NE(text.find("\"Unlock CO signatures\""), std::string::npos);
    EXPECT_NE(text.find("\"Node 0\""), std::string::npos);
    EXPECT_NE(text.find("\"Node 31\""), std::string::npos);
    // A fresh template holds an empty path for each node, and that counts as no path: the result
    // is null, with a message.
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_unlockCO_sign_path_for_node(path.c_str(), 3), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sign filepath does not exist\n");

    std::string edited = text;
    // This depends on the template being written without a space after the colon; another JSON
    // layout would fail the assertion on the position below.
    std::string key = "\"Node 31\":\"\"";
    size_t at = edited.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    edited.replace(at, key.size(), "\"Node 31\":\"" + std::string(255, 'a') + "\"");
    std::ofstream(path) << edited;
    // A second call returns 1 and leaves the file alone, so paths already filled in by hand are
    // kept.
    EXPECT_EQ(create_unlockCO_template_file(path.c_str()), 1) << "an existing file stays";
    EXPECT_EQ(slurp(path), edited);
    char *got = get_unlockCO_sign_path_for_node(path.c_str(), 31);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), std::string(255, 'a'));
    // The returned path is heap memory that belongs to the caller and is released with free.
    std::free(got);

    // One character more than the longest accepted path of 255. It must be refused as a whole, not
    // cut short to a different file name.
    edited.replace(edited.find(std::string(255, 'a')), 255, std::string(256, 'a'));
    std::ofstream(path) << edited;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_unlockCO_sign_path_for_node(path.c_str(), 31), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to read signature filepath from template file\n");
}

// Builds one entry as a 4-byte type, a 4-byte length, both with the high byte first, and then the
// value's characters. Type 2 with "12" gives 00 00 00 02 00 00 00 02 31 32. Only the low bytes are
// filled, so type and length must stay below 256.
std::vector<uint8_t> cache_entry(uint32_t type, const std::string &value) {
    std::vector<uint8_t> e = {0, 0, 0, static_cast<uint8_t>(type),
                              0, 0, 0, static_cast<uint8_t>(value.size())};
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

TEST(PregenCache, TerminalAndFile) {
    std::vector<uint8_t> list = cache_entry(1, "255");
    std::vector<uint8_t> second = cache_entry(2, "12");
    list.insert(list.end(), second.begin(), second.end());
    // The names come from the client's own table, so the test fixes the layout and not the
    // spelling. Both must be non-null, as they are used as strings below.
    const char *n1 = get_curve_name_from_type(1), *n2 = get_curve_name_from_type(2);
    ASSERT_TRUE(n1 && n2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_pregen_cache(nullptr, list.data(), static_cast<uint32_t>(list.size()), 0), 0u);
    char expect[256];
    std::snprintf(expect, sizeof expect, "\t%-24s : %s\n\t%-24s : %s\n", n1, "255", n2, "12");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expect);

    aw::TempDir dir("aw-mgmt-cache");
    std::string path = dir.file("cache.txt");
    EXPECT_EQ(dump_pregen_cache(path.c_str(), list.data(), static_cast<uint32_t>(list.size()), 4),
              0u);
    // The file form differs from the terminal form: the terminal shows the values as text, while
    // here "255" becomes "Not Defined" and "12" becomes the hexadecimal word 0x0000000c.
    EXPECT_EQ(slurp(path), "\t----------------\n\t\tSERVER 4\n\t----------------\n\n" +
                               std::string(n1) + "\nNot Defined\n" + n2 + "\n0x0000000c\n");
    // In order: an empty list, a header one byte short of eight, a length of 9 with a single byte
    // behind it, and an entry with length zero. The two cut-off entries share one status, the two
    // empty cases the other.
    const std::pair<std::vector<uint8_t>, uint32_t> bad[] = {
        {{}, 0x40000102},
        {{0, 0, 0, 1, 0, 0, 0}, 0x40000117},
        {{0, 0, 0, 1, 0, 0, 0, 9, '1'}, 0x40000117},
        {{0, 0, 0, 1, 0, 0, 0, 0}, 0x40000102},
    };
    for (const auto &[bytes, status] : bad)
        EXPECT_EQ(dump_pregen_cache(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), 0),
                  status);
}

// Opens a password block with OpenSSL: IV, then AES-256-CBC without
// OpenSSL's own padding.
std::vector<uint8_t> open_block(const uint8_t *key, const uint8_t *block, size_t len) {
    std::vector<uint8_t> out(len);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, block);
    // With padding left on, OpenSSL would strip the pad bytes, and the test could not compare
    // them.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, out.data(), &n1, block + 16, static_cast<int>(len - 16));
    EVP_DecryptFinal_ex(c, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    // The buffer was sized for the whole block, IV included, so it is cut to what was decrypted. A
    // block of 32 bytes gives 16.
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

TEST(PasswordBlock, OpensWithOpenSslForBothNonceSizes) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    struct {
        uint16_t nonce_len;
        uint32_t out_len;
        uint8_t pad;
    } rows[] = {{4, 32, 1}, {16, 48, 5}};
    // The lengths follow from the layout. Password 7, handle 4 and nonce 4 make 15, so one pad
    // byte fills 16, and the IV brings the block to 32. With a nonce of 16 the sum is 27, five pad
    // bytes fill 32, and the block is 48.
    for (const auto &r : rows) {
        NonceBlock nb{};
        nb.nonce_len = r.nonce_len;
        for (int i = 0; i < r.nonce_len; ++i) nb.nonce[i] = static_cast<uint8_t>(i + 1);
        uint8_t out[64];
        uint32_t out_len = 0;
        ASSERT_EQ(encrypt_pswd2(0xC1234567, "secret7", 7, out, &out_len, key, 32, &nb), 0u);
        EXPECT_EQ(out_len, r.out_len);
        std::vector<uint8_t> plain = open_block(key, out, out_len);
        // The handle follows the password with its high byte first and its two top bits cleared:
        // 0xC1234567 goes in as 01 23 45 67.
        std::vector<uint8_t> want = {'s', 'e', 'c', 'r', 'e', 't', '7', 0x01, 0x23, 0x45, 0x67};
        want.insert(want.end(), nb.nonce, nb.nonce + r.nonce_len);
        // Each pad byte holds the number of pad bytes, so five of them are all 5.
        want.insert(want.end(), r.pad, r.pad);
        EXPECT_EQ(plain, want) << "nonce " << r.nonce_len;
    }
}

TEST(PasswordBlock, RefusedLengthsReadNoKeyFile) {
    NonceBlock nb{};
    uint8_t out[64];
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(encrypt_pswd(0, std::string(33, 'x').c_str(), 33, out, &len, &nb), 0x40000206u);
    EXPECT_EQ(encrypt_pswd(0, "short", 5, out, &len, &nb), 0x40000206u);
    EXPECT_EQ(encrypt_pswd(0, "", 0, out, &len, &nb), 0x40000206u);
    // Three calls are refused but only two messages appear, so one of the refusals returns its
    // status without printing. No complaint about a key file is among them, which shows that the
    // length is checked first.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "min pswd len 7 and max pswd len 32\nmin pswd len 7 and max pswd len 32\n");
}

TEST(PasswordBlock, PartitionKeyFileUnderTheDeviceDirectory) {
    aw::TempDir dir("aw-mgmt-pek");
    ASSERT_EQ(setenv("AW_ROOT", dir.path().c_str(), 1), 0);
    std::string vtqx = dir.path() + "/hsm/vtqx0";
    ASSERT_EQ(std::system(("mkdir -p " + vtqx).c_str()), 0);
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 3);
    // The number in the file name is the handle's top byte: 0x05000001 belongs to pek.key_5. The
    // temporary stream closes at the end of the statement, so the key is on disk before
    // encrypt_pswd reads it.
    std::ofstream(vtqx + "/pek.key_5", std::ios::binary).write(reinterpret_cast<char *>(key), 32);
    NonceBlock nb{};
    nb.nonce_len = 4;
    uint8_t out[64];
    uint32_t len = 0;
    ASSERT_EQ(encrypt_pswd(0x05000001, "password", 8, out, &len, &nb), 0u);
    std::vector<uint8_t> plain = open_block(key, out, len);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 8), "password");
    testing::internal::CaptureStdout();
    // The top byte is now 6 and no key was written for it. The call must fail rather than fall
    // back on the key of partition 5.
    EXPECT_EQ(encrypt_pswd(0x06000001, "password", 8, out, &len, &nb), 0x4000022bu);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "failed to read password encryption key from the file "),
              std::string::npos);
    // The directory is removed with dir, so later tests must not find the variable still pointing
    // at it.
    unsetenv("AW_ROOT");
}

TEST(Tables, MechanismsCurvesKeyTypes) {
    EXPECT_EQ(get_wrap_mechanism(0), 0x1085);
    EXPECT_EQ(get_wrap_mechanism(4), 0x1091);
    // Index 4 is the last entry of the table and 5 the first past it, which gives -1; the sign
    // table below is tested at its end in the same way, with 20 and 21.
    EXPECT_EQ(get_wrap_mechanism(5), -1);
    EXPECT_EQ(get_sign_mechanism(0), 0x6);
    EXPECT_EQ(get_sign_mechanism(20), 0x1048);
    EXPECT_EQ(get_sign_mechanism(21), -1);
    EXPECT_EQ(get_key_type(6), 0);
    EXPECT_EQ(get_key_type(116), 1);
    EXPECT_EQ(get_key_type(408), 3);
    EXPECT_EQ(get_key_type(1), -1);
    EXPECT_EQ(get_openssl_curve_id(415), 415);
    EXPECT_EQ(get_openssl_curve_id(734), 734);
    testing::internal::CaptureStdout();
    // An unsupported curve gives 0 here, not the -1 of the lookups above, and prints a message.
    EXPECT_EQ(get_openssl_curve_id(728), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid EC Curve ID 728\n");
    EXPECT_TRUE(validate_serverID_in_range(31));
    EXPECT_FALSE(validate_serverID_in_range(32));
    // Cast to unsigned, -1 becomes 0xFFFFFFFF, so the upper bound of 31 alone refuses it.
    EXPECT_FALSE(validate_serverID_in_range(static_cast<uint32_t>(-1)));
}

}  // namespace
