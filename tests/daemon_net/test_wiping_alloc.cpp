// libevent's memory under the daemon's allocation functions: a message
// holding a password, read into an input buffer and drained, leaves only
// wiped blocks behind. Its own program: the functions must be installed
// before any other libevent call.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wiping_alloc.h"

namespace {

std::vector<std::vector<uint8_t>> released;  // each block as it was released

void record_release(void *p) {
    auto *b = static_cast<uint8_t *>(p);
    released.emplace_back(b, b + malloc_usable_size(p));
    free(p);
}

TEST(WipingAlloc, ADrainedPasswordLeavesOnlyWipedBlocks) {
    install_wiping_libevent_alloc(record_release);
    const std::string password = "Clear-Pass-0123";
    std::vector<uint8_t> msg(300, 0x5A);
    std::memcpy(msg.data() + 120, password.data(), password.size());
    evbuffer *in = evbuffer_new();
    ASSERT_NE(in, nullptr);
    // Two pieces, as two reads would bring them; then one message taken off.
    ASSERT_EQ(evbuffer_add(in, msg.data(), 130), 0);
    ASSERT_EQ(evbuffer_add(in, msg.data() + 130, msg.size() - 130), 0);
    ASSERT_NE(evbuffer_pullup(in, -1), nullptr);  // made contiguous: blocks move
    std::vector<uint8_t> out(msg.size());
    ASSERT_EQ(evbuffer_remove(in, out.data(), out.size()), static_cast<int>(out.size()));
    EXPECT_EQ(out, msg);
    evbuffer_free(in);
    ASSERT_FALSE(released.empty());
    for (const std::vector<uint8_t> &b : released)
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }));
    install_wiping_libevent_alloc();
}

}  // namespace
