// The simulator's reading of password blocks against blocks made by the
// independent OpenSSL helper: every password and nonce length the block
// allows opens, and a block that is not this session's, under this key and
// nonce, is refused with its reason.
#include <gtest/gtest.h>

#include "password_block.h"
#include "pswd_block.h"

namespace {

using hsmsim::Bytes;

const uint8_t kPek[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(PasswordBlock, OpensForEveryLengthTheBlockAllows) {
    // 7 and 32 are the ends of the accepted range; the refusal test below takes 6 and 33, one step
    // outside each.
    for (size_t pw : {7, 12, 32}) {
        for (size_t nonce_len : {4, 8, 16, 32, 128}) {
            Bytes nonce(nonce_len);
            // The factor 7 is odd, so no byte value repeats within the 128 bytes even after
            // wrapping: index 37 gives 260, stored as 4. A nonce compared at a shifted position
            // would therefore not match.
            for (size_t i = 0; i < nonce_len; ++i) nonce[i] = static_cast<uint8_t>(i * 7 + 1);
            std::string password(pw, 'p');
            // The block is made for session 0xC0000042 but opened as session 0x42, and must still
            // be accepted: the two top bits do not count in the session comparison.
            Bytes block = aw::testblock::password_block(kPek, 0xC0000042, password, nonce);
            std::string got, why;
            EXPECT_TRUE(hsmsim::open_password_block(kPek, block, 0x42, nonce, &got, &why))
                << pw << "/" << nonce_len << ": " << why;
            EXPECT_EQ(got, password);
        }
    }
}

TEST(PasswordBlock, RefusesWhatIsNotThisSessionsBlock) {
    Bytes nonce(32, 0x11), other_nonce(32, 0x12);
    uint8_t other_pek[32];
    std::copy(kPek, kPek + 32, other_pek);
    other_pek[31] ^= 1;
    Bytes good = aw::testblock::password_block(kPek, 5, "password", nonce);
    // Each row departs from the good block in one respect, and says is a fragment that the reason
    // must contain. The 272-byte row is 17 whole 16-byte blocks, so its length is refused for
    // being over the limit and not for a partial block.
    struct Row {
        const char *what;
        Bytes block;
        const char *says;
    } rows[] = {
        {"another key", aw::testblock::password_block(other_pek, 5, "password", nonce), ""},
        {"another session", aw::testblock::password_block(kPek, 6, "password", nonce),
         "another session"},
        {"another nonce", aw::testblock::password_block(kPek, 5, "password", other_nonce),
         "another nonce"},
        {"six characters", aw::testblock::password_block(kPek, 5, "passwo", nonce), "holds"},
        {"33 characters", aw::testblock::password_block(kPek, 5, std::string(33, 'p'), nonce),
         "holds"},
        {"not whole blocks", Bytes(good.begin(), good.end() - 1), "bytes"},
        {"only the IV", Bytes(good.begin(), good.begin() + 16), "bytes"},
        {"longer than 256 bytes", Bytes(272, 0), "bytes"},
    };
    for (const Row &r : rows) {
        std::string got, why;
        EXPECT_FALSE(hsmsim::open_password_block(kPek, r.block, 5, nonce, &got, &why)) << r.what;
        EXPECT_NE(why.find(r.says), std::string::npos) << r.what << ": " << why;
        // A refused block must leave the output password untouched, so that a caller cannot pick
        // up part of one.
        EXPECT_TRUE(got.empty()) << r.what;
    }
    // The unchanged block opens with the very arguments used in the loop, which shows that the
    // refusals came from the altered blocks.
    std::string got, why;
    EXPECT_TRUE(hsmsim::open_password_block(kPek, good, 5, nonce, &got, &why)) << why;
}

TEST(PasswordBlock, ComparisonNeedsTheWholePassword) {
    // The pairs cover equality, a prefix on either side, and a difference in the last character at
    // equal length.
    EXPECT_TRUE(hsmsim::password_matches("password1", "password1"));
    EXPECT_FALSE(hsmsim::password_matches("password", "password1"));
    EXPECT_FALSE(hsmsim::password_matches("password1", "password"));
    EXPECT_FALSE(hsmsim::password_matches("passwordX", "password1"));
}

}  // namespace
