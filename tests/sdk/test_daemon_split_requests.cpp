// The daemon build's split: prepared (target mode 2) with the target handles
// the replicated split names, which only this build accepts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "key_cases.h"
#include "zym2_derive.h"

namespace {

using namespace keycases;

constexpr StatusCode kBadInput = 0x4000021c;

// The static object lives until the program ends, so the data pointer that prepare() puts into the
// record stays valid. Its two entries match the template_count of 2 set there.
const Bytes &split_template() {
    static const Bytes t = concat({entry(OBJ_ATTR_CLASS, "4\n"), entry(OBJ_ATTR_KEY_TYPE, "31\n")});
    return t;
}

// A prepared split of key 0x0800002A into `count` keys; the message, if any,
// is captured into `out`.
StatusCode prepare(uint32_t count, const uint64_t *targets, uint32_t target_count, Captured *out) {
    // Has room for 50 handles, the largest split count used here. The test with 51 targets still
    // asks for only 2 keys.
    static uint64_t handles[50];
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    KeyGenArgs a{};
    a.session = cases::kSession;
    a.template_bytes = const_cast<uint8_t *>(split_template().data());
    a.template_len = static_cast<uint32_t>(split_template().size());
    a.template_count = 2;
    a.split.split_key = 0x0800002A;
    a.split.split_count = count;
    a.split.split_handles = handles;
    a.split.targets = targets;
    a.split.target_count = target_count;
    a.prepare_target = &target;
    StatusCode rc = ZymSplitSecretKeyWithTemplate(&a);
    // A refused call leaves `out` untouched, which is how the last test sees that no request was
    // built.
    if (target.ptr) {
        *out = capture_message(static_cast<uint8_t *>(target.ptr));
        std::free(target.ptr);
    }
    return rc;
}

TEST(DaemonSplitRequests, TargetsGoAtBytes40And48) {
    uint64_t targets[50];
    for (uint32_t i = 0; i < 50; ++i) targets[i] = 0x0800F000 + i;
    Captured c;
    ASSERT_EQ(prepare(50, targets, 50, &c), 0u);
    // The targets start at byte 48 and take 8 bytes each, so 50 of them end at 48 + 400 = 448,
    // exactly the size of the body.
    Layout body(448);
    body.be32(12, cases::kMasked).be32(16, 0x400).be32(24, 50).be64(32, 0x0800002A).be32(40, 50);
    for (uint32_t i = 0; i < 50; ++i) body.be64(48 + 8 * i, targets[i]);
    ASSERT_EQ(c.inputs.size(), 3u);
    EXPECT_EQ(c.inputs[0], Bytes(body));
    EXPECT_EQ(c.opcode, 24);
    EXPECT_EQ(c.key_handle, 0x0800002Au);

    Captured none;
    EXPECT_EQ(prepare(2, nullptr, 0, &none), 0u) << "no targets is allowed too";
    EXPECT_EQ(get_be32(none.inputs[0].data() + 40), 0u);
}

TEST(DaemonSplitRequests, TargetListMustBeWholeAndAtMost50) {
    // Has 51 real entries, so the count of 51 is refused for being one above the limit and not for
    // a short list.
    uint64_t targets[51] = {};
    Captured c;
    EXPECT_EQ(prepare(2, targets, 0, &c), kBadInput) << "list without count";
    EXPECT_EQ(prepare(2, nullptr, 2, &c), kBadInput) << "count without list";
    EXPECT_EQ(prepare(51, targets, 51, &c), kBadInput);
    // All three calls share `c`, so this one check covers each of them.
    EXPECT_TRUE(c.inputs.empty());
}

}  // namespace
