// The backup precursor files: golden "precursor.data" and "backup.info" for
// two precursors, the path limit, a constant filling its whole field, and a
// directory that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zym3_helpers.h"

namespace {

// Checks savePrecursorInfo by running it on temporary directories and comparing the two files it
// leaves with what the given precursor should yield. A builder fills a precursor from a few
// inputs, and small helpers read a file back whole, test for a path and print key check values the
// way the info file does. Other tests cover refusals, where the return code is compared and, for
// paths that must stay untouched, what is on disk. The loops over cases make a new directory per
// pass, so no pass sees files from the one before.
std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// F_OK asks only whether the path resolves, not whether it can be read, and it follows links.
bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// The byte arrays get different patterns, so a swapped field shows in the hex: with seed 0x10 the
// vendor value runs from 0x10 to 0x2F, the MCO value starts at 0xF0, the PCO value goes 0, 7, 14
// up to 217, and the MAC is 0xAB throughout.
BackupPrecursor sample(uint8_t version, uint8_t policy, const char *constant, uint8_t seed) {
    BackupPrecursor p;
    // Zeroed first because precursor.data is compared with the raw struct, so bytes not set below
    // must be known too.
    std::memset(&p, 0, sizeof p);
    p.version = version;
    p.policy = policy;
    p.reserved[0] = 0x5A;
    // strncpy pads a short constant with zeros, but adds no terminator to one that fills the
    // field.
    std::strncpy(p.backup_constant, constant, sizeof p.backup_constant);
    for (int i = 0; i < 32; ++i) {
        p.vendor_ekcv[i] = static_cast<uint8_t>(seed + i);
        p.mco_ekcv[i] = static_cast<uint8_t>(0xF0 ^ i);
        p.pco_ekcv[i] = static_cast<uint8_t>(i * 7);
        p.mac[i] = static_cast<uint8_t>(0xAB);
    }
    return p;
}

// Writes the high half of each byte first, so 0xAB becomes "AB"; the length is fixed at the 32
// bytes of a check value or MAC.
std::string hex(const uint8_t *b) {
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

TEST(SavePrecursorInfo, GoldenFilesForTwoPrecursors) {
    struct Row {
        const char *name;
        BackupPrecursor p;
        std::string head;  // lines before the hex values
        std::string tail;  // lines after them
    };
    // policy: bit 7 eIDAS, bit 6 PBKDF2, bits 5-4 FIPS, bit 2 downgrade, bits 1-0 MTLS
    const Row rows[] = {
        {"policies off, FIPS 0, no downgrade", sample(1, 0x00, "CONST-A", 0x10),
         "Precursor version : 1\neiDAS Policy : Disabled\nPBKDF2 Policy : Disabled\n"
         "Backup Constant : CONST-A\n",
         "Fips State : 0 [non-FIPS mode with single factor authentication]\n"
         "MTLS Enforce Policy : 0\nBackup for downgrade : No\n"},
        {"policies on, FIPS 3, downgrade", sample(2, 0xF6, "backup constant 2", 0x80),
         "Precursor version : 2\neiDAS Policy : Enabled\nPBKDF2 Policy : Enabled\n"
         "Backup Constant : backup constant 2\n",
         "Fips State : 3 [FIPS mode with two factor authentication]\n"
         "MTLS Enforce Policy : 2\nBackup for downgrade : Yes\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        aw::TempDir dir("zym3-precursor");
        ASSERT_EQ(savePrecursorInfo(dir.path().c_str(), &r.p), 0u);
        // The data file is the struct's memory image, so a change in its layout changes the file
        // format as well.
        EXPECT_EQ(read_all(dir.file("precursor.data")),
                  std::string(reinterpret_cast<const char *>(&r.p), sizeof r.p));
        const std::string want = r.head + "Vendor eKCV : 0x" + hex(r.p.vendor_ekcv) + "\n" +
                                 "MCO eKCV : 0x" + hex(r.p.mco_ekcv) + "\n" + "PCO eKCV : 0x" +
                                 hex(r.p.pco_ekcv) + "\n" + "Precursor MAC : 0x" + hex(r.p.mac) +
                                 "\n" + r.tail;
        EXPECT_EQ(read_all(dir.file("backup.info")), want);
    }
}

TEST(SavePrecursorInfo, ASecondSaveReplacesTheInfoFile) {
    aw::TempDir dir("zym3-precursor");
    BackupPrecursor p = sample(1, 0, "first", 1);
    ASSERT_EQ(savePrecursorInfo(dir.path().c_str(), &p), 0u);
    // Kept for comparison after the second save: a file opened for appending would then hold the
    // text twice.
    const std::string once = read_all(dir.file("backup.info"));
    ASSERT_EQ(savePrecursorInfo(dir.path().c_str(), &p), 0u);
    EXPECT_EQ(read_all(dir.file("backup.info")), once);
}

TEST(SavePrecursorInfo, ConstantWithoutNulIsCutAtItsField) {
    aw::TempDir dir("zym3-precursor");
    BackupPrecursor p = sample(1, 0, "", 1);
    // Leaves no zero byte in the field, so code that prints it as a plain C string would run on
    // past its end.
    std::memset(p.backup_constant, 'K', sizeof p.backup_constant);
    ASSERT_EQ(savePrecursorInfo(dir.path().c_str(), &p), 0u);
    const std::string info = read_all(dir.file("backup.info"));
    // The newline straight after the 32nd K is what proves the cut; one more character would make
    // the search fail.
    EXPECT_NE(info.find("Backup Constant : " + std::string(32, 'K') + "\nVendor eKCV : 0x"),
              std::string::npos);
}

TEST(SavePrecursorInfo, LongDirectoryIsRefusedBeforeWriting) {
    aw::TempDir base("zym3-precursor");
    // A 300-character directory path that exists: the file paths pass 305.
    std::string dir = base.path();
    while (dir.size() < 300) {
        // One character is kept back for the slash: at length 250 the name gets 49 letters, and
        // 250 + 1 + 49 is 300. Names stay at 60 or less because file systems limit a single
        // component too.
        std::string next = dir + "/" + std::string(std::min<size_t>(60, 299 - dir.size()), 'd');
        ASSERT_EQ(mkdir(next.c_str(), 0700), 0) << next;
        dir = next;
    }
    ASSERT_EQ(dir.size(), 300u);
    BackupPrecursor p = sample(1, 0, "c", 1);
    testing::internal::CaptureStdout();
    // The slash and "precursor.data" add 15 characters, which makes 315.
    EXPECT_EQ(savePrecursorInfo(dir.c_str(), &p), 128u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to copy file name(precursor.data)\n");
    EXPECT_FALSE(exists(dir + "/precursor.data"));
    EXPECT_FALSE(exists(dir + "/backup.info"));
}

TEST(SavePrecursorInfo, UnwritableDirectoryGivesWriteFilesCode) {
    aw::TempDir dir("zym3-precursor");
    BackupPrecursor p = sample(1, 0, "c", 1);
    const std::string missing = dir.file("not-there");
    testing::internal::CaptureStdout();
    EXPECT_EQ(savePrecursorInfo(missing.c_str(), &p), 0x40000229u);
    testing::internal::GetCapturedStdout();
    // A read-only directory, when the test is not run by root.
    if (geteuid() != 0) {
        // Mode 0500 lets the owner list and enter the directory but create nothing in it; root is
        // not held to these bits, hence the condition.
        const std::string ro = dir.file("ro");
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(savePrecursorInfo(ro.c_str(), &p), 0x40000229u);
        testing::internal::GetCapturedStdout();
        chmod(ro.c_str(), 0700);
    }
}

// Both files name the backup's key check values: the owner's alone, also
// when they were there before with wider modes.
TEST(SavePrecursorInfo, FilesAreTheOwnersAlone) {
    aw::TempDir dir("zym3-precursor");
    BackupPrecursor p = sample(1, 0, "c", 1);
    // Only backup.info exists beforehand, so the loop below sees one newly created file and one
    // reused file. The temporary stream closes at the end of the statement, before the mode is
    // changed.
    std::ofstream(dir.file("backup.info")) << "old";
    ASSERT_EQ(chmod(dir.file("backup.info").c_str(), 0644), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(savePrecursorInfo(dir.path().c_str(), &p), 0u);
    testing::internal::GetCapturedStdout();
    for (const char *name : {"precursor.data", "backup.info"}) {
        struct stat st {};
        // lstat does not follow links, so the regular-file check is about the name itself.
        ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// A link planted at either name is not written through, and a pipe there
// is refused at once rather than waited on.
TEST(SavePrecursorInfo, PlantedLinkOrPipeIsNotWritten) {
    BackupPrecursor p = sample(1, 0, "c", 1);
    for (const char *name : {"precursor.data", "backup.info"}) {
        SCOPED_TRACE(name);
        aw::TempDir dir("zym3-precursor");
        const std::string target = dir.file("elsewhere");
        std::ofstream(target) << "keep";
        ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(savePrecursorInfo(dir.path().c_str(), &p), 0x40000229u);
        testing::internal::GetCapturedStdout();
        // The link's target must keep its text even though the call had the right to write to it.
        EXPECT_EQ(read_all(target), "keep");

        ASSERT_EQ(unlink(dir.file(name).c_str()), 0);
        // Opening a pipe for writing blocks until a reader comes, and none does here, so a
        // blocking open would hang the test instead of failing it.
        ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(savePrecursorInfo(dir.path().c_str(), &p), 0x40000229u);
        testing::internal::GetCapturedStdout();
    }
}

TEST(SavePrecursorInfo, NullArguments) {
    BackupPrecursor p = sample(1, 0, "c", 1);
    testing::internal::CaptureStdout();
    // Each pointer is tested alone with the other one valid; the printed text is captured but not
    // compared.
    EXPECT_EQ(savePrecursorInfo(nullptr, &p), 0x4000021cu);
    EXPECT_EQ(savePrecursorInfo("/tmp", nullptr), 0x4000021cu);
    testing::internal::GetCapturedStdout();
}

}  // namespace
