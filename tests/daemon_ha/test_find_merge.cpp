// The template find's merge and pages as pure functions: random per-server
// answers (replicated token keys, other applications' and the asking
// application's session keys) against the merge's rules, the paging table,
// and the bounds on what an application or a server gives.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "byte_order.h"
#include "find_merge.h"

namespace {

using namespace aw::ha;

// A server's answer: status 0, count at 16, the handles from 24.
std::vector<uint8_t> answer(const std::vector<uint64_t> &handles,
                            std::optional<int32_t> count = std::nullopt) {
    // The zeroed head gives status 0. The optional count can disagree with the handles: answer({7,
    // 8, 9}, 50) is 48 bytes long but claims 50, and -5 is stored as 0xFFFFFFFB.
    std::vector<uint8_t> b(24 + 8 * handles.size(), 0);
    put_be32(b.data() + 16, static_cast<uint32_t>(count ? *count : handles.size()));
    for (size_t i = 0; i < handles.size(); ++i) put_be64(b.data() + 24 + 8 * i, handles[i]);
    return b;
}

TEST(FindMerge, RandomServerAnswersKeepTheRules) {
    // The fixed seed makes a failing round repeat on the next run of the same build.
    std::mt19937_64 rng(20);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Handles by kind: token keys any server may hold, session keys of
        // this application and of others.
        std::vector<uint64_t> token, own, foreign;
        // The low bits of the three groups do not overlap (6 to 65, 200 to 214, 300 to 314).
        // Without their session bit the keys therefore stay distinct, and a foreign key that slips
        // through cannot pass for a token or own key.
        for (uint64_t n = 6; n < 6 + 60; ++n) token.push_back((n % 5) << 27 | n);
        for (uint64_t n = 200; n < 215; ++n) own.push_back(n | kFindSessionBit);
        for (uint64_t n = 300; n < 315; ++n) foreign.push_back(n | kFindSessionBit);
        std::set<uint64_t> own_set(own.begin(), own.end());
        // The set holds handles with the session bit on, so the merge has to ask about a handle
        // before it strips that bit.
        OwnSessionKey is_own = [&](uint64_t h) { return own_set.count(h) != 0; };

        size_t servers = 1 + rng() % 4;
        std::vector<std::vector<uint64_t>> answers(servers);
        for (auto &a : answers) {
            // A server lists about two thirds of the token keys and a quarter of each session
            // group, none of them twice. Duplicates therefore arise only between servers.
            for (uint64_t h : token)
                if (rng() % 3) a.push_back(h);
            for (uint64_t h : own)
                if (rng() % 4 == 0) a.push_back(h);
            for (uint64_t h : foreign)
                if (rng() % 4 == 0) a.push_back(h);
            // Without the shuffle all servers would list shared keys in the same ascending order,
            // and the check on first arrival would prove much less.
            std::shuffle(a.begin(), a.end(), rng);
        }
        FindMergeList list;
        // The operation's own road: each server's handles collected in its
        // order, then the servers' lists merged in node order.
        FindMergeList by_node;
        for (const auto &a : answers) {
            std::vector<uint8_t> body = answer(a);
            uint32_t taken = 0;
            ASSERT_EQ(find_merge_answer(list, body.data(), static_cast<uint32_t>(body.size()),
                                        is_own, &taken),
                      0u);
            // taken counts the handles read from the answer, including foreign and duplicate ones
            // that never reach the list, so it can exceed what was added.
            EXPECT_EQ(taken, a.size());
            std::vector<uint64_t> mine;
            ASSERT_EQ(find_collect_answer(mine, body.data(), static_cast<uint32_t>(body.size()),
                                          is_own, &taken),
                      0u);
            EXPECT_EQ(taken, a.size());
            ASSERT_EQ(find_merge_list(by_node, mine), 0u);
        }
        // Merging the answers directly and collecting each server's handles first must give the
        // same list, order included.
        EXPECT_EQ(by_node.handles, list.handles);
        // Every handle once, in the order of its first arrival.
        std::vector<uint64_t> first_seen;
        std::set<uint64_t> seen;
        for (const auto &a : answers)
            for (uint64_t h : a) {
                // The expected list is built independently: foreign session keys are skipped, the
                // session bit is cleared, and insert().second is true only for the first arrival.
                // An own key 200 with the bit set is expected as plain 200.
                if ((h & kFindSessionBit) && !own_set.count(h)) continue;
                if (seen.insert(h & ~kFindSessionBit).second)
                    first_seen.push_back(h & ~kFindSessionBit);
            }
        EXPECT_EQ(list.handles, first_seen);
        std::set<uint64_t> listed(list.handles.begin(), list.handles.end());
        EXPECT_EQ(listed.size(), list.handles.size()) << "no duplicates";
        for (uint64_t h : list.handles) EXPECT_EQ(h & kFindSessionBit, 0u);
        for (uint64_t h : foreign) EXPECT_EQ(listed.count(h & ~kFindSessionBit), 0u);
        // The reverse check: each token or own key that some server listed must be in the merged
        // list, so nothing is dropped silently.
        for (const auto &a : answers)
            for (uint64_t h : a)
                if (!(h & kFindSessionBit) || own_set.count(h))
                    EXPECT_EQ(listed.count(h & ~kFindSessionBit), 1u);
    }
}

TEST(FindMerge, PagingTable) {
    FindMergeList list;
    // The handle at index i is i + 6, which lets the loop below check where a page starts from its
    // first handle alone.
    for (uint64_t n = 0; n < 2500; ++n) list.handles.push_back(n + 6);
    // count is what remains from the index on, not the page's size: index 1000 of 2500 leaves
    // 1500. Status 183 goes with a page that leaves handles behind, 0 with one that reaches the
    // end. A page size of 0 only asks for the count and so finishes with 0 too, and an index at or
    // past the end gives an empty page, not an error.
    struct Row {
        uint32_t index, page;
        uint32_t count, handles;
        StatusCode status;
        bool finished;
    } rows[] = {
        {0, 1000, 2500, 1000, 183, false}, {1000, 1000, 1500, 1000, 183, false},
        {2000, 1000, 500, 500, 0, true},   {0, 0, 2500, 0, 0, true},
        {2500, 1000, 0, 0, 0, true},       {4000, 10, 0, 0, 0, true},
        {2499, 1, 1, 1, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.index) + "/" + std::to_string(r.page));
        FindPage p = find_build_page(list, r.index, r.page);
        EXPECT_EQ(p.count, r.count);
        EXPECT_EQ(p.handles.size(), r.handles);
        EXPECT_EQ(p.status, r.status);
        EXPECT_EQ(p.finished, r.finished);
        if (!p.handles.empty()) EXPECT_EQ(p.handles[0], r.index + 6u);
    }
    uint32_t page = 0;
    EXPECT_FALSE(find_page_size(23, &page)) << "a room below 24 bytes is refused";
    ASSERT_TRUE(find_page_size(24, &page));
    EXPECT_EQ(page, 0u) << "count only";
    // Seven spare bytes hold no further handle: (8031 - 24) / 8 rounds down to 1000.
    ASSERT_TRUE(find_page_size(24 + 8 * 1000 + 7, &page));
    EXPECT_EQ(page, 1000u);
}

TEST(FindMerge, ServerAnswersAreReadWithinTheirBytes) {
    std::vector<uint64_t> many;
    // More than the 1100 handles taken from one answer, so the first row meets that bound although
    // the body and count are both valid.
    for (uint64_t n = 0; n < 1200; ++n) many.push_back(n + 6);
    // The handles taken are bounded by the count, by the whole handles in the body and by 1100.
    // The cut answer has 39 bytes, and (39 - 24) / 8 leaves one whole handle. None of these rows
    // is an error: the merge returns 0 and simply takes fewer.
    struct Row {
        const char *name;
        std::vector<uint8_t> body;
        uint32_t taken;
    } rows[] = {
        {"1200 handles, 1100 taken", answer(many), 1100},
        {"a count above the body", answer({7, 8, 9}, 50), 3},
        {"a negative count", answer({7, 8}, -5), 0},
        {"a body shorter than 24 bytes", std::vector<uint8_t>(23, 0xFF), 0},
        {"a partial last handle",
         [] {
             std::vector<uint8_t> b = answer({7, 8});
             b.resize(b.size() - 1);
             return b;
         }(),
         1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        FindMergeList list;
        // Starts at a value no row expects, so the rows with 0 prove that the call writes the
        // result.
        uint32_t taken = 99;
        EXPECT_EQ(find_merge_answer(list, r.body.data(), static_cast<uint32_t>(r.body.size()),
                                    nullptr, &taken),
                  0u);
        EXPECT_EQ(taken, r.taken);
        EXPECT_EQ(list.handles.size(), r.taken);
    }
}

TEST(FindMerge, TheListStopsAtItsLimit) {
    FindMergeList list;
    list.limit = 5;
    // The first answer leaves room for two. In the second, 8 is a duplicate and uses no room, 9
    // and 10 fill the list, and 11 makes the merge fail.
    std::vector<uint8_t> first = answer({6, 7, 8}), second = answer({8, 9, 10, 11, 12});
    uint32_t taken = 0;
    EXPECT_EQ(
        find_merge_answer(list, first.data(), static_cast<uint32_t>(first.size()), nullptr, &taken),
        0u);
    EXPECT_EQ(find_merge_answer(list, second.data(), static_cast<uint32_t>(second.size()), nullptr,
                                &taken),
              kFindServerFailed);
    EXPECT_EQ(list.handles, (std::vector<uint64_t>{6, 7, 8, 9, 10})) << "what fits is kept";
    // The failure is not remembered in the list: a page built afterwards counts the five kept
    // handles and ends with status 0.
    FindPage p = find_build_page(list, 0, 100);
    EXPECT_EQ(p.count, 5u);
    EXPECT_EQ(p.status, 0u);
}

}  // namespace

namespace {

TEST(FindMerge, ListsMergeInTheirOrderUpToTheLimit) {
    FindMergeList into;
    // The second 1 shows that repeats within a single list are dropped too, not only those between
    // lists.
    ASSERT_EQ(find_merge_list(into, {3, 1, 2, 1}), 0u);
    ASSERT_EQ(find_merge_list(into, {2, 9, 3, 7}), 0u);
    EXPECT_EQ(into.handles, (std::vector<uint64_t>{3, 1, 2, 9, 7}));
    FindMergeList small;
    // The source list has five distinct handles, so the last one, 7, does not fit; the first four
    // stay in their order.
    small.limit = 4;
    EXPECT_EQ(find_merge_list(small, into.handles), kFindServerFailed);
    EXPECT_EQ(small.handles, (std::vector<uint64_t>{3, 1, 2, 9}));
}

TEST(FindRequest, TheTemplateMustLieInTheRequest) {
    // The field at byte 28 is the template's length plus 12, and the template starts at byte 32.
    // With 40 bytes, 20 means 8 template bytes and just fits, while 21 means 9 and does not. The
    // largest value guards against wrap-around: adding 20 to it in 32 bits gives 19, which would
    // look as if it fitted.
    struct Row {
        uint32_t len, field;
        bool ok;
    } rows[] = {{31, 12, false}, {32, 11, false}, {32, 0, false},         {32, 12, true},
                {40, 20, true},  {40, 21, false}, {40, 0xFFFFFFFF, false}};
    for (const Row &r : rows) {
        std::vector<uint8_t> m(r.len, 0);
        put_be32(m.data(), 77);
        // The field at 28 ends at byte 32, so writing it into the 31-byte row would run past the
        // buffer.
        if (r.len >= 32) {
            put_be32(m.data() + 24, 3);
            put_be32(m.data() + 28, r.field);
        }
        FindKeyRequest req;
        StatusCode rc = find_parse_request(m.data(), r.len, &req);
        EXPECT_EQ(rc == 0, r.ok) << r.len << " " << r.field;
        if (!r.ok) {
            EXPECT_EQ(rc, kFindBadRequest);
            continue;
        }
        EXPECT_EQ(req.start_index, 77u);
        EXPECT_EQ(req.attr_count, 3u);
        // The parsed template points into the request and is not a copy, so the request bytes must
        // outlive req.
        EXPECT_EQ(req.tmpl, m.data() + 32);
        EXPECT_EQ(req.tmpl_len, r.field - 12);
    }
}

// The single-key find looks at 32 handles at most, and with status 0 at no
// more than the count; another application's session key does not count.
TEST(FindSingle, WhatCountsAsHeld) {
    auto body = [](std::vector<uint64_t> hs, int32_t count) {
        std::vector<uint8_t> b(24 + 8 * hs.size(), 0);
        put_be32(b.data() + 16, static_cast<uint32_t>(count));
        for (size_t i = 0; i < hs.size(); ++i) put_be64(b.data() + 24 + 8 * i, hs[i]);
        return b;
    };
    std::vector<uint64_t> many;
    for (uint64_t h = 100; h < 140; ++h) many.push_back(h);
    // These two answer the same for any handle, so a row's own flag decides alone whether a
    // session key counts.
    OwnSessionKey none = [](uint64_t) { return false; };
    OwnSessionKey all = [](uint64_t) { return true; };
    // Keys are compared without the session bit: asking for 5 with the bit set finds a plain 5. In
    // the last row the key is 0, which would match the zero bytes if a body shorter than its
    // 24-byte head were searched.
    struct Row {
        std::vector<uint8_t> b;
        uint32_t status;
        uint64_t key;
        bool own, held;
    } rows[] = {
        {body({5}, 1), 0, 5, false, true},
        {body({5}, 0), 0, 5, false, false},      // count 0
        {body({5}, -1), 0, 5, false, false},     // negative count
        {body({6, 5}, 1), 0, 5, false, false},   // past the count
        {body({6, 5}, 0), 183, 5, false, true},  // 183 ignores the count
        {body(many, 40), 0, 131, false, true},   // the 32nd
        {body(many, 40), 0, 132, false, false},  // the 33rd is not looked at
        {body({5 | kFindSessionBit}, 1), 0, 5, false, false},
        {body({5 | kFindSessionBit}, 1), 0, 5, true, true},
        {body({5}, 9), 0, 5 | kFindSessionBit, false, true},
        {std::vector<uint8_t>(20, 0), 0, 0, false, false},
    };
    // The status is passed separately and the bodies keep 0 in their own status bytes, so the 183
    // row depends on the argument.
    for (const Row &r : rows)
        EXPECT_EQ(find_single_holds(r.b.data(), static_cast<uint32_t>(r.b.size()), r.status, r.key,
                                    r.own ? all : none),
                  r.held)
            << r.key;
    // The body is 32 bytes long and its only handle fills bytes 24 to 31, so a length of 31 cuts
    // off its last byte.
    std::vector<uint8_t> cut = body({5}, 1);
    EXPECT_FALSE(find_single_holds(cut.data(), 31, 0, 5, none)) << "the handle must be whole";
}

}  // namespace
