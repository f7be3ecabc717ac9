// The pair's attribute dumps of generate and wrap over attribute buffers
// made by hand: the private block is found after the public one, and a
// length word that points outside the returned bytes writes no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "atomic_wrap.h"
#include "temp_dir.h"

namespace keytest {
namespace {

// An attribute block: the 12-byte header (length at 8..11) and a template
// of one 4-byte attribute (id, length, value).
std::vector<uint8_t> block(uint32_t id) {
    std::vector<uint8_t> t = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int s = 24; s >= 0; s -= 8) t.push_back(static_cast<uint8_t>(id >> s));
    t.insert(t.end(), {0, 0, 0, 4, 0, 0, 0, 3});
    std::vector<uint8_t> b(12, 0);
    b[11] = static_cast<uint8_t>(t.size());
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

TEST(AtomicWrapDumps, BoundsOfThePrivateBlock) {
    aw::TempDir dir("aw-dumps");
    std::vector<uint8_t> both = block(0), second = block(0x100);
    both.insert(both.end(), second.begin(), second.end());
    const std::string pub = dir.file("pub"), priv = dir.file("priv");
    testing::internal::CaptureStdout();
    EXPECT_EQ(keyutil::dump_pair_attributes(pub.c_str(), priv.c_str(), both.data(),
                                            static_cast<uint32_t>(both.size())),
              0u);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(pub));
    EXPECT_TRUE(exists(priv));
    struct Case {
        const char *what;
        uint32_t length_word, returned;
    } cases[] = {
        {"a length past the returned bytes", 0x7FFFFFF0u, static_cast<uint32_t>(both.size())},
        {"a length that leaves no room for the private header", 40, 50},
        {"fewer bytes than one header", 0, 8},
    };
    for (const Case &c : cases) {
        std::remove(pub.c_str());
        std::remove(priv.c_str());
        std::vector<uint8_t> patched = both;
        for (int i = 0; i < 4; ++i)
            patched[8 + i] = static_cast<uint8_t>(c.length_word >> (24 - 8 * i));
        testing::internal::CaptureStdout();
        EXPECT_EQ(
            keyutil::dump_pair_attributes(pub.c_str(), priv.c_str(), patched.data(), c.returned),
            0x44400085u)
            << c.what;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("\n\tError: "), std::string::npos);
        EXPECT_FALSE(exists(pub)) << c.what;
        EXPECT_FALSE(exists(priv)) << c.what;
    }
}

}  // namespace
}  // namespace keytest
