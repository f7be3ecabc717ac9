// The user's KEK: the environment variable, the operator's file under
// AW_ROOT, the default handle 4, and the checks a chosen key must pass,
// with the key's attribute list scripted through the capturing hook.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "capturing_hook.h"
#include "temp_dir.h"
#include "wrap_test_util.h"
#include "zym2_wrap.h"

namespace {

using namespace wraptest;

// Returned for a value that cannot be parsed, for a bad or unreadable file and for a key with the
// wrong attributes. A handle that is a number but not allowed gives 0x40000110 instead.
constexpr StatusCode kUserKekBadInput = 0x4000021c;

// Gives each test its own AW_ROOT with an empty hsm/data directory and no handle variable, so a
// test that sets up nothing more gets the default.
class UserKek : public HookTest {
  protected:
    void SetUp() override {
        HookTest::SetUp();
        setenv("AW_ROOT", dir_.path().c_str(), 1);
        // The variable may be inherited from the shell that runs the tests, and it would then
        // decide the result of the tests that rely on the file or the default.
        unsetenv("aw_user_kek_handle");
        // mkdir makes one level at a time, so hsm has to come before hsm/data. The config file
        // itself is not created here.
        mkdir((dir_.path() + "/hsm").c_str(), 0755);
        mkdir((dir_.path() + "/hsm/data").c_str(), 0755);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so what is set here would reach later
        // tests in the same binary.
        unsetenv("AW_ROOT");
        unsetenv("aw_user_kek_handle");
        HookTest::TearDown();
    }
    std::string config_path() const { return dir_.path() + "/hsm/data/user_config.json"; }
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // library opens it. Earlier content is replaced.
    void write_config(const std::string &text) { std::ofstream(config_path()) << text; }
    // Scripts the two replies a key check uses up, in order: the first carries just the list's
    // length at offset 12, the second the same length followed by the list itself.
    void answer_list(const Bytes &list) {
        answer(reply_word(0, Layout(16).be32(12, static_cast<uint32_t>(list.size()))));
        Bytes rest = Layout(16).be32(12, static_cast<uint32_t>(list.size()));
        rest.insert(rest.end(), list.begin(), list.end());
        answer(reply_word(0, rest));
    }
    StatusCode kek(uint64_t *out) { return ZymGetUserKEKHandle(0x81234567, out); }

    aw::TempDir dir_;
};

TEST_F(UserKek, EnvironmentValues) {
    struct Row {
        const char *value;
        StatusCode rc;
        uint64_t kek;
        // Requests the HSM should see. Handles 0 and 4 both give the default 4 without asking, and
        // refused values are turned down before anything is sent. 65541 is 65536 + 5, an ordinary
        // key whose attributes have to be fetched, which takes two requests.
        size_t requests;
    } rows[] = {
        {"12a", kUserKekBadInput, 0, 0},
        {"", kUserKekBadInput, 0, 0},
        {"-5", kUserKekBadInput, 0, 0},
        {"4", 0, 4, 0},
        {"0", 0, 4, 0},
        {"131077", 0x40000110, 0, 0},  // node bit, object 5
        {"5", 0x40000110, 0, 0},
        {"65541", 0, 65541, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        // Rows that send nothing leave their scripted answers unused. Without clearing, these
        // would be served to a later row, and the request count would include earlier rows.
        sent().clear();
        log().script.clear();
        setenv("aw_user_kek_handle", r.value, 1);
        answer_list(attr_list(kek_entries()));
        uint64_t k = 0;
        EXPECT_EQ(kek(&k), r.rc);
        if (r.rc == 0) EXPECT_EQ(k, r.kek);
        EXPECT_EQ(sent().size(), r.requests);
        if (r.requests) {
            EXPECT_EQ(sent()[0].opcode, 33);
            EXPECT_EQ(sent()[1].opcode, 34);
            EXPECT_EQ(sent()[1].key_handle, 65541u);
        }
    }
    EXPECT_EQ(ZymGetUserKEKHandle(0, nullptr), kUserKekBadInput);
}

TEST_F(UserKek, NeitherVariableNorFileGivesTheDefault) {
    testing::internal::CaptureStdout();
    uint64_t k = 0;
    EXPECT_EQ(kek(&k), 0u);
    EXPECT_EQ(k, 4u);
    EXPECT_NE(
        captured_stdout().find("To maintain backward compatibility updating with default KEK"),
        std::string::npos);
    // The default key is taken without asking the HSM for its attributes.
    EXPECT_TRUE(sent().empty());
}

TEST_F(UserKek, FileValues) {
    struct Row {
        const char *text;
        StatusCode rc;
        // Searched for in the output. An empty text is found in any string, so for the rows that
        // succeed just the return code is really checked.
        const char *message;
    } rows[] = {
        {"{\"user_kek_handle\": 65541}", 0, ""},
        {"{\"user_kek_handle\": 4}", 0, ""},
        {"{\"user_kek_handle\": 3}", 0x40000110, "Invalid USER KEK value 3"},
        {"{\"user_kek_handle\": ", kUserKekBadInput, "is got corrupted"},
        {"[1]", kUserKekBadInput, "is got corrupted"},
        {"{\"other\": 65541}", kUserKekBadInput,
         "\"user_kek_handle\" tag is missing from user_config.json"},
        {"{\"user_kek_handle\": null}", kUserKekBadInput, "param is not available"},
        {"{\"user_kek_handle\": \"65541\"}", kUserKekBadInput, "Invalid value provided type 6"},
    };
    // The handle rules match those for the variable: 3 is refused with 0x40000110 and 65541 is
    // checked with the HSM. A quoted number is refused, not converted, and a null value gets
    // another message than a missing tag.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        sent().clear();
        log().script.clear();
        write_config(r.text);
        answer_list(attr_list(kek_entries()));
        uint64_t k = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(kek(&k), r.rc);
        EXPECT_NE(captured_stdout().find(r.message), std::string::npos);
    }
}

TEST_F(UserKek, UnreadableFileIsAnErrorNotTheDefault) {
    // A directory can be opened for reading but not read, whereas permission bits would not stop
    // root.
    mkdir(config_path().c_str(), 0755);  // read fails even for root
    uint64_t k = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kek(&k), kUserKekBadInput);
    std::string out = captured_stdout();
    EXPECT_NE(out.find("Unable to access the user_config_file"), std::string::npos);
    // Falling back here would quietly replace the operator's chosen key with handle 4.
    EXPECT_EQ(out.find("default KEK"), std::string::npos);
    EXPECT_EQ(k, 0u);
}

// The file chooses the key: a link planted in its place, a pipe (which
// would block the call) and a file past 64 KiB are refused, not read.
TEST_F(UserKek, FileMustBeARegularFileOfBoundedSize) {
    const std::string elsewhere = dir_.path() + "/elsewhere.json";
    // The target is a good config that would give handle 4, so the refusal can come from nothing
    // but the link.
    std::ofstream(elsewhere) << "{\"user_kek_handle\": 0}";
    ASSERT_EQ(symlink(elsewhere.c_str(), config_path().c_str()), 0);
    uint64_t k = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kek(&k), kUserKekBadInput);
    EXPECT_NE(captured_stdout().find("Unable to access the user_config_file"), std::string::npos);
    EXPECT_EQ(k, 0u);

    // Removes the link and leaves its target alone.
    ASSERT_EQ(unlink(config_path().c_str()), 0);
    // Opening a pipe to read normally waits for a writer, and there is none, so a plain open would
    // show up as a hung test.
    ASSERT_EQ(mkfifo(config_path().c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kek(&k), kUserKekBadInput);
    captured_stdout();

    ASSERT_EQ(unlink(config_path().c_str()), 0);
    // 21 + 65536 + 1 = 65558 bytes. Spaces between JSON tokens do not change the value, so the
    // size is all that is wrong with it.
    std::string big = "{\"user_kek_handle\": 0" + std::string(64 * 1024, ' ') + "}";
    write_config(big);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kek(&k), kUserKekBadInput);
    captured_stdout();
    // Within the bound the same file is read.
    write_config("{\"user_kek_handle\": 0" + std::string(1000, ' ') + "}");
    EXPECT_EQ(kek(&k), 0u);
    EXPECT_EQ(k, 4u);

    // The bound itself: 64 KiB is read, one byte more is not.
    const std::string head = "{\"user_kek_handle\": 0", tail = "}";
    for (size_t size : {size_t{64 * 1024}, size_t{64 * 1024 + 1}}) {
        SCOPED_TRACE(size);
        // Pads to the exact size: for 65536 bytes that is 65536 - 21 - 1 = 65514 spaces.
        write_config(head + std::string(size - head.size() - tail.size(), ' ') + tail);
        // Clears the 4 left by the previous successful read, which would fail the check for the
        // refused size.
        k = 0;
        testing::internal::CaptureStdout();
        StatusCode rc = kek(&k);
        captured_stdout();
        EXPECT_EQ(rc, size == 64 * 1024 ? 0u : kUserKekBadInput);
        EXPECT_EQ(k, size == 64 * 1024 ? 4u : 0u);
    }
}

TEST_F(UserKek, ChosenKeyMustBeAUserKek) {
    setenv("aw_user_kek_handle", "65541", 1);
    struct Row {
        const char *name;
        // Each row starts from a list that passes and changes one thing. The rows pick entries by
        // position (0, 3 and 6), so they depend on the order in which kek_entries() returns them.
        Entries entries;
        StatusCode rc;
        const char *message;
    } rows[] = {
        {"AES-128", kek_entries(16), kUserKekBadInput,
         "Invalid [353] attribute with 16 key size for this operation. User KEK should be 32 key "
         "size"},
        {"not AES",
         [] {
             auto e = kek_entries();
             e[3].second = {21};
             return e;
         }(),
         kUserKekBadInput, "User KEK should be AES"},
        {"private key",
         [] {
             auto e = kek_entries();
             e[0].second = {3};
             return e;
         }(),
         kUserKekBadInput, "Invalid key class for this operation 3"},
        {"may not wrap",
         [] {
             auto e = kek_entries();
             e[6].second = {0};
             return e;
         }(),
         kUserKekBadInput, "Invalid [262] attribute with value 0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Drops any answers a row left behind, so that each row is judged on its own list.
        log().script.clear();
        answer_list(attr_list(r.entries));
        uint64_t k = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(kek(&k), r.rc);
        EXPECT_NE(captured_stdout().find(r.message), std::string::npos);
    }
    // An entry that runs past the list.
    Bytes bad = attr_list(kek_entries());
    // Overwrites the last entry's length word, which sits just before its single value byte, so
    // that it claims 50 bytes where one is left.
    put_be32(bad.data() + bad.size() - 5, 50);
    log().script.clear();
    answer_list(bad);
    uint64_t k = 0;
    // A malformed list has its own code, apart from the one for a well-formed list that describes
    // an unsuitable key.
    EXPECT_EQ(kek(&k), 0x4000008cu);
}

}  // namespace
