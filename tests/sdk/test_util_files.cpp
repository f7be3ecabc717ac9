// File helpers and partition backup files, on real files in a fresh
// temporary directory per test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym2_helpers.h"

namespace {

// Runs the file writers and readers, the file name checks and the backup hash and signature
// helpers on real files, and compares status codes, file contents and console text. Tests reach
// the disk through dir_, the fixture's own directory, so one test's files cannot meet another's.
// Where a helper prints on failure, the test brackets the call with CaptureStdout and
// GetCapturedStdout, which keeps the text out of the log and lets it be compared. The sort test
// needs no files and stands outside the fixture.
class Files : public ::testing::Test {
  protected:
    testutil::TempDir dir_;
};

TEST_F(Files, WriteAppendClear) {
    std::string p = dir_.file("f");
    EXPECT_EQ(write_file(p.c_str(), testutil::bytes("abc"), 3), 0u);
    EXPECT_EQ(append_file(p.c_str(), testutil::bytes("de"), 2), 0u);
    EXPECT_EQ(testutil::read_all(p), "abcde");
    // Appending zero bytes counts as a failed write, not as a successful no-op, so callers must
    // not pass an empty block.
    EXPECT_EQ(append_file(p.c_str(), testutil::bytes("x"), 0), ZYM2_ERR_WRITE_FILE);
    // A write replaces the old content instead of overlaying it: the five bytes "abcde" become the
    // single byte "z".
    EXPECT_EQ(write_file(p.c_str(), testutil::bytes("z"), 1), 0u);
    EXPECT_EQ(testutil::read_all(p), "z");
    EXPECT_EQ(clear_file(p.c_str()), 0u);
    EXPECT_EQ(testutil::read_all(p), "");

    // The parent directories do not exist, so the open itself fails for all three writers.
    std::string bad = dir_.file("no/such/f");
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_file(bad.c_str(), testutil::bytes("a"), 1), ZYM2_ERR_OPEN_FILE);
    EXPECT_EQ(append_file(bad.c_str(), testutil::bytes("a"), 1), ZYM2_ERR_OPEN_FILE);
    EXPECT_EQ(clear_file(bad.c_str()), ZYM2_ERR_OPEN_FILE);
    EXPECT_EQ(write_file(nullptr, testutil::bytes("a"), 1), ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(append_file(p.c_str(), nullptr, 1), ZYM2_ERR_INVALID_INPUT);
    // The text pins who speaks: write_file and append_file each name the path, clear_file fails
    // silently, and the two null messages run together because they end without a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open file '" + bad + "' for writing.\n" + "Could not open file '" + bad +
                  "' for writing.\n" + "Null parameters are passedNull parameters are passed");
}

// A link planted at the path is not written through and a pipe there is
// refused at once, for every writer; a new file gets the umask's mode as
// fopen's did.
TEST_F(Files, WritersRefuseLinksAndPipes) {
    const std::string target = dir_.file("target");
    ASSERT_EQ(write_file(target.c_str(), testutil::bytes("keep"), 4), 0u);
    // The link leads to a regular file with known content, while the pipe has no reader yet. A
    // plain blocking open for writing would wait on such a pipe, and the test would hang rather
    // than fail.
    const std::string link = dir_.file("link"), fifo = dir_.file("fifo");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &p : {link, fifo}) {
        SCOPED_TRACE(p);
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_file(p.c_str(), testutil::bytes("x"), 1), ZYM2_ERR_OPEN_FILE);
        EXPECT_EQ(append_file(p.c_str(), testutil::bytes("x"), 1), ZYM2_ERR_OPEN_FILE);
        EXPECT_EQ(clear_file(p.c_str()), ZYM2_ERR_OPEN_FILE);
        // There are two messages for three refusals because clear_file prints nothing. The capture
        // has to be collected in each round, since only one can be active at a time.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Could not open file '" + p + "' for writing.\nCould not open file '" + p +
                      "' for writing.\n");
    }
    // All three writers have been tried on the link by now, so a truncation by clear_file would
    // show here as well as a stray write.
    EXPECT_EQ(testutil::read_all(target), "keep");
    // A pipe with a reader opens at once: it is still refused, and nothing
    // reaches the reader.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the read end open although no writer exists; without it this open would
    // block.
    ASSERT_GE(reader, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_file(fifo.c_str(), testutil::bytes("x"), 1), ZYM2_ERR_OPEN_FILE);
    EXPECT_EQ(append_file(fifo.c_str(), testutil::bytes("x"), 1), ZYM2_ERR_OPEN_FILE);
    testing::internal::GetCapturedStdout();
    char got = 0;
    // A result of 0 is end of file: no byte is queued and no writer still holds the pipe. A
    // delivered byte would give 1, and a leaked write descriptor would give -1.
    EXPECT_EQ(read(reader, &got, 1), 0);
    close(reader);
    // The umask belongs to the whole process, so it is fixed just for this one creation and
    // restored before any assertion can leave the test. With 022, a requested mode of 0666 becomes
    // 0644.
    mode_t old = umask(022);
    const std::string fresh = dir_.file("fresh");
    EXPECT_EQ(write_file(fresh.c_str(), testutil::bytes("a"), 1), 0u);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The backup directory's hash and signature are the owner's alone and are
// never written through a planted link.
TEST_F(Files, BackupHashAndSignatureModesAndLinks) {
    const std::string hash = "0123456789abcdef0123456789abcdef";
    std::string sig(256, '\x7e');
    EXPECT_EQ(SaveHash(testutil::bytes(hash), 32, 0, dir_.path().c_str(), 0), 0);
    EXPECT_EQ(SaveSig(testutil::bytes(sig), dir_.path().c_str()), 0);
    for (const char *name : {"hash", "signature"}) {
        struct stat st {};
        // lstat looks at the entry itself, so a link in place of the file would not pass with its
        // target's mode.
        ASSERT_EQ(lstat(dir_.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        const std::string target = dir_.file(std::string(name) + ".elsewhere");
        // Each saved file is now swapped for a link to a neighbour holding "keep". The second
        // round of saves then meets the links under the very names it wants to write.
        ASSERT_EQ(write_file(target.c_str(), testutil::bytes("keep"), 4), 0u);
        ASSERT_EQ(unlink(dir_.file(name).c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), dir_.file(name).c_str()), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(SaveHash(testutil::bytes(hash), 32, 0, dir_.path().c_str(), 0), -1);
    EXPECT_EQ(SaveSig(testutil::bytes(sig), dir_.path().c_str()), -1);
    // The messages are dropped here; what counts is the -1 and the untouched targets below.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testutil::read_all(dir_.file("hash.elsewhere")), "keep");
    EXPECT_EQ(testutil::read_all(dir_.file("signature.elsewhere")), "keep");
}

TEST_F(Files, ReadFileLimits) {
    // The buffer size is the largest accepted file size: 250 bytes fit in 250, and 251 are refused
    // outright rather than cut. An empty file is an error of its own.
    struct Case {
        const char *name;
        std::string content;
        uint32_t buf_size;
        StatusCode rc;
        const char *message_start;
    } cases[] = {
        {"fits exactly", std::string(250, 'q'), 250, 0, ""},
        {"one byte too large", std::string(251, 'q'), 250, ZYM2_ERR_INVALID_INPUT, "read_file:"},
        {"empty", "", 10, ZYM2_ERR_READ_FILE, "Empty file "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir_.write("r", c.content);
        // Eight guard bytes of 0xEE follow the usable part, so a read past buf_size shows up even
        // when the call reports an error.
        std::vector<uint8_t> buf(c.buf_size + 8, 0xEE);
        // The odd start value proves that a failing call resets the length to 0 instead of leaving
        // it alone.
        uint32_t len = 77;
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_file(p.c_str(), buf.data(), c.buf_size, &len), c.rc);
        std::string out = testing::internal::GetCapturedStdout();
        // rfind with position 0 tests for a prefix. The empty prefix of the successful row matches
        // any output.
        EXPECT_EQ(out.rfind(c.message_start, 0), 0u) << out;
        EXPECT_EQ(len, c.rc ? 0u : c.content.size());
        EXPECT_TRUE(
            std::all_of(buf.begin() + c.buf_size, buf.end(), [](uint8_t b) { return b == 0xEE; }));
        if (!c.rc) {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), c.content);
        }
    }
    uint8_t b[4];
    uint32_t len = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_file(dir_.file("missing").c_str(), b, 4, &len), ZYM2_ERR_OPEN_FILE);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open file '" + dir_.file("missing") + "' for reading.\n");
}

TEST_F(Files, ReadUserFile) {
    uint32_t len = 9;
    // The pointer starts out as an unusable address, so the call must replace it and cannot rely
    // on what it held.
    uint8_t *buf = reinterpret_cast<uint8_t *>(1);
    // The content has a zero byte in the middle, hence the explicit length of 4; string handling
    // in the reader would stop after two bytes.
    std::string sig = dir_.write("sig", std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(read_user_file(sig.c_str(), &len, &buf), 0u);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), std::string("\x01\x02\x00\x03", 4));
    // The returned buffer belongs to the caller and is released with free.
    std::free(buf);
    testing::internal::CaptureStdout();
    // A missing file and an empty one give different codes, and the length drops from the earlier
    // 4 to 0.
    EXPECT_EQ(read_user_file(dir_.file("none").c_str(), &len, &buf), ZYM2_ERR_INVALID_ARGS);
    EXPECT_EQ(len, 0u);
    std::string empty = dir_.write("empty", "");
    EXPECT_EQ(read_user_file(empty.c_str(), &len, &buf), ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\tError: Signature file " + dir_.file("none") + " not found\n" +
                  "\n\tError: Empty signature file: " + empty + "\n");
}

TEST_F(Files, NamesAndAccess) {
    EXPECT_EQ(is_valid_file_name("key.pem"), 1);
    testing::internal::CaptureStdout();
    // A leading dash is refused, which keeps a command line option from being taken as a file
    // name.
    EXPECT_EQ(is_valid_file_name("-f"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\tInvalid file name \"-f\"\n");
    std::string f = dir_.write("readable", "x");
    EXPECT_TRUE(is_accessible_file(f.c_str()));
    EXPECT_FALSE(is_accessible_file(dir_.path().c_str()));  // a directory
    EXPECT_FALSE(is_accessible_file(dir_.file("none").c_str()));
}

TEST(BackupKeyFiles, SortByNumber) {
    // The number after the last underscore decides, not the directory or the numbers before it:
    // the keys are 10, 2, 1 and 4294967295. Text order would place these names differently.
    std::vector<const char *> names = {"/b/key_3_10", "key_1_2", "/x/y/key_9_1",
                                       "/b/key_0_4294967295"};
    std::qsort(names.data(), names.size(), sizeof names[0], cmpstring_nodeid);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
              (std::vector<std::string>{"/x/y/key_9_1", "key_1_2", "/b/key_3_10",
                                        "/b/key_0_4294967295"}));
    // Handles of nodes 16 and above carry bit 31; they still sort above 0.
    std::vector<const char *> handles = {"/d/key_2415919104", "/d/key_7", "/d/key_0"};
    // 2415919104 is 0x90000000. Read as a signed 32-bit number it would be negative and land in
    // front of key_0.
    std::qsort(handles.data(), handles.size(), sizeof handles[0], cmpstring_nodeid);
    EXPECT_EQ(std::vector<std::string>(handles.begin(), handles.end()),
              (std::vector<std::string>{"/d/key_0", "/d/key_7", "/d/key_2415919104"}));
    const char *a = "key_5";
    testing::internal::CaptureStdout();
    // A null argument compares as equal and prints a message, so the comparator never needs to
    // dereference it.
    EXPECT_EQ(cmpstring_nodeid(&a, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Null parameters are passed");
}

TEST_F(Files, BackupHashAndSignature) {
    const std::string hash = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(SaveHash(testutil::bytes(hash), 32, 0, dir_.path().c_str(), 0), 0);
    // The third argument selects a partition subdirectory and the last one its number. Nothing
    // here creates partition_3 beforehand, so SaveHash has to.
    EXPECT_EQ(SaveHash(testutil::bytes(hash), 16, 1, dir_.path().c_str(), 3), 0);
    EXPECT_EQ(testutil::read_all(dir_.file("hash")), hash);
    EXPECT_EQ(testutil::read_all(dir_.file("partition_3/hash")), hash.substr(0, 16));

    uint8_t buf[64];
    uint32_t len = sizeof buf;
    EXPECT_EQ(ReadHash(dir_.path().c_str(), buf, &len, 0, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), hash);
    len = sizeof buf;
    // ReadHash takes the partition number before the flag, the reverse of SaveHash's order;
    // swapping 3 and 1 would still compile.
    EXPECT_EQ(ReadHash(dir_.path().c_str(), buf, &len, 3, 1), 0);
    EXPECT_EQ(len, 16u);
    // On entry the length is the buffer's capacity, on success the number of bytes read. 31 is one
    // short of the stored 32.
    len = 31;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadHash(dir_.path().c_str(), buf, &len, 0, 0), -1);
    EXPECT_EQ(ReadHash(dir_.path().c_str(), buf, &len, 4, 1), -1);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Hash buffer is smallFailed to open the hash file: " + dir_.path() + "/partition_4/hash\n");

    std::string sig(256, '\x7e');
    EXPECT_EQ(SaveSig(testutil::bytes(sig), dir_.path().c_str()), 0);
    EXPECT_EQ(testutil::read_all(dir_.file("signature")), sig);
    testing::internal::CaptureStdout();
    // SaveSig does not create a missing directory, unlike SaveHash with its partition directory.
    EXPECT_EQ(SaveSig(testutil::bytes(sig), dir_.file("none").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open the file or directory does not exist " + dir_.path() +
                  "/none/signature \n");
    // A directory name that does not fit the path buffer is refused, not cut.
    std::string longdir = dir_.path() + "/" + std::string(300, 'd');
    testing::internal::CaptureStdout();
    EXPECT_EQ(SaveHash(testutil::bytes(hash), 32, 1, longdir.c_str(), 1), -1);
    testing::internal::GetCapturedStdout();
}

}  // namespace
