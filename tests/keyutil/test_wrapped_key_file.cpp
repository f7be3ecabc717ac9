// The wrapped-key file split and its inverse, by mechanism, form and tag
// size, and the -i text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wrapped_key_file.h"

namespace {

using keyutil::WrapFileParts;
using Bytes = std::vector<uint8_t>;

// Tests the wrapped-file helpers directly, with no shell or cluster. Files are built by counting,
// where a byte equals its offset modulo 256, so a part taken from the wrong place or joined in the
// wrong order shows up as a mismatch. A table gives the expected IV and tag lengths, and each row
// is split at several sizes and joined back to the same bytes. Two smaller tests cover the index
// lookup and the parsing of IV text.
Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// The tag field is the size handed to the split, while tag_in_file is what should be found. They
// differ for mechanisms without a tag: index 0 is passed 16 and must report 0.
struct SplitRow {
    int index;
    bool bare;
    uint32_t tag;
    uint32_t iv_in_file;  // bytes of IV ahead of the data
    uint32_t tag_in_file;
};

// Every mechanism index in both forms: where the IV, the data and the tag
// lie, the shortest file that splits, and the inverse.
TEST(WrappedKeyFile, SplitAndJoinByMechanismFormAndTag) {
    const SplitRow rows[] = {
        {0, false, 16, 16, 0}, {0, true, 16, 0, 0},    {1, false, 16, 16, 0},
        {1, true, 16, 0, 0},   {4, false, 16, 8, 0},   {4, true, 16, 0, 0},
        {5, false, 16, 8, 0},  {5, true, 16, 0, 0},    {6, false, 16, 0, 0},
        {6, true, 16, 0, 0},   {7, false, 16, 0, 0},   {8, true, 16, 0, 0},
        {9, false, 16, 4, 0},  {9, true, 16, 0, 0},    {10, true, 8, 0, 8},
        {10, true, 12, 0, 12}, {10, true, 16, 0, 16},  {11, false, 16, 12, 16},
        {11, true, 8, 12, 8},  {11, true, 12, 12, 12}, {12, false, 16, 0, 0},
        {13, true, 16, 0, 0},  {14, false, 16, 0, 0},
    };
    for (const SplitRow &r : rows) {
        SCOPED_TRACE("index " + std::to_string(r.index) + (r.bare ? " bare" : " template") +
                     " tag " + std::to_string(r.tag));
        // The smallest file that splits is one byte longer than this. For index 11 with a 16-byte
        // tag it is 12 + 16 = 28, so 28 bytes are refused, 29 give one data byte, and the
        // 4096-byte maximum leaves 4068.
        const uint32_t overhead = r.iv_in_file + r.tag_in_file;
        // Exactly the overhead: nothing left for data.
        Bytes edge = counting(overhead);
        WrapFileParts p;
        EXPECT_FALSE(keyutil::split_wrapped_file(r.index, r.bare, r.tag, edge.data(),
                                                 static_cast<uint32_t>(edge.size()), &p));
        for (uint32_t data_len : {1u, 40u, 4096u - overhead}) {
            Bytes file = counting(overhead + data_len);
            ASSERT_TRUE(keyutil::split_wrapped_file(r.index, r.bare, r.tag, file.data(),
                                                    static_cast<uint32_t>(file.size()), &p));
            EXPECT_EQ(p.iv_len, r.iv_in_file);
            // Compares addresses, not contents: the parts point into the caller's buffer, which
            // must outlive them. Without an IV in the file the pointer is null.
            EXPECT_EQ(p.iv, r.iv_in_file ? file.data() : nullptr);
            EXPECT_EQ(p.data, file.data() + r.iv_in_file);
            EXPECT_EQ(p.data_len, data_len);
            EXPECT_EQ(p.tag_len, r.tag_in_file);
            if (r.tag_in_file) EXPECT_EQ(p.tag, file.data() + file.size() - r.tag_in_file);
            EXPECT_EQ(keyutil::join_wrapped_file(r.index, r.bare, p), file);
        }
    }
}

TEST(WrappedKeyFile, IndexesWithoutMechanism) {
    for (int index : {-1, 2, 3, 15, 100}) EXPECT_EQ(keyutil::wrap_mech(index), nullptr) << index;
    const keyutil::WrapMech *m = keyutil::wrap_mech(11);
    ASSERT_NE(m, nullptr);
    // Indexes 10 and 11 share one mechanism id and differ in file layout, so code that needs to
    // know where the IV lies must go by the index, not the id.
    EXPECT_EQ(m->id, keyutil::wrap_mech(10)->id);
    EXPECT_EQ(keyutil::wrap_mech(6)->id, 0x1091u);
}

// Leading zeros count towards the length, so fourteen zeros give seven bytes. With an odd number
// of digits the first byte takes a single digit: abc becomes 0A BC. A non-hex tail is dropped, as
// 12zz gives 12, but text with no leading hex digit, such as xyz, returns 0.
TEST(WrappedKeyFile, IvTextIsRightAlignedBigEndian) {
    const struct {
        const char *text;
        Bytes bytes;
    } rows[] = {
        {"0001", {0x00, 0x01}},
        {"abc", {0x0A, 0xBC}},
        {"00000000000000", Bytes(7, 0)},
        {"0102030405060708", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"A6A6A6A6A6A6A6", {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6}},
        {"12zz", {0x12}},
    };
    for (const auto &r : rows) {
        Bytes iv;
        EXPECT_EQ(keyutil::iv_from_text(r.text, &iv), 1) << r.text;
        EXPECT_EQ(iv, r.bytes) << r.text;
    }
    Bytes iv;
    EXPECT_EQ(keyutil::iv_from_text("xyz", &iv), 0);
    EXPECT_EQ(keyutil::iv_from_text("", &iv), 0);
}

}  // namespace
