// The board configuration file read into the 168-byte initialisation
// record: per-key ranges, bit fields, texts, and the outs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "attr_test_util.h"
#include "zym2_board_config.h"

namespace {

// Writes configuration text to a file, runs read_board_configuration on it and gathers the results
// in one Read: the return code, the filled record, the two separate outputs and the printed text.
// The tests then check the record through its members, or through raw and get_be32, which read
// big-endian numbers at fixed byte offsets. MissingArgumentsAndFile calls the reader directly,
// because it needs null pointers and a path where no file exists.
struct Read {
    StatusCode rc;
    HsmInitConfig cfg;
    uint32_t max_pw;
    int32_t node_id;
    std::string out;
};

Read read_config(const std::string &content) {
    testutil::TempDir dir;
    std::string path = dir.write("board.cfg", content);
    Read r{};
    // The whole record is cleared, padding included, because CommentsOnlyGivesTheDefaultLabel
    // compares it byte by byte with memcmp.
    std::memset(&r.cfg, 0, sizeof r.cfg);
    // 999 and -1 lie outside what the file may set, so finding them afterwards shows that the
    // reader left these outputs alone.
    r.max_pw = 999;
    r.node_id = -1;
    testing::internal::CaptureStdout();
    r.rc = read_board_configuration(path.c_str(), &r.cfg, &r.max_pw, &r.node_id);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

const uint8_t *raw(const HsmInitConfig &c) {
    return reinterpret_cast<const uint8_t *>(&c);
}

TEST(BoardConfig, CommentsOnlyGivesTheDefaultLabel) {
    // A live fips_state=1 is refused, as BadValues shows, so success here proves that the line was
    // skipped.
    Read r = read_config("# board\n\n#fips_state=1\n");
    EXPECT_EQ(r.rc, 0u);
    HsmInitConfig expected;
    std::memset(&expected, 0, sizeof expected);
    std::strcpy(expected.label, "kestrix");
    EXPECT_EQ(std::memcmp(&r.cfg, &expected, sizeof expected), 0);
    EXPECT_EQ(r.max_pw, 999u);
    EXPECT_EQ(r.node_id, -1);
}

TEST(BoardConfig, FullFileLandsAtItsOffsets) {
    Read r = read_config(
        "fips_state=2\nlogin_fail_count=20\nsecret_key_wrap=1\nsecret_key_unwrap=0\n"
        "private_key_wrap=4294967295\nprivate_key_unwrap=7\nmax_password_length=32\n"
        "min_password_length=7\ncloning=2\ngroup_id=group0\nlabel=hsm-a\nkek_method=1\n"
        "cert_auth=1\nnode_id=31\nawpay=1\nbackup_by_mco=1\nblock_delete_user=1\n"
        "pfs_with_strong_crypto=31\neidas_policy=1\nenable_3x_support=1\necc_caching_mode=2\n"
        "m_value=anything at all\nm_values_ignored=x\n");
    ASSERT_EQ(r.rc, 0u) << r.out;
    const uint8_t *b = raw(r.cfg);
    auto u32 = [&](size_t off) { return get_be32(b + off); };
    EXPECT_EQ(u32(0), 2u);
    EXPECT_EQ(u32(32), 20u);
    EXPECT_EQ(u32(36), 1u);
    EXPECT_EQ(u32(40), 0u);
    EXPECT_EQ(u32(44), 0xFFFFFFFFu);
    EXPECT_EQ(u32(48), 7u);
    EXPECT_EQ(u32(52), 32u);
    EXPECT_EQ(u32(56), 7u);
    EXPECT_EQ(u32(60), 2u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 64), "group0");
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 96), "hsm-a");
    EXPECT_EQ(u32(148), 1u);
    EXPECT_EQ(b[152], 1);
    EXPECT_EQ(u32(156), 31u);
    EXPECT_EQ(u32(160), 1u);
    EXPECT_EQ(b[30], 0x80 | 0x20);                // ECC caching 2, 3.x support
    // 31 is 0x1F; its low four bits, 0x0F, shifted left by two give 0x3C, and the whole byte comes
    // to 0x7F.
    EXPECT_EQ(b[31], 0x01 | 0x02 | 0x3C | 0x40);  // low 4 bits of 31 are kept for PFS
    EXPECT_EQ(r.max_pw, 32u);
    EXPECT_EQ(r.node_id, 31);
}

TEST(BoardConfig, BitFieldsKeepTheirNeighbours) {
    Read r = read_config("backup_by_mco=1\nblock_delete_user=1\nbackup_by_mco=0\n");
    EXPECT_EQ(r.rc, 0u);
    // The byte goes 0x01, 0x03, 0x02: the repeated key clears its own bit and leaves the one set
    // by block_delete_user.
    EXPECT_EQ(raw(r.cfg)[31], 0x02);
}

// The codes differ: a bad fips_state, an unknown key and a line without '=' give
// ZYM2_ERR_INVALID_INPUT, the other cases 134. A plus sign, a leading space and an empty value all
// make a number invalid. A group id of 32 characters is refused because the 32-byte field also has
// to hold the terminator.
TEST(BoardConfig, BadValues) {
    struct Case {
        std::string line;
        StatusCode rc;
        std::string out;
    } cases[] = {
        {"fips_state=1", ZYM2_ERR_INVALID_INPUT,
         "\n\tError: Invalid value for \"-fips_state\" field\n\n"},
        {"fips_state=+2", ZYM2_ERR_INVALID_INPUT,
         "\n\tError: Invalid value for \"-fips_state\" field\n\n"},
        {"min_password_length=6", 134,
         "\n\tError: Invalid value for \"-min_password_length\" field\n\n"},
        {"max_password_length=33", 134,
         "\n\tError: Invalid value for \"-max_password_length\" field\n\n"},
        {"node_id=32", 134, "\n\tError: Invalid value for \"-node_id\" field\n\n"},
        {"login_fail_count=21", 134,
         "\n\tError: Invalid value for \"-login_fail_count\" field\n\n"},
        {"cloning= 1", 134, "\n\tError: Invalid value for \"-cloning\" field\n\n"},
        {"ecc_caching_mode=3", 134, "\n\tError: Invalid value for \"-ecc_caching_mode\" field\n\n"},
        {"pfs_with_strong_crypto=x", 134,
         "\n\tError: Invalid value for \"-pfs_with_strong_crypto\" field\n\n"},
        {"awpay=", 134, "\n\tError: Invalid value for \"-awpay\" field\n\n"},
        {"group_id=" + std::string(32, 'g'), 134,
         "\n\tError: Invalid group-id length 32,max group-id length is 32\n"},
        {"label=" + std::string(50, 'l'), 134,
         "\n\tError: Invalid label length 50, max label length is 50\n"},
        {"unknown_key=1", ZYM2_ERR_INVALID_INPUT, ""},
        {"no equals sign", ZYM2_ERR_INVALID_INPUT, ""},
    };
    for (const Case &c : cases) {
        // The valid first line puts 5 at offset 156, which must survive the failure; for
        // node_id=32 this also shows that a refused value is not stored.
        Read r = read_config("node_id=5\n" + c.line + "\n");
        EXPECT_EQ(r.rc, c.rc) << c.line;
        EXPECT_EQ(r.out, c.out) << c.line;
        EXPECT_EQ(get_be32(raw(r.cfg) + 156), 5u) << c.line;  // earlier lines stay
    }
}

// The longest texts that pass are one short of the refused lengths: 31 against 32 and 49 against
// 50.
TEST(BoardConfig, LimitsThatPass) {
    Read r = read_config("group_id=" + std::string(31, 'g') + "\nlabel=" + std::string(49, 'l') +
                         "\nmin_password_length=7\nnode_id=0\n");
    EXPECT_EQ(r.rc, 0u) << r.out;
    EXPECT_EQ(std::string(r.cfg.group_id), std::string(31, 'g'));
    EXPECT_EQ(std::string(r.cfg.label), std::string(49, 'l'));
    EXPECT_EQ(r.node_id, 0);
}

TEST(BoardConfig, LongLinesAreReadInPieces) {
    // 300 characters: the second piece has no '=' and stops the reading.
    Read r = read_config("label=" + std::string(294, 'x') + "\n");
    // 134 is the code BadValues expects for an over-long label; a line without '=' gets
    // ZYM2_ERR_INVALID_INPUT there.
    EXPECT_EQ(r.rc, 134u);
    // A long comment: its second piece is a line of its own.
    Read comment = read_config("#" + std::string(300, 'c') + "=\n");
    // The second piece no longer starts with '#', so its '=' turns it into a key the reader does
    // not know.
    EXPECT_EQ(comment.rc, ZYM2_ERR_INVALID_INPUT);
}

TEST(BoardConfig, MissingArgumentsAndFile) {
    HsmInitConfig cfg{};
    EXPECT_EQ(read_board_configuration(nullptr, &cfg, nullptr, nullptr), ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(read_board_configuration("/tmp", nullptr, nullptr, nullptr), ZYM2_ERR_INVALID_INPUT);
    testutil::TempDir dir;
    EXPECT_EQ(read_board_configuration(dir.file("none").c_str(), &cfg, nullptr, nullptr),
              ZYM2_ERR_OPEN_FILE);
    std::string path = dir.write("ok", "node_id=3\nmax_password_length=12\n");
    // Both keys in this file have a separate output, yet null is accepted for each and the record
    // still receives the value.
    EXPECT_EQ(read_board_configuration(path.c_str(), &cfg, nullptr, nullptr), 0u);
    EXPECT_EQ(get_be32(reinterpret_cast<uint8_t *>(&cfg) + 52), 12u);
}

TEST(BoardConfig, FipsTexts) {
    // The table is indexed by state plus one, so entry 0 belongs to state -1.
    EXPECT_STREQ(fips_state_str[0], "zeroized");
    EXPECT_STREQ(fips_state_str[1 + 1],
                 "non-FIPS mode with two factor authentication(unsupported)");
    EXPECT_STREQ(fips_state_str[3 + 1], "FIPS mode with two factor authentication");
}

}  // namespace
