// Helpers of the start-up family: token flags from key templates, version
// checks, the nonce TLV, the bounded copy and the epoll helpers.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "token_flags.h"
#include "zym2_api.h"

namespace {

// Builds one template entry: a big-endian id, a big-endian value length, then the value bytes.
// attribute(3, "key") gives 11 bytes, 4 + 4 + 3.
std::vector<uint8_t> attribute(uint32_t id, const std::string &value) {
    std::vector<uint8_t> e(8 + value.size());
    put_be32(e.data(), id);
    put_be32(e.data() + 4, static_cast<uint32_t>(value.size()));
    std::memcpy(e.data() + 8, value.data(), value.size());
    return e;
}

// Entries are joined without padding or a count, so the length field is what leads from one entry
// to the next.
std::vector<uint8_t> tmpl(std::initializer_list<std::vector<uint8_t>> entries) {
    std::vector<uint8_t> t;
    for (const auto &e : entries) t.insert(t.end(), e.begin(), e.end());
    return t;
}

// The explicit length of 2 keeps the NUL as part of the value; built from the literal alone, the
// string would stop after one character.
const std::string kTrue("1\0", 2), kFalse("0\0", 2);

TEST(TokenTemplate, TokenAttributeDecides) {
    auto label = attribute(3, "key");
    struct {
        std::vector<uint8_t> t;
        int token;
    } cases[] = {
        {tmpl({label, attribute(1, kTrue)}), 1},
        {tmpl({label, attribute(1, kFalse)}), 0},
        {tmpl({label}), 1},                                   // no token attribute: token
        {tmpl({attribute(1, "1\n")}), 1},                     // number form
        {tmpl({attribute(1, "0"), attribute(1, kTrue)}), 0},  // the first one counts
        {{}, 1},
    };
    // The last row is an empty vector, whose data() may be null, so a size of 0 has to give the
    // default.
    for (auto &c : cases)
        EXPECT_EQ(is_token_template(static_cast<uint32_t>(c.t.size()), c.t.data()), c.token);
    // An entry that claims more bytes than the template holds ends the walk.
    auto cut = tmpl({attribute(1, kFalse)});
    // Bytes 4-7 are the length field. The template is 10 bytes long, so a value of 100 cannot fit;
    // the "0" is not used and the default, 1, is returned.
    put_be32(cut.data() + 4, 100);
    EXPECT_EQ(is_token_template(static_cast<uint32_t>(cut.size()), cut.data()), 1);
}

TEST(TokenTemplate, FlagsForSingleKeysAndPairs) {
    auto token = tmpl({attribute(1, kTrue)});
    auto session = tmpl({attribute(1, kFalse)});
    auto len = [](const std::vector<uint8_t> &t) { return static_cast<uint32_t>(t.size()); };
    struct {
        const std::vector<uint8_t> *first, *second;
        uint8_t token_op, mixed;
    } cases[] = {
        {&token, nullptr, 1, 0},    {&session, nullptr, 0, 0}, {&token, &token, 1, 0},
        {&session, &session, 0, 0}, {&token, &session, 1, 1},  {&session, &token, 1, 1},
    };
    // Either template asking for a token sets the first flag; the second flag is set where a pair
    // disagrees, whichever comes first.
    for (auto &c : cases) {
        // Both flags are reset for each row so that a result cannot be left over from the row
        // before.
        bIsToken_op = 1;
        bIsTokenAndSession_op = 0;
        update_thread_token_op(len(*c.first), c.first->data(), c.second ? len(*c.second) : 0,
                               c.second ? c.second->data() : nullptr);
        EXPECT_EQ(bIsToken_op, c.token_op);
        EXPECT_EQ(bIsTokenAndSession_op, c.mixed);
    }
    // Starting from 0 shows that the call without templates leaves the flag alone instead of
    // falling back to 1.
    bIsToken_op = 0;
    testing::internal::CaptureStdout();
    update_thread_token_op(0, nullptr, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\tNull parameters are passed");
    EXPECT_EQ(bIsToken_op, 0);
    // The flags outlive this test, so they go back to the values the rows started from.
    bIsToken_op = 1;
    bIsTokenAndSession_op = 0;
}

TEST(Versions, RangeCheck) {
    // Major is the low byte and minor the next one, so packed versions do not sort as plain
    // numbers: v(1, 9) is 0x0901, between 0x0402 and 0x0902, yet it must be refused.
    auto v = [](uint32_t major, uint32_t minor) { return major | (minor << 8); };
    struct {
        uint32_t version;
        int incompatible;
    } cases[] = {{v(2, 5), 0}, {v(3, 0), 1},  {v(2, 3), 1}, {v(2, 4), 0},
                 {v(2, 9), 0}, {v(2, 10), 1}, {v(1, 9), 1}};
    // Here 0 means compatible, the reverse of is_sdk_version_compatible below. Both bounds belong
    // to the range: 2.4 and 2.9 pass, 2.3 and 2.10 do not.
    for (auto &c : cases)
        EXPECT_EQ(version_compatible(c.version, v(2, 4), v(2, 9)), c.incompatible) << c.version;
}

TEST(Versions, SdkVersionCheckPrintsBothVersions) {
    // The fifth byte of a version is its tag: 1 prints as "-Tag01", 0 prints nothing. The client
    // version in the text therefore comes from the start of the block.
    uint8_t block[16] = {2, 9, 7, 2, 1, 0, 0, 0, 2, 9, 7, 2, 0};
    const uint8_t own[5] = {2, 9, 7, 2, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(is_sdk_version_compatible(block, own), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Version info, Client Version: 2.09.07.02-Tag01, SDK API Version: 2.09.07.02\n");
    // A difference in the fourth number alone is a mismatch.
    const uint8_t other[5] = {2, 9, 7, 3, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(is_sdk_version_compatible(block, other), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Version Mismatch with sdk api, component version: 2.09.07.03 SDK API Version: "
              "2.09.07.02\n");
}

TEST(Nonce, FourBytesInlineOthersAsTlv) {
    const uint8_t nonce[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t word[4] = {};
    // A non-null start value proves that the four-byte path clears the pointer itself.
    uint8_t *tlv = reinterpret_cast<uint8_t *>(1);
    ASSERT_EQ(set_nonce_in_request(nonce, 4, &tlv, word), 0u);
    EXPECT_EQ(tlv, nullptr);
    EXPECT_EQ(0, std::memcmp(word, nonce, 4));

    // The 32-byte nonce comes back in an allocated buffer: the words 1, 1 and 32 in big-endian,
    // then the nonce from offset 12. The caller frees it.
    ASSERT_EQ(set_nonce_in_request(nonce, 32, &tlv, word), 0u);
    ASSERT_NE(tlv, nullptr);
    EXPECT_EQ(get_be32(tlv), 1u);
    EXPECT_EQ(get_be32(tlv + 4), 1u);
    EXPECT_EQ(get_be32(tlv + 8), 32u);
    EXPECT_EQ(0, std::memcmp(tlv + 12, nonce, 32));
    std::free(tlv);
}

TEST(Strings, BoundedCopyAlwaysEndsWithNul) {
    char dst[8];
    // The fill shows where writing stops: a count of 3 writes "abc" and a NUL and leaves dst[4] as
    // 'x'. The count excludes the NUL, so the destination needs one byte more.
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(zt4k_strncpy(dst, "abcdef", 3), 0);
    EXPECT_EQ(0, std::memcmp(dst, "abc\0x", 5));
    EXPECT_EQ(zt4k_strncpy(dst, "ab", 5), 0);
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(zt4k_strncpy(nullptr, "ab", 5), -1);
}

TEST(Epoll, RegistersTheDeviceHandleAsGiven) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int32_t saved = ZYM1_driver_handle[1];
    // The read end of a pipe stands in for the device, so the test decides when it becomes
    // readable.
    ZYM1_driver_handle[1] = fds[0];
    epoll_event ev{};
    int ep = Zym2EpollInit(&ev, 4, 1);
    ASSERT_GE(ep, 0);
    EXPECT_EQ(ev.events, static_cast<uint32_t>(EPOLLIN));
    EXPECT_EQ(ev.data.fd, fds[0]);
    // The waiting byte lets the wait return at once; the 10000 limit matters only if registration
    // went wrong.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    epoll_event got[2];
    EXPECT_EQ(Zym2EpollWait(ep, got, 2, 10000), 1);
    close(ep);

    ZYM1_driver_handle[1] = -1;  // not started: nothing to register
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2EpollInit(&ev, 4, 1), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "epoll_ctl failed");
    testing::internal::CaptureStdout();
    // epoll_create refuses a size of 0. The handle is still -1, but creation comes before
    // registration, so the result is -1 and not -2.
    EXPECT_EQ(Zym2EpollInit(&ev, 0, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create epoll instance");
    ZYM1_driver_handle[1] = saved;
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
